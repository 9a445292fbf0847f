/*
 * Reads a page of key=value lines into a map and judges from it whether the sky is unsafe.
 * looksLikeKeyValue() tells from the first line with text whether this is the format,
 * parseKeyValueWeather() splits the page and refuses one without a verdict or with an unreadable
 * time, and keyValueUnsafe() then asks the parsed page about the conditions that count. Verdicts
 * stay text until vouches() looks at them, so an odd one counts as unsafe and not as a parse
 * error.
 */
#include "keyvalue.h"

#include <cstdio>
#include <ctime>

#include "protocol.h"

namespace talvora::guard {

namespace {

// A page of more lines than this is no station's.
constexpr std::size_t kMostLines = 200;

// The key of each condition's own verdict.
const char* safeKey(Condition c) {
    // Cloudy and very cloudy share one key, as the other pairs do, since the page gives a verdict
    // and no degree.
    switch (c) {
        case Condition::Rain:
        case Condition::Wet:
            return "rainSafe";
        case Condition::Cloudy:
        case Condition::VeryCloudy:
            return "cloudsSafe";
        case Condition::Windy:
        case Condition::VeryWindy:
            return "windSafe";
        case Condition::Humid:
            return "humSafe";
        case Condition::Light:
        case Condition::VeryLight:
        case Condition::Daylight:
            return "lightSafe";
    }
    return "";
}

std::string trimmed(const std::string& text) {
    const std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) {
        return "";
    }
    return text.substr(start, text.find_last_not_of(" \t\r") + 1 - start);
}

// "2026/12/31 02:14:07" or "2026-12-31 02:14:07" (or with a T), in UTC.
std::optional<std::chrono::system_clock::time_point> utcTime(const std::string& text) {
    std::tm t{};
    char a = 0;
    char b = 0;
    char between = 0;
    // %c skips no blanks, so `between` receives the space itself. Fewer than 9 items read means a
    // time cut short.
    if (std::sscanf(text.c_str(), "%4d%c%2d%c%2d%c%2d:%2d:%2d", &t.tm_year, &a, &t.tm_mon, &b,
                    &t.tm_mday, &between, &t.tm_hour, &t.tm_min, &t.tm_sec) != 9 ||
        a != b || (a != '/' && a != '-') || (between != ' ' && between != 'T') ||
        t.tm_year < 1970 || t.tm_year > 2200 || t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 ||
        t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60) {
        return std::nullopt;
    }
    // std::tm counts years from 1900 and months from 0, so 2026/12 becomes 126 and 11. timegm
    // takes the fields as UTC, whatever this machine's time zone.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(timegm(&t));
}

// Only a plain yes vouches for the sky: 0, and anything else, does not.
bool vouches(const std::string& value) {
    // The words are matched exactly, so TRUE or an empty value does not vouch.
    const std::string v = trimmed(value);
    return v == "1" || v == "true" || v == "True" || v == "yes" || v == "Safe" || v == "safe";
}

}  // namespace

bool looksLikeKeyValue(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = trimmed(text.substr(at, end - at));
        if (!line.empty()) {
            return line.find('=') != std::string::npos;
        }
        at = end + 1;
    }
    return false;
}

std::optional<KeyValueWeather> parseKeyValueWeather(const std::string& text, std::string& problem) {
    KeyValueWeather page;
    std::size_t at = 0;
    std::size_t lines = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = trimmed(text.substr(at, end - at));
        at = end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (++lines > kMostLines) {
            problem = "the weather page has more than " + std::to_string(kMostLines) + " lines";
            return std::nullopt;
        }
        const std::size_t equals = line.find('=');
        // An '=' at 0 would be an empty key. Only the first '=' divides the line, so a=b=c gives
        // the key a the value b=c.
        if (equals == std::string::npos || equals == 0 || equals > 40) {
            problem = "a line of the weather page is no key=value: '" +
                      showable(line.substr(0, 40)) + "'";
            return std::nullopt;
        }
        page.values[trimmed(line.substr(0, equals))] = trimmed(line.substr(equals + 1));
    }
    // A page without any verdict must be refused here: keyValueUnsafe() would find nothing to
    // object to in it and so call the sky safe.
    bool counts = page.values.count("safe") > 0;
    for (const char* key : {"cloudsSafe", "rainSafe", "windSafe", "humSafe", "lightSafe"}) {
        counts = counts || page.values.count(key) > 0;
    }
    if (!counts) {
        problem =
            "the weather page gives no verdict (none of safe, cloudsSafe, rainSafe, windSafe, "
            "humSafe, lightSafe)";
        return std::nullopt;
    }
    // The first of these keys found on the page decides: if its value is no time, the whole page
    // is refused and the next key is not tried. With none of them, page.time stays empty.
    for (const char* key : {"dataGMTTime", "dataTime", "timeGMT"}) {
        if (const auto found = page.values.find(key); found != page.values.end()) {
            page.time = utcTime(found->second);
            if (!page.time) {
                problem = std::string("the weather page's ") + key + " is no time: '" +
                          showable(found->second.substr(0, 40)) + "'";
                return std::nullopt;
            }
            break;
        }
    }
    return page;
}

std::string keyValueUnsafe(const KeyValueWeather& page, const std::vector<Condition>& conditions,
                           const std::string& source) {
    // The station's own verdict goes first and counts whatever conditions are named. safe=1 does
    // not settle it: with rainSafe=0 and rain among the conditions the sky is still unsafe.
    if (const auto safe = page.values.find("safe");
        safe != page.values.end() && !vouches(safe->second)) {
        return source + " says unsafe (safe=" + showable(safe->second.substr(0, 20)) + ")";
    }
    for (const Condition c : conditions) {
        const char* key = safeKey(c);
        if (const auto v = page.values.find(key); v != page.values.end() && !vouches(v->second)) {
            return std::string(key) + "=" + showable(v->second.substr(0, 20)) + " in " + source;
        }
    }
    return "";
}

}  // namespace talvora::guard
