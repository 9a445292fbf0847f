#include "inputcheck.h"

#include <cmath>

namespace talvora {

bool isSettingName(const std::string& key) {
    return key == "IpAddress" || key == "RelayPulseTime" || key == "checkSafeInput3" ||
           key == "checkSafeInput8" || key == "TravelTimeout" || key == "MountParkWait";
}

const char* settingSection(const std::string& key) {
    return key == "TravelTimeout" || key == "MountParkWait" ? kToolSection : kSettingsSection;
}

namespace {

// A number of seconds from `low` to `high`, read whole.
bool checkSeconds(const std::string& key, const std::string& value, double low, double high,
                  const char* range, const char* example, std::string& problem) {
    double seconds = 0;
    if (!readNumber(value, seconds, problem)) {
        problem = key + ": " + problem;
        return false;
    }
    if (seconds < low || seconds > high) {
        problem = key + " is a number of seconds from " + range + ", like " + example + ".";
        return false;
    }
    return true;
}

}  // namespace

bool checkSetting(const std::string& key, const std::string& value, std::string& problem) {
    if (key == "IpAddress") {
        return checkAddress(value, problem);
    }
    if (key == "RelayPulseTime") {
        return checkSeconds(key, value, kMinPulseSeconds, kMaxPulseSeconds, "0.05 to 30", "1.0",
                            problem);
    }
    if (key == "TravelTimeout") {
        return checkSeconds(key, value, kMinTravelSeconds, kMaxTravelSeconds, "1 to 86400", "120",
                            problem);
    }
    if (key == "MountParkWait") {
        return checkSeconds(key, value, 0, kMaxTravelSeconds, "0 to 86400", "120", problem);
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
            "RelayPulseTime, checkSafeInput3, checkSafeInput8, TravelTimeout and MountParkWait.";
        return false;
    }
    problem = "unknown setting '" + key +
              "'; the settings are IpAddress, RelayPulseTime, checkSafeInput3, "
              "checkSafeInput8, TravelTimeout and MountParkWait.";
    return false;
}

bool checkNewSetting(const std::string& key, const std::string& value, std::string& problem) {
    if (!checkSetting(key, value, problem)) {
        return false;
    }
    if (key == "RelayPulseTime") {
        // The pulse is kept in whole milliseconds: a finer value would not be what is used.
        double seconds = 0;
        readNumber(value, seconds, problem);
        const double milliseconds = seconds * 1000.0;
        if (std::abs(milliseconds - std::round(milliseconds)) > 1e-6) {
            problem = "RelayPulseTime is kept in whole milliseconds: give " +
                      formatPlain(std::floor(milliseconds) / 1000.0) + " or " +
                      formatPlain(std::ceil(milliseconds) / 1000.0) + ", not " + value + ".";
            return false;
        }
    }
    return true;
}

bool checkStatusFile(const std::string& text, bool fromPage, std::string& problem) {
    if (text.empty()) {
        return true;
    }
    if (!fromPage && text.front() == '/' && text.find('\0') == std::string::npos &&
        text.find("/../") == std::string::npos && text.back() != '/') {
        return true;
    }
    const bool name = text.size() <= 100 && text.front() != '.' &&
                      text.find_first_not_of(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                          "0123456789._-") == std::string::npos;
    if (!name) {
        problem = "the status file '" + text.substr(0, 100) + "' is no plain file name " +
                  "(letters, digits, '.', '_' and '-', not first a '.')" +
                  (fromPage ? ": the setup page names a file in the status folder only; a path "
                              "elsewhere goes into the settings file by hand."
                            : " and no absolute path.");
        return false;
    }
    return true;
}

}  // namespace talvora
