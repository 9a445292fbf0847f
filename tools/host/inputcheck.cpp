/*
 * Checks addresses and setting values given as text before they are used. The checks run in order,
 * and the first that fails leaves a sentence for the user in problem and returns false.
 * checkSetting passes an address on to checkAddress; its branches and isSettingName name the same
 * four keys, so a new setting belongs in both.
 */
#include "inputcheck.h"

#include <arpa/inet.h>

#include <cctype>

namespace talvora::host {

using tools::hasControlCharacter;
using tools::readNumber;

bool checkAddress(const std::string& text, std::string& problem) {
    // Comes first because later messages quote the text, and a control character must not reach
    // the terminal that way.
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
    // Digits and dots alone are held to be an IPv4 address and never tried as a host name:
    // inet_pton wants all four numbers, so '192.168.1' is refused.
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
    // Counts the characters of the current label. A dot with none before it fails, so 'a..b' is
    // refused, while one dot at the end passes; the 64th character of a label fails too. Once
    // valid is false it stays so.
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
        // Both bounds are themselves allowed. The message spells them out, so it has to change
        // along with the constants.
        if (seconds < kMinPulseSeconds || seconds > kMaxPulseSeconds) {
            problem = "RelayPulseTime is a number of seconds from 0.05 to 30, like 1.0.";
            return false;
        }
        return true;
    }
    if (key == "checkSafeInput3" || key == "checkSafeInput8") {
        // The text must match exactly: '01' or 'true' is refused.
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
