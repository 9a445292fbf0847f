/*
 * Words a Decision as one English sentence for a client. decisionSentence() goes by the request
 * first: open and close pass to movementSentence(), link and unlink are answered on the spot, and
 * an abort falls out of the switch to its own checks. Within each, the outcome is looked at before
 * the reason. What `detail`, `waitSeconds`, `answered` and `direction` mean depends on the reason,
 * so code that fills a Decision must set the fields its sentence reads.
 */
#include "decision.h"

#include "roofsentences.h"
#include "timetext.h"

namespace talvora::service {

namespace {

using motion::Direction;

const char* going(Direction d) {
    return d == Direction::Open ? "opening" : "closing";
}

// Frames a reason as a clause in the middle of a sentence. For a close, "the lock cannot be had. "
// becomes "the roof was not closed: the lock cannot be had; nothing was sent."
std::string notMoved(const Decision& d, std::string why) {
    // A reason that is a sentence of its own (the lock's, with its remedy) ends here.
    while (!why.empty() && (why.back() == '.' || why.back() == ' ')) {
        why.pop_back();
    }
    return std::string("the roof was not ") +
           (d.direction == Direction::Open ? "opened" : "closed") + ": " + why +
           "; nothing was sent.";
}

std::string movementSentence(const Decision& d, const std::string& stopName) {
    // A stopName of "AbortSlew" gives "stop it first (AbortSlew)"; without one, the brackets are
    // left out too.
    const std::string stop =
        stopName.empty() ? "stop it first" : "stop it first (" + stopName + ")";
    switch (d.outcome) {
        case Decision::Outcome::Done:
            // A close that waits is Done as well, though no pulse has left, so this has to be
            // tested before the sentence that says the roof is closing.
            if (d.waitingForMount) {
                return "waiting for the mount to park (up to " + std::to_string(d.waitSeconds) +
                       " s) before closing the roof; nothing was sent yet.";
            }
            return std::string(going(d.direction)) + " the roof.";
        case Decision::Outcome::Nothing:
            return std::string("the roof is already ") + motion::limitName(d.direction) +
                   "; nothing was sent.";
        default:
            break;
    }
    switch (d.reason) {
        case Decision::Reason::NotLinked:
        case Decision::Reason::Unlinked:
            return notMoved(d, "the roof is not connected");
        case Decision::Reason::MovingOtherWay:
            // Here `direction` is the way the roof goes now, not the way asked, so notMoved()
            // would name the wrong movement. A close asked while the roof opens reads "the roof is
            // opening; stop it first, then ask again."
            return std::string("the roof is ") + going(d.direction) + "; " + stop +
                   ", then ask again. Nothing was sent.";
        case Decision::Reason::LockHeld:
            // `detail` must be a noun phrase here, as " is moving it" follows. For LockProblem it
            // is a whole clause or sentence of its own.
            return notMoved(d, d.detail +
                                   " is moving it; wait for it, or stop it with 'talvora-host "
                                   "abort'");
        case Decision::Reason::LockProblem:
            return notMoved(d, d.detail);
        case Decision::Reason::Interlock:
            return notMoved(d,
                            std::string("the ") + motion::interlockName(d.interlock) +
                                (d.answered ? " refuses (it does not read 0)" : " did not answer"));
        case Decision::Reason::ReadingFailed:
            return notMoved(d, "the controller gave no valid roof-state reading (inputs 0 and 1)");
        case Decision::Reason::BothLimits:
            return notMoved(d,
                            "both limit switches read on at once (inputs 0 and 1), which cannot "
                            "be; check both switches and their wiring");
        case Decision::Reason::StopFirst:
            return notMoved(d, "a stop was asked for before the pulse");
        case Decision::Reason::MountLocked:
            return notMoved(d,
                            "the mount is not parked, as its driver reports it, and the mount "
                            "locks the roof; park the mount first");
        case Decision::Reason::MountNotParked:
            // The whole wait as configured, set by checkMountWait(), whereas the waiting sentence
            // above gives the time left, rounded up.
            return notMoved(
                d, "the mount did not park within " + std::to_string(d.waitSeconds) + " s");
        case Decision::Reason::ReopenHold:
            // `waitSeconds` is read only when `answered` is true; otherwise the sky is still
            // unsafe and no time can be given.
            return notMoved(d, d.detail + (d.answered ? ", and it stays closed until the sky has "
                                                        "been safe for a while: " +
                                                            waitText(d.waitSeconds) + " more"
                                                      : ", and the sky is still unsafe"));
        case Decision::Reason::MayBeMoving:
            return notMoved(d,
                            "the roof reads between its limits and may still be moving (it "
                            "was moving when the last link ended); a pulse now could stop "
                            "it or start it. Ask again once it reaches a limit, or in " +
                                std::to_string(d.waitSeconds) +
                                " s, when it counts as "
                                "standing");
        case Decision::Reason::ControllerRefused:
        // A reason without a case of its own is worded as the controller's refusal too, so a new
        // Reason for open or close needs its case above.
        default:
            return notMoved(d, "the controller refused the pulse");
    }
}

}  // namespace

std::string decisionSentence(const Decision& d, const std::string& stopName) {
    switch (d.request) {
        case Request::Open:
        case Request::Close:
            return movementSentence(d, stopName);
        case Request::Link:
            // A refused link has its whole sentence in `detail`, put there by RoofWorker::link(),
            // and it is passed on unchanged.
            return d.refused() ? d.detail : "linked to the controller.";
        case Request::Unlink:
            return "disconnected; nothing was sent to the roof.";
        case Request::Abort:
            break;
    }
    // Must come before the plain Done: here only a wait ended, and "stopping the roof." would
    // claim a pulse that was not sent.
    if (d.outcome == Decision::Outcome::Done && d.reason == Decision::Reason::WaitEnded) {
        return "the close that waited for the mount is called off; nothing was sent.";
    }
    if (d.outcome == Decision::Outcome::Done) {
        // An empty `detail` means a movement of our own; decideAbortOfNoMovement() fills it with
        // the lock holder when another program was asked to stop.
        return d.detail.empty() ? "stopping the roof." : "asked " + d.detail + " to stop the roof.";
    }
    // Tested before the general Nothing, whose sentence says the roof is at a limit, which is
    // untrue for one standing part-way.
    if (d.outcome == Decision::Outcome::Nothing && d.reason == Decision::Reason::AlreadyStopped) {
        return "the roof already stands part-way, stopped by the last stop; nothing was sent.";
    }
    if (d.outcome == Decision::Outcome::Nothing) {
        return "no movement is under way and the roof reads at a limit; nothing was sent.";
    }
    switch (d.reason) {
        case Decision::Reason::NotLinked:
        case Decision::Reason::Unlinked:
            return "the roof is not connected; nothing was sent.";
        case Decision::Reason::LockProblem:
            // Passed on as it stands, unlike for a movement, where notMoved() trims it and adds
            // its own ending.
            return d.detail;
        default:
            return "the roof reads between its limits; it may be moving, and nothing here "
                   "started it. Nothing was sent: a pulse would start a roof that stands. If "
                   "it moves, stop it with its own button.";
    }
}

}  // namespace talvora::service
