#pragma once

// Time, injected: the roof model and the movement supervisor read it through this interface,
// so that a test of a fifteen-second roof takes no time.

#include <atomic>
#include <chrono>

namespace talvora {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

class SteadyClock : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to; safe to read from a server thread while a test
// moves it.
class ManualClock : public Clock {
public:
    TimePoint now() const override { return TimePoint(Duration(ticks_.load())); }
    void advance(Duration by) { ticks_ += by.count(); }

private:
    std::atomic<Duration::rep> ticks_{0};
};

}  // namespace talvora
