#pragma once

// A small file in the roof's lock folder that holds for a time: the guard's reopen hold, the
// owner's setting-aside of the guard. Written whole beside its place and renamed over it, so
// that a reader sees the old one or the new one. Its end is kept by both clocks: the steady
// clock, which every program of the machine shares until the next boot, counts when the file
// names this boot; else the wall clock, never longer than the span was when written. A step of
// the wall clock neither lengthens nor shortens it.

#include <chrono>
#include <map>
#include <string>

namespace talvora {

// A moment by both clocks.
struct HoldClock {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point steady;
    static HoldClock now() {
        return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
    }
};

struct TimedFile {
    bool held = false;       // it exists and has not ended
    double secondsLeft = 0;  // with `held`
    // Its other lines, as KEY=VALUE, each value one line of printable ASCII.
    std::map<std::string, std::string> fields;
};

// The file at `path` as of `now`; not held when there is none, or it has ended.
TimedFile readTimedFile(const std::string& path, HoldClock now = HoldClock::now());
// Writes it to hold for `left` from `now`, with `fields`. False with `problem`.
bool writeTimedFile(const std::string& path, std::chrono::milliseconds left,
                    const std::map<std::string, std::string>& fields, std::string& problem,
                    HoldClock now = HoldClock::now());
// Writes `text` beside `path` and renames it over it, so that a reader sees the old file or the
// new one, never a part. False with `problem`.
bool replaceFile(const std::string& path, const std::string& text, std::string& problem);
// Printable ASCII of one line, at most 400 characters: what every front-end may show.
std::string oneLine(const std::string& text);

}  // namespace talvora
