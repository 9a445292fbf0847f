#include "inputcheck.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cmath>

namespace talvora::host {

bool hasControlCharacter(const std::string& text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return true;
        }
    }
    return false;
}

namespace {

bool parseWhole(const std::string& text, double& value, bool& outOfRange) {
    outOfRange = false;
    if (text.empty()) {
        return false;
    }
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (*first == '+') {  // from_chars takes no plus sign
        ++first;
    }
    double parsed = 0;
    const auto [end, error] = std::from_chars(first, last, parsed);
    if (error == std::errc::result_out_of_range) {
        outOfRange = true;
        return false;
    }
    if (error != std::errc() || end != last || !std::isfinite(parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

bool readNumber(const std::string& text, double& value, std::string& problem) {
    if (hasControlCharacter(text)) {
        problem = "'" + text + "' holds a control character; give a plain number.";
        return false;
    }
    bool outOfRange = false;
    if (parseWhole(text, value, outOfRange)) {
        return true;
    }
    if (outOfRange) {
        problem = "'" + text + "' is too large or too small a number.";
        return false;
    }
    std::string pointed = text;
    for (char& c : pointed) {
        c = c == ',' ? '.' : c;
    }
    double ignored = 0;
    if (pointed != text && parseWhole(pointed, ignored, outOfRange)) {
        problem =
            "'" + text + "' is not a number here: use a decimal point, as in " + pointed + ".";
        return false;
    }
    problem = "'" + text + "' is not a number.";
    return false;
}

bool checkAddress(const std::string& text, std::string& problem) {
    if (hasControlCharacter(text)) {
        problem =
            "the address holds a control character (a newline or tab?); give the host "
            "name or IPv4 address alone.";
        return false;
    }
    if (text.empty()) {
        problem = "the address is empty; give the controller's host name or IPv4 address.";
        return false;
    }
    if (text.find_first_of(" \t") != std::string::npos) {
        problem =
            "the address '" + text + "' holds blanks; give the host name or IPv4 address alone.";
        return false;
    }
    if (const auto colon = text.find(':'); colon != std::string::npos) {
        problem = "the address '" + text +
                  "' carries a port; the controller always listens on "
                  "port 10000, so give '" +
                  text.substr(0, colon) + "' alone.";
        return false;
    }
    const bool dotted = text.find_first_not_of("0123456789.") == std::string::npos;
    if (dotted) {
        in_addr ignored{};
        if (::inet_pton(AF_INET, text.c_str(), &ignored) != 1) {
            problem = "'" + text +
                      "' is not a valid IPv4 address (four numbers 0 to 255, like "
                      "192.168.1.123).";
            return false;
        }
        return true;
    }
    // A host name: labels of letters, digits and hyphens, as the resolver takes them.
    bool valid = text.size() <= 253;
    std::size_t label = 0;
    for (const char c : text) {
        if (c == '.') {
            valid = valid && label > 0;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            valid = valid && ++label <= 63;
        } else {
            valid = false;
        }
    }
    if (!valid) {
        problem = "'" + text + "' is neither a host name nor an IPv4 address.";
    }
    return valid;
}

bool isSettingName(const std::string& key) {
    return key == "IpAddress" || key == "RelayPulseTime" || key == "checkSafeInput3" ||
           key == "checkSafeInput8";
}

bool checkSetting(const std::string& key, const std::string& value, std::string& problem) {
    if (key == "IpAddress") {
        return checkAddress(value, problem);
    }
    if (key == "RelayPulseTime") {
        double seconds = 0;
        if (!readNumber(value, seconds, problem)) {
            problem = "RelayPulseTime: " + problem;
            return false;
        }
        if (seconds < kMinPulseSeconds || seconds > kMaxPulseSeconds) {
            problem = "RelayPulseTime is a number of seconds from 0.05 to 30, like 1.0.";
            return false;
        }
        return true;
    }
    if (key == "checkSafeInput3" || key == "checkSafeInput8") {
        if (value != "0" && value != "1") {
            problem = key + " is 1 (interlock on) or 0 (off).";
            return false;
        }
        return true;
    }
    if (hasControlCharacter(key)) {
        problem =
            "a setting's name holds no control character; the settings are IpAddress, "
            "RelayPulseTime, checkSafeInput3 and checkSafeInput8.";
        return false;
    }
    problem = "unknown setting '" + key +
              "'; the settings are IpAddress, RelayPulseTime, checkSafeInput3 and "
              "checkSafeInput8.";
    return false;
}

}  // namespace talvora::host
