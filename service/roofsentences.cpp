/*
 * Turns what the roof code has measured and decided into sentences for a person. Most of it is
 * plain lookup on a Report: movementSentence() chooses by event, and for a stop made by an
 * interlock it appends what stopOutcome() reads from the same report. A refused start is
 * different: refusalReason() calls findRefusal(), which questions the controller at that moment,
 * so those two make exchanges and can fail or wait like other controller calls. No state is kept
 * here between calls.
 */
#include "roofsentences.h"

#include <cstdio>

namespace talvora::motion {

namespace {

// Named by the direction asked for, so a timed-out opening points at the open-limit switch, the
// one whose reading would have ended the movement.
const char* limitSwitch(Direction d) {
    return d == Direction::Open ? "open-limit switch (input 0)" : "closed-limit switch (input 1)";
}

// The cast drops the fraction and does not round: 90.9 becomes "90".
std::string whole(double seconds) {
    return std::to_string(static_cast<long>(seconds));
}

}  // namespace

// The order of the tests decides the wording. A stop that met the arrival goes first, because a
// report that also has stopSent set would otherwise be told as a roof standing part-way. The limit
// reading is consulted only once both pulse cases and the part-way case are ruled out.
std::string stopOutcome(const Report& r) {
    // When the latest reading failed, the last good one stands in for it. This binds a reference
    // into the report, so nothing is copied.
    const LimitReading& known = r.last.ok ? r.last : r.lastGood;
    if (r.stopMetArrival) {
        return std::string("the stop pulse met the roof just as it reached its ") +
               limitName(r.direction) +
               " limit and started it again; a second pulse stopped it at once.";
    }
    if (r.stopSent) {
        return "a stop pulse was sent, and the roof stands part-way.";
    }
    if (r.standsPartWay) {
        return "no stop pulse was sent: the roof stands part-way (it has been between its "
               "limits for longer than a whole travel takes; its own button or another program "
               "stopped it), and a pulse would start it.";
    }
    if (known.atLimit()) {
        return std::string("no stop pulse was needed, since the roof reads at its ") +
               (known.open ? "open" : "closed") + " limit.";
    }
    // Reached when no pulse was sent, the roof is not known to stand part-way and the chosen
    // reading shows no limit.
    return "no stop pulse was sent: there is no reading of the roof that shows it moving, and a "
           "pulse would start a roof that stands.";
}

// Whatever is not SafeToMove gets the mount-parked name, so a further Interlock value would need
// its own branch here.
const char* interlockName(Interlock which) {
    return which == Interlock::SafeToMove ? "safe-to-move interlock (input 2)"
                                          : "mount-parked interlock (input 7)";
}

const char* limitName(Direction direction) {
    return direction == Direction::Open ? "open" : "closed";
}

// The time-out is not in the report, so the caller has to pass the one the movement ran with, or
// the TimedOut sentence gives a wrong figure. An opening that arrives after 42360 ms gives elapsed
// 42.36, took "42.4" and the sentence "roof open after 42.4 s".
std::string movementSentence(const Report& r, double timeoutSeconds) {
    const std::string goal = limitName(r.direction);
    const std::string other = limitName(opposite(r.direction));
    const double elapsed = std::chrono::duration<double>(r.elapsed).count();
    char took[32];
    // Bounded by the buffer size: an absurdly long figure would be cut short, not written past the
    // end.
    std::snprintf(took, sizeof took, "%.1f", elapsed);
    switch (r.event) {
        case Event::AlreadyThere:
            return "the roof is already " + goal + "; nothing was sent.";
        case Event::Arrived:
            return "roof " + goal + " after " + took + " s";
        // Spelled out here because goal holds "open", which does not fit after "was not"; the
        // sentence needs "opened".
        case Event::ReadingFailed:
            return std::string("the roof was not ") +
                   (r.direction == Direction::Open ? "opened" : "closed") +
                   ": the controller gave no valid roof-state reading (inputs 0 and 1); "
                   "nothing was sent.";
        case Event::WrongDirection:
            return "the roof went the wrong way and reached its " + other +
                   " limit; one more pulse sends it the right way.";
        case Event::Turned:
            return "the roof came back to its " + other +
                   " limit: it was turned by its own button or another program. Nothing was "
                   "sent; the movement asked for ends here.";
        case Event::Stood:
            return "the roof stands part-way: it has been between its limits for longer than a "
                   "whole travel takes, so its own button or another program stopped it. "
                   "Nothing was sent; the movement asked for ends here.";
        // Two histories end at the wrong limit: a second pulse was refused by the interlocks, or
        // it was sent and the roof went wrong again. repulseRefused tells them apart.
        case Event::WrongLimit:
            return "the roof reached its " + other + " limit instead; " +
                   (r.repulseRefused ? "the interlocks now refuse a second pulse"
                                     : "it went the wrong way twice") +
                   ". Check the roof drive.";
        case Event::TimedOut:
            return "the roof did not reach its " + goal + " limit within " + whole(timeoutSeconds) +
                   " s; it may still be moving, or stand part-way. Nothing was sent: a pulse "
                   "would start a roof that stands. If it still moves, stop it with one pulse "
                   "(its own button). Check the roof drive and the " +
                   limitSwitch(r.direction) + ".";
        case Event::BothLimits:
            return "both limit switches read on at once (the open-limit switch, input 0, and the "
                   "closed-limit switch, input 1), which cannot be; nothing was sent. Check both "
                   "switches and their wiring.";
        // Joins two facts from one report: stoppedBy names the interlock, and stopOutcome() tells
        // what became of the stop, which need not have involved a pulse.
        case Event::InterlockStop:
            return std::string("the ") + interlockName(r.stoppedBy) +
                   " turned to refuse while the roof moved; " + stopOutcome(r);
        case Event::LostReadings:
            return "lost the roof's limit readings for more than a few seconds while it moved; "
                   "no pulse was sent to a roof whose state is unknown. Check the "
                   "controller's power and network.";
        case Event::NotStarted:
            return "the relay pulse got no reply and the roof did not leave its " + other +
                   " limit; nothing more was sent. Check the controller and the roof drive.";
        case Event::NothingToAbort:
            return "no movement is under way; nothing was sent.";
        // Callers must be ready for an empty string. Because of this default, a compiler's switch
        // warning will not point out a new Event that has no sentence.
        default:
            return "";
    }
}

// Stops at the first thing that fails, so a later cause stays hidden until the earlier one is
// cured: with both interlocks refusing, only the safe-to-move one is reported. If nothing refuses,
// the cause goes back as it was default-constructed.
RefusalCause findRefusal(CTalvora& controller) {
    RefusalCause cause;
    if (controller.getState() != rc::kOk) {
        cause.kind = RefusalCause::Kind::Reading;
        return cause;
    }
    for (const Interlock which : {Interlock::SafeToMove, Interlock::MountParked}) {
        // Starts as a refusal for each interlock, so permission has to come from the call itself.
        bool allows = false;
        const ResultCode r = which == Interlock::SafeToMove ? controller.getSafeState(allows)
                                                            : controller.getSafeMountState(allows);
        // An interlock that cannot be read counts as refusing. The answered flag keeps the two
        // apart: a good reply with allows false gives answered true, a failed exchange gives
        // answered false.
        if (r != rc::kOk || !allows) {
            cause.kind = RefusalCause::Kind::Interlock;
            cause.interlock = which;
            cause.answered = r == rc::kOk;
            return cause;
        }
    }
    return cause;
}

// The questions are put anew, so the answer describes the present and not the moment of the
// refusal; a cause that has cleared since then gives an empty string.
std::string refusalReason(CTalvora& controller) {
    const RefusalCause cause = findRefusal(controller);
    switch (cause.kind) {
        case RefusalCause::Kind::Reading:
            return "the controller gave no valid roof-state reading (inputs 0 and 1)";
        case RefusalCause::Kind::Interlock:
            // Tested before the input is mentioned, since without an answer nothing can be said
            // about what the input reads.
            if (!cause.answered) {
                return std::string("the ") + interlockName(cause.interlock) + " did not answer";
            }
            return cause.interlock == Interlock::SafeToMove
                       ? "the safe-to-move interlock refuses: input 2 does not read 0"
                       : "the mount-parked interlock refuses: input 7 does not read 0 (is the "
                         "mount parked?)";
        case RefusalCause::Kind::None:
            break;
    }
    return "";
}

// Meant for failures only: a success code would fall into the default branch and be worded as an
// error.
std::string linkFailureSentence(ResultCode code, const std::string& address) {
    switch (code) {
        // No port is named here, because the name did not resolve and the port played no part. The
        // quotes make an empty address visible as ''.
        case rc::kLinkFailed:
            return "the controller address '" + address +
                   "' does not resolve: check the address setting.";
        case rc::kNoVersion:
            return "no valid answer from " + address +
                   ":10000: check the controller's power, its network cable and the address.";
        default:
            return "the link to " + address + ":10000 failed with error " + std::to_string(code) +
                   ".";
    }
}

}  // namespace talvora::motion
