#include "inputcheck.h"

namespace talvora {

bool isSettingName(const std::string& key) {
    return key == "IpAddress" || key == "RelayPulseTime" || key == "checkSafeInput3" ||
           key == "checkSafeInput8" || key == "TravelTimeout";
}

const char* settingSection(const std::string& key) {
    return key == "TravelTimeout" ? kToolSection : kSettingsSection;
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
    if (key == "TravelTimeout") {
        double seconds = 0;
        if (!readNumber(value, seconds, problem)) {
            problem = "TravelTimeout: " + problem;
            return false;
        }
        if (seconds < kMinTravelSeconds || seconds > kMaxTravelSeconds) {
            problem = "TravelTimeout is a number of seconds from 1 to 86400, like 120.";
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
            "RelayPulseTime, checkSafeInput3, checkSafeInput8 and TravelTimeout.";
        return false;
    }
    problem = "unknown setting '" + key +
              "'; the settings are IpAddress, RelayPulseTime, checkSafeInput3, "
              "checkSafeInput8 and TravelTimeout.";
    return false;
}

}  // namespace talvora
