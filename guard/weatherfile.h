#pragma once

// The weather data file as the guard reads it over time. Sensors' programs rewrite the file
// every few seconds, most by truncating it and writing it again: a read may find it empty or
// cut short, which is not the sky. So a bad read counts only once it has lasted the settle
// time; until then the last whole line stands. How old the data is comes from the line itself
// (its date and time, and the sensor's own seconds since its last data) and from the file's
// last write, the oldest of them; once read, that age runs on the steady clock, so that a step
// of the wall clock neither makes fresh data stale nor stale data fresh. Pure but for
// readWeatherFile(): the times are given, so that every writer's sequence runs in a test.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "boltwood.h"
#include "keyvalue.h"

namespace talvora::guard {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// What one read of the file found.
struct FileRead {
    bool opened = false;  // false: `problem` says why
    bool plain = true;    // a plain file (not a folder, a pipe, a device)
    std::string problem;  // with `opened` false
    std::string text;     // what it holds, cut after a little more than a line can be
    WallTime modified{};  // its last write
};

// The file at `path`, read without waiting for anything (a pipe in its place is not read).
FileRead readWeatherFile(const std::string& path);

struct WeatherVerdict {
    std::string unsafe;                   // the sky is unsafe by the file: why
    std::string blind;                    // the guard cannot see the sky by the file: why
    nlohmann::json values;                // the line's values and age; null when none
    std::optional<SteadyTime> changesAt;  // the verdict may change by the clock alone then
};

class WeatherFile {
public:
    // `noun` names the source in sentences: "the weather file", "the weather page". A Boltwood
    // line and a page of key=value lines are both read, whichever the text is.
    WeatherFile(std::string path, std::vector<Condition> conditions, double maxAgeSeconds,
                double settleSeconds, std::string noun = "the weather file");
    // A read of the file, taken at `now` (`wallNow` by the wall clock).
    void take(const FileRead& read, SteadyTime now, WallTime wallNow);
    WeatherVerdict verdict(SteadyTime now) const;
    // A bad read that has not lasted yet: the file is read again by then.
    std::optional<SteadyTime> settleEnd() const;

private:
    std::string path_;
    std::string noun_;
    std::vector<Condition> conditions_;
    double maxAge_;
    std::chrono::steady_clock::duration settle_;
    // The last whole line (or page), and what its age was when it was read.
    std::optional<WeatherLine> good_;
    std::optional<KeyValueWeather> page_;
    std::string goodText_;
    WallTime goodModified_{};
    SteadyTime readAt_{};
    double ageAtRead_ = 0;
    std::string ahead_;  // its clock is ahead of ours: why
    // The bad reads since the last whole line.
    std::optional<SteadyTime> badSince_;
    std::string badWhy_;
};

// The weather's values, as the journal and the page show them.
nlohmann::json weatherValues(const WeatherLine& line);
nlohmann::json weatherValues(const KeyValueWeather& page);

}  // namespace talvora::guard
