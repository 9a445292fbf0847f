/*
 * Turns one line of a weather file into numbers and then into a reason for calling the sky unsafe.
 * parseWeatherLine() checks the shape and the range of what it reads and gives a WeatherLine;
 * parseConditions() turns the setting's words into Condition values. weatherUnsafe() takes both,
 * with the data's age, and answers with the first reason it meets, or an empty string. Unknown
 * grades count as unsafe, and no state is kept between calls.
 */
#include "boltwood.h"

#include "inputcheck.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace talvora::guard {

namespace {

constexpr std::size_t kFields = 21;
// No sensor writes a longer line: anything beyond is not this format.
constexpr std::size_t kLongestLine = 400;

// The whole field must be the number: strtod stops at the first character it cannot use, so "4.3x"
// leaves `end` short of the field's end and is refused. errno is cleared first because strtod sets
// it on a range error but does not reset it. isfinite() refuses "nan" and "inf", which strtod
// accepts.
bool number(const std::string& field, double& out) {
    if (field.empty() || field.size() > 24) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    out = std::strtod(field.c_str(), &end);
    return errno == 0 && end == field.c_str() + field.size() && std::isfinite(out);
}

// Read as a double first, so "00004" gives 4 and "1.0" gives 1, while "1.5" fails the floor test.
// The range is tested before the cast, so the cast cannot overflow. `out` keeps its old value on
// failure.
bool whole(const std::string& field, long low, long high, long& out) {
    double value = 0;
    if (!number(field, value) || value != std::floor(value) || value < low || value > high) {
        return false;
    }
    out = static_cast<long>(value);
    return true;
}

// The size is tested first so that places 4 and 7 exist. The separators alone are looked at, not
// the digits.
bool looksLikeDate(const std::string& f) {
    return f.size() == 10 && f[4] == '-' && f[7] == '-';
}

bool looksLikeTime(const std::string& f) {
    return f.size() >= 8 && f[2] == ':' && f[5] == ':';
}

// The conditions of three grades (1 fine, 2 bad, 3 very bad, 0 unknown): from which grade each
// listed one is unsafe, and how each grade is said.
struct Graded {
    Condition condition;
    int WeatherLine::*grade;
    int from;
    const char* words[4];  // unknown, -, grade 2, grade 3
};
// `words` is indexed by the grade itself. Its second entry is empty because grade 1 matches no
// row: `from` is 2 or 3, and the other way in is grade 0.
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
    {Condition::VeryLight,
     &WeatherLine::daylight,
     3,
     {"daylight unknown", "", "daylight", "very light"}},
};

// The grade must lie in 0 to 3, as parseWeatherLine() ensures, since it indexes `words`. With
// cloud at 2, Cloudy gives "cloudy in the weather file" and VeryCloudy gives nothing; with cloud
// at 0 both give "clouds unknown".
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
    // Line ends at the tail are dropped first, so that one still found below must stand between
    // two lines.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    if (line.size() > kLongestLine || line.find_first_of("\r\n") != std::string::npos) {
        problem = "the weather file holds more than one line of data";
        return std::nullopt;
    }
    std::istringstream in(line);
    std::vector<std::string> f;
    // Reading goes on to one field more than the format has, so that a longer line is noticed
    // without splitting all of it: a line of 30 fields stops at 22 and is refused.
    for (std::string field; in >> field && f.size() <= kFields;) {
        f.push_back(field);
    }
    if (f.size() != kFields) {
        problem = "the weather file's line has " + std::to_string(f.size()) +
                  " fields, not the 21 of a Boltwood II data file";
        return std::nullopt;
    }
    WeatherLine w;
    long v = 0;
    const bool scales = (f[2] == "C" || f[2] == "F") && (f[3] == "K" || f[3] == "M" || f[3] == "m");
    if (!looksLikeDate(f[0]) || !looksLikeTime(f[1]) || !scales) {
        problem = "the weather file's line does not begin with a date, a time and the scales";
        return std::nullopt;
    }
    w.temperatureScale = f[2][0];
    w.windScale = f[3][0];
    // Once `ok` is false the && skips the later reads, and `v` may still hold an earlier field's
    // value. The copies into `w` are then meaningless, which does no harm because `w` is dropped
    // when `ok` is false.
    bool ok = number(f[4], w.sky) && number(f[5], w.ambient) && number(f[6], w.sensor) &&
              number(f[7], w.wind) && number(f[8], w.humidity) && number(f[9], w.dewPoint);
    ok = ok && whole(f[10], -100, 1000, v);
    w.heater = static_cast<int>(v);
    ok = ok && whole(f[11], 0, 2, v);
    w.rainFlag = static_cast<int>(v);
    ok = ok && whole(f[12], 0, 2, v);
    w.wetFlag = static_cast<int>(v);
    ok = ok && whole(f[13], 0, 100000000, w.secondsSinceData) && number(f[14], w.dayNumber);
    int* conditions[] = {&w.cloud, &w.windCondition, &w.rain, &w.daylight};
    // Fields 15 to 18 go to cloud, wind, rain and daylight in the order of the array above. The 0
    // to 3 bound is what gradedUnsafe() relies on.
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
    if (!weatherConditions(text, places, problem)) {
        return false;
    }
    // A word's place in the list is cast straight to Condition, so a change to the enum's order
    // must be made to the word list too. On failure `conditions` is left empty, not as it was.
    for (const std::size_t place : places) {
        conditions.push_back(static_cast<Condition>(place));
    }
    return true;
}

std::string weatherUnsafe(const WeatherLine& w, const std::vector<Condition>& conditions,
                          double ageSeconds, double maxAgeSeconds) {
    // Written as a negation so that an age that is not a number fails it too. An age equal to the
    // limit still passes.
    if (!(ageSeconds <= maxAgeSeconds)) {
        return "the weather file's data is " + std::to_string(std::lround(ageSeconds)) +
               " s old (more than " + std::to_string(std::lround(maxAgeSeconds)) + " s)";
    }
    // The two flags count whatever conditions are configured, even with an empty list.
    if (w.roofClose) {
        return "roof-close flag in the weather file";
    }
    if (w.alert) {
        return "alert flag in the weather file";
    }
    for (const Condition c : conditions) {
        switch (c) {
            case Condition::Rain:
                // Either value of the flag, 1 or 2, is enough. The rain grade 2 (wet) does not
                // trip Rain but does trip Wet below, which therefore covers more.
                if (w.rainFlag > 0) {
                    return "rain flag in the weather file";
                }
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
