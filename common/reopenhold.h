#pragma once

// After the roof's guard closed a roof for the weather (or found it unsafe), no program opens
// it until the sky has been safe for a while. The guard keeps that hold in the roof's lock
// folder, beside its movement lock (NAME.hold), so that every front-end's worker refuses an open
// on it, whichever program asks. Only the roof's users may write there.
//
// The hold always has an end: the guard moves it on while it runs, so that a hold left by a
// guard that died ends by itself.

#include <chrono>
#include <string>

namespace talvora {

struct ReopenHold {
    bool held = false;
    long secondsLeft = 0;
    std::string reason;  // why, for a sentence: "the guard closed it at 02:14 for rain"
    // The sky is still unsafe: the hold goes on until it has been safe for a while.
    bool stillUnsafe = false;
};

// The hold on the roof at `address`, as of `now`; none when there is no file, or it has ended.
ReopenHold reopenHoldOf(const std::string& address, std::chrono::system_clock::time_point now =
                                                        std::chrono::system_clock::now());
// Holds the roof at `address` until `until`, for `reason`. False with `problem`.
bool holdReopen(const std::string& address, std::chrono::system_clock::time_point until,
                const std::string& reason, bool stillUnsafe, std::string& problem);
// Ends the hold. False with `problem` when a hold stays.
bool endReopenHold(const std::string& address, std::string& problem);

}  // namespace talvora
