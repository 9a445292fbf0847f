/*
 * Decides whether the text given for a setting is acceptable and, when it is not, puts a sentence
 * for the user into `problem`. checkSetting picks the rule by the setting's name and hands lists,
 * URLs, addresses and MQTT settings to their own checks; checkNewSetting runs it first and then
 * adds a stricter rule for the pulse time. The name functions say which settings exist and which
 * section each belongs to. Nothing is stored here and no state is kept between calls, so the
 * checks can be called in any order.
 */
#include "inputcheck.h"

#include "mqttsettings.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace talvora {

namespace {

// Ends both refusals of an unknown name in checkSetting. It is written by hand, apart from the
// tables and comparisons that recognise a name, so a new setting has to be added here as well.
constexpr const char* kSettingList =
    "the settings are IpAddress, RelayPulseTime, checkSafeInput3, checkSafeInput8, "
    "TravelTimeout and MountParkWait, and the guard's WeatherFile, WeatherUnsafe, "
    "WeatherMaxAge, WeatherSettle, SafetyMonitorUrl, WeatherUrl, ObservingConditionsUrl, "
    "CloudCoverMax, WindMax, GustMax, HumidityMax, DewMargin, MountUrl, ClientSilence, "
    "UnsafeDelay and ReopenHold, and talvora-alpaca's MqttBroker, MqttUser, MqttPasswordFile, "
    "MqttCaFile, MqttTopic, MqttDiscovery and MqttCommands.";

}  // namespace

// Goes by the kGuardSettings table, so a name added there is at once known to isSettingName and
// placed in kToolSection by settingSection. checkSetting still needs a branch of its own for it,
// or it refuses the value as an unknown setting.
bool isGuardSetting(const std::string& key) {
    for (const SettingDefault& setting : kGuardSettings) {
        if (key == setting.key) {
            return true;
        }
    }
    return false;
}

bool isSettingName(const std::string& key) {
    return key == "IpAddress" || key == "RelayPulseTime" || key == "checkSafeInput3" ||
           key == "checkSafeInput8" || key == "TravelTimeout" || key == "MountParkWait" ||
           isGuardSetting(key) || isMqttSetting(key);
}

// Does not judge the name: one that no test matches gets kSettingsSection, just as IpAddress does.
// Ask isSettingName first when the name may be unknown.
const char* settingSection(const std::string& key) {
    if (isMqttSetting(key)) {
        return kServerSection;
    }
    return key == "TravelTimeout" || key == "MountParkWait" || isGuardSetting(key)
               ? kToolSection
               : kSettingsSection;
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
    // Both ends are allowed. `range` is only the wording of `low` and `high` for the message, so
    // the two must be changed together.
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
    if (key == "UnsafeDelay") {
        return checkSeconds(key, value, 0, 3600, "0 to 3600", "60", problem);
    }
    // One branch for five limits that differ in unit, upper end and example. DewMargin ends at 20
    // and the others at 100, so 25 is refused for DewMargin but accepted for WindMax. Text that is
    // no number gets the same message as a number out of range, because `problem` is overwritten
    // in both cases.
    if (key == "CloudCoverMax" || key == "HumidityMax" || key == "WindMax" || key == "GustMax" ||
        key == "DewMargin") {
        const bool percent = key == "CloudCoverMax" || key == "HumidityMax";
        const double high = key == "DewMargin" ? 20 : 100;
        double v = 0;
        if (!readNumber(value, v, problem) || v < 0 || v > high) {
            const char* example = key == "CloudCoverMax" ? "50"
                                  : key == "HumidityMax" ? "95"
                                  : key == "WindMax"     ? "12"
                                  : key == "GustMax"     ? "18"
                                                         : "1";
            problem = key + " is a number " +
                      (percent              ? "of per cent from 0 to 100"
                       : key == "DewMargin" ? "of degrees Celsius from 0 to 20"
                                            : "of metres a second from 0 to 100") +
                      ", like " + example + ".";
            return false;
        }
        return true;
    }
    // An empty URL is accepted without a look at its form, here and for the other URL settings
    // below, so a URL can be cleared again.
    if (key == "WeatherUrl") {
        return value.empty() || checkPageUrl(value, problem);
    }
    if (key == "ObservingConditionsUrl") {
        return value.empty() || checkDeviceUrl(value, "observingconditions", problem);
    }
    if (key == "WeatherSettle") {
        return checkSeconds(key, value, 0, 300, "0 to 300", "5", problem);
    }
    if (key == "WeatherMaxAge") {
        return checkSeconds(key, value, 10, 86400, "10 to 86400", "120", problem);
    }
    // These two are in minutes, up to one day (1440), unlike the settings in seconds around them;
    // checkSeconds would give the wrong unit in its message.
    if (key == "ClientSilence" || key == "ReopenHold") {
        double minutes = 0;
        if (!readNumber(value, minutes, problem) || minutes < 0 || minutes > 1440) {
            problem = key + " is a number of minutes from 0 to 1440, like " +
                      (key == "ReopenHold" ? "30" : "20 (0: off)") + ".";
            return false;
        }
        return true;
    }
    if (key == "WeatherFile") {
        // Has to come before the next test, since front() and back() need a string that is not
        // empty.
        if (value.empty()) {
            return true;
        }
        if (value.front() != '/' || value.size() > 1024 || hasControlCharacter(value) ||
            value.back() == '/') {
            problem =
                "WeatherFile is the whole path of the weather data file, like "
                "/srv/weather/boltwood.txt (empty: none).";
            return false;
        }
        return true;
    }
    if (key == "WeatherUnsafe") {
        // Only the verdict and the message matter here; the places found are thrown away.
        std::vector<std::size_t> places;
        return weatherConditions(value, places, problem);
    }
    if (key == "SafetyMonitorUrl" || key == "MountUrl") {
        return value.empty() ||
               checkDeviceUrl(value, key == "MountUrl" ? "telescope" : "safetymonitor", problem);
    }
    if (key == "checkSafeInput3" || key == "checkSafeInput8") {
        // Compared as text, so "01", "true" or "1 " is refused although a person might mean 1.
        if (value != "0" && value != "1") {
            problem = key + " is 1 (interlock on) or 0 (off).";
            return false;
        }
        return true;
    }
    if (isMqttSetting(key)) {
        return checkMqttSetting(key, value, problem);
    }
    // Tested before the message below, which repeats the name: a name with control characters is
    // refused without being shown.
    if (hasControlCharacter(key)) {
        problem = std::string("a setting's name holds no control character; ") + kSettingList;
        return false;
    }
    problem = "unknown setting '" + key + "'; " + kSettingList;
    return false;
}

// Stricter than checkSetting for RelayPulseTime alone: a pulse of 1.0005 s passes there and is
// refused here. For other settings the two give the same answer.
bool checkNewSetting(const std::string& key, const std::string& value, std::string& problem) {
    if (!checkSetting(key, value, problem)) {
        return false;
    }
    if (key == "RelayPulseTime") {
        // The pulse is kept in whole milliseconds: a finer value would not be what is used.
        double seconds = 0;
        // The result can be ignored, because checkSetting has already read this same text as a
        // number.
        readNumber(value, seconds, problem);
        const double milliseconds = seconds * 1000.0;
        // The tolerance is there because a decimal fraction times 1000 may miss the whole number
        // by a rounding error. For 1.0005 the product is about 1000.5, half a millisecond from a
        // whole one, and the message offers the neighbours 1 and 1.001.
        if (std::abs(milliseconds - std::round(milliseconds)) > 1e-6) {
            problem = "RelayPulseTime is kept in whole milliseconds: give " +
                      formatPlain(std::floor(milliseconds) / 1000.0) + " or " +
                      formatPlain(std::ceil(milliseconds) / 1000.0) + ", not " + value + ".";
            return false;
        }
    }
    return true;
}

// Fills `places` with indexes into kWeatherConditions, in the order of the list and with repeats
// kept. An empty list succeeds with no places, just as "none" does, so a caller that treats them
// differently must look at the text. After a failure `places` still holds the words matched before
// the bad one.
bool weatherConditions(const std::string& list, std::vector<std::size_t>& places,
                       std::string& problem) {
    places.clear();
    std::string whole = list;
    // For text of blanks alone the search gives npos and this erases everything; the next line
    // then gets npos + 1, which wraps to 0, and erases from the start of an empty string. The same
    // pair trims each word below.
    whole.erase(0, whole.find_first_not_of(' '));
    whole.erase(whole.find_last_not_of(' ') + 1);
    // "none" counts only as the whole text. In "rain,none" it is looked up like any other word and
    // refused.
    if (whole == "none") {
        return true;  // the roof-close and alert flags alone
    }
    std::size_t at = 0;
    // With "rain, wet" (9 characters) the first word ends at 4 and `at` becomes 5; the second ends
    // at 9 and `at` becomes 10, which ends the loop. The `<=` lets a list that ends in a comma run
    // once more, on an empty word that is skipped.
    while (at <= list.size()) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string word = list.substr(at, end - at);
        word.erase(0, word.find_first_not_of(' '));
        word.erase(word.find_last_not_of(' ') + 1);
        at = end + 1;
        if (word.empty()) {
            continue;
        }
        std::size_t place = 0;
        // The match is exact, capitals included; stopping at the table's size means that no entry
        // matched.
        while (place < std::size(kWeatherConditions) && word != kWeatherConditions[place]) {
            ++place;
        }
        if (place == std::size(kWeatherConditions)) {
            problem =
                "WeatherUnsafe lists conditions apart by commas, of rain, wet, cloudy, "
                "verycloudy, windy, verywindy, light, verylight, humid and daylight, like "
                "rain,cloudy (none: "
                "the roof-close and alert flags alone; empty: rain,wet); '" +
                word.substr(0, 40) + "' is none of them.";
            return false;
        }
        places.push_back(place);
    }
    return true;
}

namespace {

// A plain http:// URL with a host and no user or password; `path` is what follows the host
// ("" when nothing does). False with `why`.
bool plainHttpUrl(const std::string& url, std::string& path, std::string& why) {
    const std::string scheme = "http://";
    for (const char c : url) {
        // Bytes from 0x80 up are refused whether char is signed or not: as negative values they
        // fall under the first test, otherwise under the second.
        if (c <= 0x20 || c >= 0x7f) {
            why = "holds a character a URL does not";
            return false;
        }
    }
    if (url.size() > 200 || url.rfind(scheme, 0) != 0) {
        why = "is no plain http:// URL";
        return false;
    }
    const std::size_t slash = std::min(url.find('/', scheme.size()), url.size());
    if (slash == scheme.size()) {
        why = "names no host";
        return false;
    }
    // Only the part before the path is searched, so an '@' later in the URL is allowed.
    if (url.substr(scheme.size(), slash - scheme.size()).find('@') != std::string::npos) {
        why = "holds a user or a password";
        return false;
    }
    path = url.substr(slash);
    return true;
}

// "the KIND URL 'URL' WHY; give one like EXAMPLE."
bool refuseUrl(const std::string& url, const std::string& kind, const std::string& why,
               const std::string& example, std::string& problem) {
    // The URL is cut to 100 characters and blanks, control characters and bytes outside ASCII
    // become '?', so that the message stays one readable line. The result is always false, which
    // lets callers return this call directly.
    std::string shown = url.substr(0, 100);
    for (char& c : shown) {
        c = c > 0x20 && c < 0x7f ? c : '?';
    }
    problem = "the " + kind + " URL '" + shown + "' " + why + "; give one like " + example + ".";
    return false;
}

}  // namespace

bool checkDeviceUrl(const std::string& url, const std::string& deviceType, std::string& problem) {
    const std::string example = "http://HOST:PORT/api/v1/" + deviceType + "/0";
    std::string path;
    std::string why;
    if (!plainHttpUrl(url, path, why) || path.empty()) {
        return refuseUrl(url, deviceType, why.empty() ? "names no host" : why, example, problem);
    }
    const std::string prefix = "/api/v1/" + deviceType + "/";
    // What follows the prefix must be one to four digits and nothing else: ".../telescope/0"
    // passes, while ".../telescope/", ".../telescope/12345" and ".../telescope/0/" are refused.
    if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size() ||
        path.size() > prefix.size() + 4 ||
        path.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
        return refuseUrl(url, deviceType, "names no device (/api/v1/" + deviceType + "/NUMBER)",
                         example, problem);
    }
    return true;
}

bool checkPageUrl(const std::string& url, std::string& problem) {
    std::string path;
    std::string why;
    // Unlike checkDeviceUrl this sets no rule for the path, so a URL with a host alone passes too.
    if (!plainHttpUrl(url, path, why)) {
        return refuseUrl(url, "weather page", why, "http://HOST/cgi-bin/cgiLastData", problem);
    }
    return true;
}

bool checkStatusFile(const std::string& text, bool fromPage, std::string& problem) {
    if (text.empty()) {
        return true;
    }
    // With `fromPage` an absolute path skips this branch and fails the name rule below, whose
    // characters do not include '/'. A relative path with a folder, like "a/b", fails there for
    // either source.
    if (!fromPage && text.front() == '/' && text.find('\0') == std::string::npos &&
        text.find("/../") == std::string::npos && text.back() != '/') {
        return true;
    }
    // Refusing a leading '.' rules out "." and ".." as well as hidden files. Text that is empty
    // has already returned, so front() has a character to read.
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
