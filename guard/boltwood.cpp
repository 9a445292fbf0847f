/*
 * Reads the one line of a Boltwood II data file into a WeatherLine and judges it against a list of
 * conditions. parseWeatherLine() gives a line whose every field passed its check, or none and a
 * problem in words. weatherUnsafe() takes such a line with the list from parseConditions() and
 * returns the first reason found, or an empty string when there is none. It relies on the parser's
 * ranges, since a grade serves as an index into a table of words. lineTime() separately turns the
 * line's local date and time into a clock's time point. No state is kept between calls.
 */
#include "boltwood.h"

#include "inputcheck.h"
#include "timetext.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace talvora::guard {

namespace {

// Date, time and two scales, then seventeen values; parseWeatherLine() picks them by position.
constexpr std::size_t kFields = 21;
// No sensor writes a longer line: anything beyond is not this format.
constexpr std::size_t kLongestLine = 400;

// The whole field must be used up, so "12x" fails. strtod also takes "nan" and "inf", which
// isfinite() turns away, and errno shows a value out of a double's range.
bool number(const std::string& field, double& out) {
    if (field.empty() || field.size() > 24) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    out = std::strtod(field.c_str(), &end);
    return errno == 0 && end == field.c_str() + field.size() && std::isfinite(out);
}

// Goes by value, not spelling: "2.0" passes as 2 and "2.5" fails. On failure `out` keeps what it
// held.
bool whole(const std::string& field, long low, long high, long& out) {
    double value = 0;
    if (!number(field, value) || value != std::floor(value) || value < low || value > high) {
        return false;
    }
    out = static_cast<long>(value);
    return true;
}

// Reads exactly `count` digits from `at`; text that ends sooner fails instead of being read past
// its end.
bool digits(const std::string& f, std::size_t at, std::size_t count, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (i >= f.size() || f[i] < '0' || f[i] > '9') {
            return false;
        }
        out = out * 10 + (f[i] - '0');
    }
    return true;
}

// "2026-12-26"
bool readDate(const std::string& f, WeatherLine& w) {
    // The length comes first, so that the fixed positions exist. A day up to 31 passes in any
    // month here; lineTime() finds the ones that are no date.
    return f.size() == 10 && f[4] == '-' && f[7] == '-' && digits(f, 0, 4, w.year) &&
           digits(f, 5, 2, w.month) && digits(f, 8, 2, w.day) && w.month >= 1 && w.month <= 12 &&
           w.day >= 1 && w.day <= 31 && w.year >= 1970 &&
           w.year <= 2200;  // what the clock's time points hold
}

// "02:14:07.00"
bool readTime(const std::string& f, WeatherLine& w) {
    int whole = 0;
    // Second 60 is let through for a leap second.
    if (f.size() < 8 || f.size() > 12 || f[2] != ':' || f[5] != ':' || !digits(f, 0, 2, w.hour) ||
        !digits(f, 3, 2, w.minute) || !digits(f, 6, 2, whole) || w.hour > 23 || w.minute > 59 ||
        whole > 60) {
        return false;
    }
    w.second = whole;
    if (f.size() > 8) {
        int fraction = 0;
        if (f[8] != '.' || f.size() == 9 || !digits(f, 9, f.size() - 9, fraction)) {
            return false;
        }
        // Scaled by the number of digits: "02:14:07.25" has two, so 25 / 100 is added to 7. The
        // limit of 12 characters leaves at most three digits, which an int holds.
        w.second += fraction / std::pow(10.0, static_cast<double>(f.size() - 9));
    }
    return true;
}

// The conditions of three grades (1 fine, 2 bad, 3 very bad, 0 unknown): from which grade each
// listed one is unsafe, and how each grade is said.
struct Graded {
    Condition condition;
    // Which of the line's grades this row looks at, as a pointer to the member.
    int WeatherLine::*grade;
    int from;
    const char* words[4];  // unknown, -, grade 2, grade 3
};
const Graded kGraded[] = {
    {Condition::Cloudy, &WeatherLine::cloud, 2, {"clouds unknown", "", "cloudy", "very cloudy"}},
    {Condition::VeryCloudy,
     &WeatherLine::cloud,
     3,
     {"clouds unknown", "", "cloudy", "very cloudy"}},
    {Condition::Windy, &WeatherLine::windCondition, 2, {"wind unknown", "", "windy", "very windy"}},
    {Condition::VeryWindy,
     &WeatherLine::windCondition,
     3,
     {"wind unknown", "", "windy", "very windy"}},
    {Condition::Light,
     &WeatherLine::daylight,
     2,
     {"daylight unknown", "", "daylight", "very light"}},
    {Condition::Daylight,
     &WeatherLine::daylight,
     2,
     {"daylight unknown", "", "daylight", "very light"}},
    {Condition::VeryLight,
     &WeatherLine::daylight,
     3,
     {"daylight unknown", "", "daylight", "very light"}},
};

// Grade 0, unknown, is as unsafe as a grade from `from` up. With cloud at 2, Cloudy gives "cloudy
// in the weather file" and VeryCloudy gives nothing; with cloud at 0 both give "clouds unknown in
// the weather file". Grade 1 is below each row's `from`, so its empty word is never used.
std::string gradedUnsafe(const WeatherLine& w, Condition c) {
    for (const Graded& g : kGraded) {
        const int grade = w.*g.grade;
        if (g.condition == c && (grade >= g.from || grade == 0)) {
            return std::string(g.words[grade]) + " in the weather file";
        }
    }
    return "";
}

}  // namespace

std::optional<WeatherLine> parseWeatherLine(const std::string& text, std::string& problem) {
    std::string line = text;
    // A NUL becomes a blank and so parts fields like any other white space.
    for (char& c : line) {
        if (c == '\0') {
            c = ' ';
        }
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                             line.back() == '\t')) {
        line.pop_back();
    }
    line.erase(0, line.find_first_not_of(" \t\r\n"));
    // Line ends around the data are already gone, so one found now stands between two lines.
    if (line.size() > kLongestLine || line.find_first_of("\r\n") != std::string::npos) {
        problem = "the weather file holds more than one line of data";
        return std::nullopt;
    }
    std::istringstream in(line);
    WeatherLine w;
    std::vector<std::string> f;
    // Stops after a 22nd field: enough to tell that the line is too long, and the count in the
    // message goes no higher.
    for (std::string field; in >> field && f.size() <= kFields;) {
        f.push_back(field);
    }
    if (f.size() != kFields) {
        problem = "the weather file's line has " + std::to_string(f.size()) +
                  " fields, not the 21 of a Boltwood II data file";
        return std::nullopt;
    }
    long v = 0;
    const bool scales = (f[2] == "C" || f[2] == "F") && (f[3] == "K" || f[3] == "M" || f[3] == "m");
    if (!readDate(f[0], w) || !readTime(f[1], w) || !scales) {
        problem = "the weather file's line does not begin with a date, a time and the scales";
        return std::nullopt;
    }
    w.temperatureScale = f[2][0];
    w.windScale = f[3][0];
    bool ok = number(f[4], w.sky) && number(f[5], w.ambient) && number(f[6], w.sensor) &&
              number(f[7], w.wind) && number(f[8], w.humidity) && number(f[9], w.dewPoint);
    // After the first failure nothing more is read and `v` may hold an earlier field's value. That
    // does no harm, as `w` is returned only if every check held.
    ok = ok && whole(f[10], -100, 1000, v);
    w.heater = static_cast<int>(v);
    ok = ok && whole(f[11], 0, 2, v);
    w.rainFlag = static_cast<int>(v);
    ok = ok && whole(f[12], 0, 2, v);
    w.wetFlag = static_cast<int>(v);
    ok = ok && whole(f[13], 0, 100000000, w.secondsSinceData) && number(f[14], w.dayNumber);
    // In the order of fields 15 to 18, which the loop below depends on.
    int* conditions[] = {&w.cloud, &w.windCondition, &w.rain, &w.daylight};
    for (int i = 0; ok && i < 4; ++i) {
        ok = whole(f[15 + i], 0, 3, v);
        *conditions[i] = static_cast<int>(v);
    }
    ok = ok && whole(f[19], 0, 1, v);
    w.roofClose = v == 1;
    ok = ok && whole(f[20], 0, 1, v);
    w.alert = v == 1;
    if (!ok) {
        problem = "a field of the weather file's line is no number in its range";
        return std::nullopt;
    }
    return w;
}

bool parseConditions(const std::string& text, std::vector<Condition>& conditions,
                     std::string& problem) {
    // The words are kept with the setting's check, in the order of Condition.
    std::vector<std::size_t> places;
    conditions.clear();
    // Blanks only count as no list; a list that fails its check leaves `conditions` empty and
    // returns false.
    if (text.find_first_not_of(' ') == std::string::npos) {
        conditions = defaultConditions();  // an owner who named none is protected all the same
        return true;
    }
    if (!weatherConditions(text, places, problem)) {
        return false;
    }
    for (const std::size_t place : places) {
        conditions.push_back(static_cast<Condition>(place));
    }
    return true;
}

std::optional<std::chrono::system_clock::time_point> lineTime(const WeatherLine& w) {
    std::tm parts{};
    parts.tm_year = w.year - 1900;
    parts.tm_mon = w.month - 1;
    parts.tm_mday = w.day;
    parts.tm_hour = w.hour;
    parts.tm_min = w.minute;
    // The seconds are added at the end instead, which keeps their fraction and lets a second 60
    // run into the next minute.
    parts.tm_sec = 0;
    parts.tm_isdst = -1;  // the zone's rules say whether summer time held then
    const std::tm asked = parts;
    const auto at = fromLocalParts(parts);
    // A day past the month's end is no date: the parts come back moved on.
    if (std::chrono::system_clock::to_time_t(at) == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    // 31 February comes back as a day in March, so day and month are compared with what was asked.
    // The hour is not, since a change to summer time can move it.
    const std::tm back = localParts(at);
    if (back.tm_mday != asked.tm_mday || back.tm_mon != asked.tm_mon) {
        return std::nullopt;
    }
    return at + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(w.second));
}

std::vector<Condition> defaultConditions() {
    return {Condition::Rain, Condition::Wet};
}

std::string conditionNames(const std::vector<Condition>& conditions) {
    std::string names;
    for (const Condition c : conditions) {
        // The enumerator's value is the index, so Condition and kWeatherConditions must keep the
        // same order.
        names += (names.empty() ? "" : ", ") +
                 std::string(kWeatherConditions[static_cast<std::size_t>(c)]);
    }
    return names;
}

std::string conditionsText(const std::vector<Condition>& conditions) {
    const std::string names = conditionNames(conditions);
    // The two flags are named even for an empty list, because weatherUnsafe() heeds them whatever
    // is listed.
    return "the roof-close and alert flags" + (names.empty() ? "" : ", " + names);
}

std::string weatherUnsafe(const WeatherLine& w, const std::vector<Condition>& conditions) {
    if (w.roofClose) {
        return "roof-close flag in the weather file";
    }
    if (w.alert) {
        return "alert flag in the weather file";
    }
    // The list's order decides which reason is given when several hold.
    for (const Condition c : conditions) {
        switch (c) {
            case Condition::Rain:
                if (w.rainFlag > 0) {
                    return "rain flag in the weather file";
                }
                // Rain grade 2 is not enough for Rain but is for Wet below; grade 0, unknown, is
                // unsafe for both.
                if (w.rain == 3 || w.rain == 0) {
                    return w.rain == 0 ? "rain unknown in the weather file"
                                       : "rain in the weather file";
                }
                break;
            case Condition::Wet:
                if (w.wetFlag > 0) {
                    return "wet flag in the weather file";
                }
                if (w.rain >= 2 || w.rain == 0) {
                    return w.rain == 0 ? "rain unknown in the weather file"
                                       : "wet in the weather file";
                }
                break;
            default:
                if (const std::string why = gradedUnsafe(w, c); !why.empty()) {
                    return why;
                }
                break;
        }
    }
    return "";
}

}  // namespace talvora::guard
