#pragma once

// The "Boltwood II" one-line weather data file that cloud sensors' programs write: one line of
// 21 fields, rewritten every few seconds. What it says and when the sky counts as unsafe by it.
// Pure: no I/O, so that every line a sensor may write (or half-write) is tested and fuzzed.
//
//   Date       Time        T V SkyT  AmbT SenT Wind Hum DewPt Hea R W Since Now()      c w r d C A
//   2026-12-26 02:14:07.00 C K -28.5 8.7  9.5  3.0  75  4.3   3   0 0 00004 046382.0932 1 1 1 1 0 0

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace talvora::guard {

struct WeatherLine {
    // When the line was written, in the local time of the machine that wrote it.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double second = 0;
    char temperatureScale = 'C';  // C or F
    char windScale = 'K';         // K (km/h), M (mph) or m (m/s)
    double sky = 0, ambient = 0, sensor = 0, wind = 0, humidity = 0, dewPoint = 0;
    int heater = 0;
    int rainFlag = 0;           // 0 dry, 1 rain in the last minute, 2 rain now
    int wetFlag = 0;            // the same for wet
    long secondsSinceData = 0;  // since the sensor's last good data
    double dayNumber = 0;
    // 0 unknown; cloud 1 clear, 2 cloudy, 3 very cloudy; wind 1 calm, 2 windy, 3 very windy;
    // rain 1 dry, 2 wet, 3 rain; daylight 1 dark, 2 light, 3 very light.
    int cloud = 0, windCondition = 0, rain = 0, daylight = 0;
    bool roofClose = false;  // the sensor's own program asks for the roof to close
    bool alert = false;
};

// The line read, or nothing when `text` is not one whole line of the format (a half-written
// file is not). `problem` says what is wrong. Line ends of either kind, blanks after the line
// and NUL bytes (a file truncated under a writer that kept its place) are no data.
std::optional<WeatherLine> parseWeatherLine(const std::string& text, std::string& problem);

// The moment the line says it was written, read as this machine's local time (a sensor's
// program writes its own); nothing for a date that does not exist.
std::optional<std::chrono::system_clock::time_point> lineTime(const WeatherLine& line);

// The conditions WeatherUnsafe= may name; each makes the sky unsafe when the line says it (or
// does not know it).
// Humid is a station's own verdict (humSafe of a key=value page): a Boltwood line has none.
enum class Condition {
    Rain,
    Wet,
    Cloudy,
    VeryCloudy,
    Windy,
    VeryWindy,
    Light,
    VeryLight,
    Humid,
    Daylight
};
// "rain,cloudy,windy" read ("none": no condition, empty: the defaults); false with `problem`
// naming a word that is none of them.
bool parseConditions(const std::string& text, std::vector<Condition>& conditions,
                     std::string& problem);

// The conditions that count when the owner names none: rain and wet.
std::vector<Condition> defaultConditions();
// "rain, wet": the conditions named; "the roof-close and alert flags, rain, wet": what makes
// the sky unsafe by a Boltwood line, for a sentence.
std::string conditionNames(const std::vector<Condition>& conditions);
std::string conditionsText(const std::vector<Condition>& conditions);

// Why the sky is unsafe by what `line` says ("rain flag in the weather file"), or empty when
// it is safe. How old its data is, is the reader's to judge (weatherfile.h).
std::string weatherUnsafe(const WeatherLine& line, const std::vector<Condition>& conditions);

}  // namespace talvora::guard
