#pragma once

// What the worker decided about one request, on its own fresh reading: the answer a front-end
// gives its client. The reasons are facts, not sentences; decisionSentence() words them, with
// the front-end's own name for a stop.

#include <string>

#include "roofdrive.h"

namespace talvora::service {

enum class Request { Link, Unlink, Open, Close, Abort };

struct Decision {
    enum class Outcome {
        Pending,  // not decided yet (or no longer known)
        Done,     // taken: linked, unlinked, a movement under way, a stop sent or asked for
        Nothing,  // nothing was needed: already there, no movement to stop
        Refused,  // refused; `reason` says why, and nothing was sent
    };
    enum class Reason {
        None,
        NotLinked,       // no link to the controller
        LinkFailed,      // with Link: `detail` is the sentence
        MovingOtherWay,  // `direction` is the way the roof goes now
        LockHeld,        // another program moves the roof: `detail` describes it
        LockProblem,     // the movement lock cannot be had or asked: `detail` says why
        Interlock,       // `interlock`, which refuses (`answered`) or did not answer
        ReadingFailed,   // no valid reading of the limits
        BothLimits,      // both limits read on
        StopFirst,       // a stop was asked for before the pulse could leave
        ControllerRefused,
        // With Abort: between its limits (or unread), not moved by us. With Open and Close:
        // found between on a new link after a movement that may go on (`waitSeconds` until
        // it counts as standing).
        MayBeMoving,
        AlreadyStopped,  // with Abort and Nothing: our own stop left it standing part-way
        MountLocked,     // the mount, as the front-end knows it, is not parked
        MountNotParked,  // with Close: the mount did not park within `waitSeconds`
        WaitEnded,       // with Abort and Done: a close that waited for the mount is called off
        // With Open: the guard holds the roof closed after bad weather (`detail` says why)
        // for `waitSeconds` more; with `answered` false, while the sky is still unsafe.
        ReopenHold,
        Unlinked,   // the link was given up before the request was decided
        Withdrawn,  // with Pending: not decided in time, and withdrawn before it was taken
    };
    Request request = Request::Link;
    Outcome outcome = Outcome::Pending;
    Reason reason = Reason::None;
    motion::Direction direction = motion::Direction::Open;  // the way asked, or with MovingOtherWay
    motion::Interlock interlock = motion::Interlock::SafeToMove;
    bool answered = true;
    long waitSeconds = 0;
    // With Close and Done: nothing sent yet, the close waits up to `waitSeconds` for the mount.
    bool waitingForMount = false;
    std::string detail;

    bool decided() const { return outcome != Outcome::Pending; }
    bool refused() const { return outcome == Outcome::Refused; }
};

// The sentence for `decision`, lower-case first, ending in a full stop. `stopName` is the
// front-end's name for a stop ("AbortSlew"), or empty.
std::string decisionSentence(const Decision& decision, const std::string& stopName = "");

}  // namespace talvora::service
