// What is checked before a movement starts, in the order it is checked, and its start pulse.
// Each check either lets the movement go on to the next or decides it: a refusal with its
// sentence, or a movement that needs no pulse. The movement under way is followed in
// movementfollow.cpp; the close that waits for the mount in mountwait.cpp.

#include <algorithm>
#include <cmath>

#include "reopenhold.h"
#include "roofsentences.h"
#include "roofworker.h"

namespace talvora::service {

using motion::Direction;
using motion::Event;

namespace {

const char* going(Direction d) {
    return d == Direction::Open ? "opening" : "closing";
}

}  // namespace

void RoofWorker::startMovement(unsigned number, Decision& d) {
    // In this order: who moves the roof now tells more than a reading, so the lock comes
    // before the reading that tells whether the roof may still be moving.
    static constexpr Check kChecks[] = {
        &RoofWorker::noReopenHold, &RoofWorker::notMovingAlready, &RoofWorker::mountAllows,
        &RoofWorker::lockIsOurs,   &RoofWorker::knownToStand,
    };
    for (const Check check : kChecks) {
        if (!(this->*check)(number, d)) {
            return;
        }
    }
    pulseStart(number, d);
}

void RoofWorker::refuse(unsigned number, Decision& d, Decision::Reason reason) {
    d.outcome = Decision::Outcome::Refused;
    d.reason = reason;
    say(Message::Level::Error, decisionSentence(d));
    endRequest(number, true);
}

bool RoofWorker::noReopenHold(unsigned number, Decision& d) {
    if (d.direction != Direction::Open) {
        return true;
    }
    // The guard's word after bad weather holds for every program: read at each open.
    const ReopenHold hold = reopenHoldOf(applied_.address);
    if (!hold.held) {
        return true;
    }
    d.detail = hold.reason;
    d.waitSeconds = hold.secondsLeft;
    d.answered = !hold.stillUnsafe;
    refuse(number, d, Decision::Reason::ReopenHold);
    return false;
}

bool RoofWorker::notMovingAlready(unsigned number, Decision& d) {
    if (!supervisor_.moving()) {
        return true;
    }
    if (supervisor_.report().direction != d.direction) {
        // A pulse now would only stop the roof on a single-button drive.
        d.direction = supervisor_.report().direction;
        refuse(number, d, Decision::Reason::MovingOtherWay);
        return false;
    }
    // The same way again: this request ends with the movement under way.
    d.outcome = Decision::Outcome::Done;
    movement_ = number;
    local_.movingFor = who_;
    return false;
}

bool RoofWorker::mountAllows(unsigned number, Decision& d) {
    if (!mountLocked_) {
        return true;
    }
    if (d.direction == Direction::Close && applied_.mountParkWaitSeconds > 0) {
        beginMountWait(number, d);
        return false;
    }
    refuse(number, d, Decision::Reason::MountLocked);
    return false;
}

bool RoofWorker::lockIsOurs(unsigned number, Decision& d) {
    LockHolder holder;
    std::string problem;
    if (lock_.acquire(applied_.address, name_, holder, problem)) {
        return true;
    }
    d.detail = problem.empty() ? holder.describe() : problem;
    refuse(number, d, problem.empty() ? Decision::Reason::LockHeld : Decision::Reason::LockProblem);
    return false;
}

bool RoofWorker::knownToStand(unsigned number, Decision& d) {
    if (!local_.limitsRead && unfinishedSince_) {
        // The first reading on this link tells whether the roof may still be moving.
        readIdle();
    } else if (local_.mayBeMoving) {
        noteStanding(local_.limits);
    }
    if (!local_.mayBeMoving) {
        return true;
    }
    d.waitSeconds = std::max<long>(
        1, static_cast<long>(std::ceil(
               std::chrono::duration<double>(local_.knownBy - std::chrono::steady_clock::now())
                   .count())));
    lock_.release();
    refuse(number, d, Decision::Reason::MayBeMoving);
    return false;
}

void RoofWorker::pulseStart(unsigned number, Decision& d) {
    const Direction direction = d.direction;
    movement_ = number;
    lockLostSaid_ = false;
    local_.movingFor = who_;
    local_.movingSince = std::chrono::steady_clock::now();
    // From part-way a one-button drive may run either way, until it turns.
    local_.directionKnown = local_.limits.ok && local_.limits.at(motion::opposite(direction));
    local_.knownSince = local_.movingSince;
    local_.stoppedByUs = false;
    unfinishedSince_.reset();
    stopPulse_.reset();
    auto limits =
        motion::MovementSupervisor::Limits::withTravelTimeout(applied_.travelTimeoutSeconds);
    if (const double whole = learnedTravelSeconds(); whole > 0) {
        limits.wholeTravel =
            std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(whole));
    }
    supervisor_.setLimits(limits);
    {
        // The client is answered as the start pulse leaves: the roof then moves.
        Decision started = d;
        started.outcome = Decision::Outcome::Done;
        decideAtPulse({{{number, std::move(started)}}, true, direction});
    }
    const motion::Report report = supervisor_.request(direction);
    decideAtPulse({});
    d.outcome = Decision::Outcome::Refused;
    switch (report.event) {
        case Event::Started:
            d.outcome = Decision::Outcome::Done;
            // Watched closely from the pulse on, whatever the period for a standing roof.
            nextRead_ = std::min(nextRead_, std::chrono::steady_clock::now() + kTravelPoll);
            sayAbout(
                Message::Level::Info,
                std::string(going(direction)) + " the roof" +
                    (report.unconfirmed ? " (the pulse got no reply; following it all the same)"
                                        : "") +
                    ".",
                report);
            break;
        case Event::AlreadyThere:
            d.outcome = Decision::Outcome::Nothing;
            break;
        case Event::Refused:
            startRefused(number, d, report);
            if (d.waitingForMount) {
                return;  // nothing was sent: the close waits for the mount instead
            }
            break;
        case Event::ReadingFailed:
            d.reason = Decision::Reason::ReadingFailed;
            break;
        case Event::BothLimits:
            d.reason = Decision::Reason::BothLimits;
            break;
        case Event::Cancelled:
            d.reason = Decision::Reason::StopFirst;
            say(Message::Level::Info, decisionSentence(d));
            break;
        default:
            d.reason = Decision::Reason::ControllerRefused;
            break;
    }
    record(report);
}

void RoofWorker::startRefused(unsigned number, Decision& d, const motion::Report& report) {
    const motion::RefusalCause& cause = report.refusal;
    const bool interlock = cause.kind == motion::RefusalCause::Kind::Interlock;
    if (interlock && cause.interlock == motion::Interlock::MountParked && cause.answered &&
        d.direction == Direction::Close && applied_.mountParkWaitSeconds > 0) {
        local_.interlocks[1] = InterlockReading::Refuses;
        noteReading(report.last);
        local_.limits = report.last;
        local_.moving = false;
        lock_.release();
        beginMountWait(number, d);
        return;
    }
    d.reason = interlock ? Decision::Reason::Interlock
               : cause.kind == motion::RefusalCause::Kind::Reading
                   ? Decision::Reason::ReadingFailed
                   : Decision::Reason::ControllerRefused;
    d.interlock = cause.interlock;
    d.answered = cause.answered;
    if (interlock) {
        local_.interlocks[static_cast<int>(cause.interlock)] =
            cause.answered ? InterlockReading::Refuses : InterlockReading::Failed;
    }
    say(Message::Level::Error, decisionSentence(d));
}

}  // namespace talvora::service
