#pragma once

// After the roof's guard closed a roof for the weather (or found it unsafe), no program opens
// it until the sky has been safe for a while. The guard keeps that hold in the roof's lock
// folder, beside its movement lock (NAME.hold), so that every front-end's worker refuses an open
// on it, whichever program asks. Only the roof's users may write there.
//
// The hold always has an end: the guard moves it on while it runs, so that a hold left by a
// guard that died ends by itself. It runs on the steady clock, which every program of the
// machine shares until the next boot: a step of the wall clock neither lengthens nor shortens
// it, and no program counts it longer than it was when set.

#include <chrono>
#include <string>

#include "timedfile.h"

namespace talvora {

struct ReopenHold {
    bool held = false;
    long secondsLeft = 0;
    std::string reason;  // why, for a sentence: "the guard closed it at 02:14 for rain"
    // The sky is still unsafe: the hold goes on until it has been safe for a while.
    bool stillUnsafe = false;
};

// The hold on the roof at `address`, as of `now`; none when there is no file, or it has ended.
ReopenHold reopenHoldOf(const std::string& address, HoldClock now = HoldClock::now());
// Holds the roof at `address` for `left` from `now`, for `reason`. False with `problem`.
bool holdReopen(const std::string& address, std::chrono::milliseconds left,
                const std::string& reason, bool stillUnsafe, std::string& problem,
                HoldClock now = HoldClock::now());
// Ends the hold. False with `problem` when a hold stays.
bool endReopenHold(const std::string& address, std::string& problem);

}  // namespace talvora
