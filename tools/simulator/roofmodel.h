#pragma once

// A roll-off roof behind a single-button drive: every relay pulse starts a stopped roof or
// stops a moving one. A roof at a limit starts towards the other; a roof stopped part-way
// starts opposite to the way it last went. Travel runs on the injected clock.

#include <chrono>

#include "clock.h"

namespace talvora::sim {

using talvora::Clock;
using talvora::ManualClock;
using talvora::SteadyClock;

enum class Travel { Stopped, Opening, Closing };

class RoofModel {
public:
    // `position` 0 is closed, 1 is open.
    RoofModel(const Clock& clock, std::chrono::milliseconds travelTime, double position = 0.0);

    void pulse();
    double position() const;
    Travel travel() const;
    bool atOpenLimit() const { return position() >= 1.0; }
    bool atClosedLimit() const { return position() <= 0.0; }
    std::chrono::milliseconds travelTime() const { return travelTime_; }

private:
    // Brings the stored position up to the clock, stopping at a limit.
    void update() const;

    const Clock& clock_;
    std::chrono::milliseconds travelTime_;
    mutable double position_;
    mutable Travel travel_ = Travel::Stopped;
    mutable Travel lastTravel_;
    mutable Clock::TimePoint since_;
};

}  // namespace talvora::sim
