#pragma once

// What the roof's guard decides, look by look: when the roof counts as unsafe, when to close
// it, when to try again, how long an open is held back afterwards, and what to tell a person.
// Pure: it is told what its sources say, what the roof does and how its own close went, and it
// answers with what to do; the time is given, so that a whole night runs in a test at memory
// speed. It never opens a roof.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace talvora::guard {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

struct GuardSettings {
    double unsafeDelaySeconds = 60;   // unsafe must last this long before the guard acts
    double reopenHoldMinutes = 30;    // an open is held back until safe for this long
    double clientSilenceMinutes = 0;  // 0: off
};

// How the guard's own close went, as the one who carries it out saw it.
enum class CloseFate {
    None,      // no close of the guard's under way
    Underway,  // parking the mount, waiting for it, or moving
    Closed,    // the roof reached its closed limit
    Stopped,   // it ended short of the limit without a failure: a person stopped it
    Failed,    // it could not be done: `fateWhy` says why
};

struct GuardFacts {
    SteadyTime now;
    WallTime wallNow;
    // Why the sky is unsafe by the guard's sources, joined; empty when every source says safe.
    std::string skyUnsafe;
    // Why the guard cannot see the sky by one of its sources (unreadable, stale, an error),
    // joined: unsafe too, but the reopen hold waits until that has lasted the delay.
    std::string skyBlind;
    // The last request of an Alpaca client to this roof (or when the guard started).
    SteadyTime lastClientRequest;
    bool linked = false;
    bool closed = false;  // at its closed limit, by a good reading
    // The guard's close waits for the mount to park: nothing has moved yet.
    bool waitingForMount = false;
    // The owner set the guard aside, for this long more (0: not), and who did.
    long asideSeconds = 0;
    std::string asideWho;
    CloseFate fate = CloseFate::None;
    std::string fateWhy;
};

struct GuardNote {
    bool error = false;
    std::string text;  // a sentence, lower-case first, ending in a full stop
};

// What the guard shows: the page, the SafetyMonitor and the status file follow it.
struct GuardView {
    bool unsafe = false;                  // the sky or the clients' silence says so now
    std::string why;                      // of `unsafe`
    std::optional<SteadyTime> closeAt;    // the guard closes then, unless safe again first
    bool closing = false;                 // its close is asked for and has not ended
    std::string failure;                  // its last close could not be done (until one is)
    std::string lastClose;                // "closed by the guard at 02:14 for rain ..."
    std::string lastCloseTime;            // "02:14"
    std::optional<SteadyTime> holdUntil;  // an open is refused until then
    std::string holdReason;
    // Set aside by its owner until then: it closes nothing and holds nothing.
    std::optional<SteadyTime> asideUntil;
    std::string asideWho;
};

// "unsafe: rain flag in the weather file; closing in 45 s", "safe", ...: the view in words.
std::string guardSentence(const GuardView& view, SteadyTime now);

struct GuardStep {
    bool close = false;    // begin a close of the guard's now
    bool callOff = false;  // call off the guard's close that waits for the mount: safe again
    std::vector<GuardNote> notes;
    SteadyTime nextLook;  // look again by then at the latest
};

class GuardPolicy {
public:
    explicit GuardPolicy(GuardSettings settings) : settings_(settings) {}
    GuardStep look(const GuardFacts& facts);
    const GuardView& view() const { return view_; }

private:
    using Duration = std::chrono::steady_clock::duration;
    Duration delay() const;
    // The shortest pause before the guard tries again, whatever the delay: at least 10 s.
    Duration pauseFloor() const;
    void closeEnded(const GuardFacts& f, bool unsafe, GuardStep& step);
    GuardStep lookAside(const GuardFacts& f, bool unsafe, const std::string& why);
    // "unsafe: ..." and "safe again": each change once, a flapping one folded.
    void sayChange(const GuardFacts& f, bool unsafe, const std::string& why, GuardStep& step);
    GuardSettings settings_;
    GuardView view_;
    std::optional<SteadyTime> unsafeSince_;
    std::optional<SteadyTime> blindSince_;
    std::optional<SteadyTime> retryAt_;
    int tries_ = 0;  // closes that failed in a row
    std::string lastFailure_;
    SteadyTime failureSaidAt_{};
    bool holdArmed_ = false;  // the hold moves on with each look
    bool aside_ = false;      // set aside at the last look
    std::string closingFor_;  // why the close under way was begun
    // The changes said: the state last written, when, and the changes since that were not.
    bool saidUnsafe_ = false;
    bool wasUnsafe_ = false;
    std::optional<SteadyTime> changeSaidAt_;
    int folded_ = 0;
    bool lastFolded_ = false;  // the latest change came within the window, and was counted
};

}  // namespace talvora::guard
