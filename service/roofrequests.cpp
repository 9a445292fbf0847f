// What the worker does with each request, and how it follows a movement: the decisions. The
// thread, its queue and what it publishes are in roofworker.cpp; the close that waits for the
// mount in mountwait.cpp; what a reading of a standing roof tells in roofreadings.cpp.

#include <algorithm>
#include <cmath>

#include "reopenhold.h"
#include "roofsentences.h"
#include "roofworker.h"

namespace talvora::service {

using motion::Direction;
using motion::Event;

namespace {

bool failed(Event e) {
    return !motion::succeeded(e) && e != Event::Aborted && e != Event::None &&
           e != Event::NothingToAbort && e != Event::Started && e != Event::WrongDirection;
}

const char* going(Direction d) {
    return d == Direction::Open ? "opening" : "closing";
}

}  // namespace

void RoofWorker::markInterlocksUnread(RoofSnapshot& s) const {
    s.interlocks[0] = applied_.checkSafe ? InterlockReading::NotYetRead : InterlockReading::Off;
    s.interlocks[1] =
        applied_.checkMountParked ? InterlockReading::NotYetRead : InterlockReading::Off;
}

void RoofWorker::endRequest(unsigned number, bool failedRequest) {
    // A movement may end after a later request was refused: the latest request's word counts.
    if (number >= local_.finished) {
        local_.finished = number;
        local_.lastFailed = failedRequest;
    }
}

void RoofWorker::handle(const Queued& queued, const std::vector<unsigned>& coalesced) {
    if (queued.request == Request::Abort) {
        abortRequest(queued.number, coalesced);
        return;
    }
    local_.handled = queued.number;
    local_.closeGivenUp = false;
    if (mountWaitFor_ != 0) {
        // A later word replaces the wait; a close asks again, and waits again if it must.
        endMountWait(
            "the close that waited for the mount gave way to a later request; nothing "
            "was sent.");
    }
    Decision d;
    d.request = queued.request;
    switch (queued.request) {
        case Request::Link: {
            const std::string& address = applied_.address;
            std::string firmware;
            std::string problem;
            readAt_ = 0;
            local_.limitsRead = false;
            local_.readingsLost = false;
            local_.stoppedByUs = false;
            local_.mayBeMoving = false;
            standing_ = {};
            const ResultCode r = link_->link(address, firmware, problem);
            local_.linkAttempts++;
            local_.linked = r == rc::kOk;
            // What the controller says is shown, never obeyed: by a terminal, JSON or a page.
            local_.firmware = local_.linked ? showable(firmware) : "";
            // The link is news at once; the first reading follows.
            publish();
            if (local_.linked) {
                local_.lastError.clear();
                say(Message::Level::Info,
                    "linked to the controller at " + address + ":10000" +
                        (local_.firmware.empty() ? "" : ", firmware " + local_.firmware) + ".");
                // The interlocks are read before the link counts as made: a movement asked
                // for next is decided on what they say.
                if (applied_.readOnLink) {
                    readIdle();
                }
                nextRead_ = std::chrono::steady_clock::now() + applied_.poll;
                d.outcome = Decision::Outcome::Done;
            } else {
                d.outcome = Decision::Outcome::Refused;
                d.reason = Decision::Reason::LinkFailed;
                d.detail = problem;
                say(Message::Level::Error, d.detail);
            }
            break;
        }
        case Request::Unlink: {
            // Nothing is sent: a roof on its way is left to its drive, which stops it at the
            // limit. The request it answered ends here, and so does everything on record.
            if (supervisor_.moving()) {
                endRequest(movement_, true);
                unfinishedSince_ = std::chrono::steady_clock::now() -
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       supervisor_.report().sincePulse);
            }
            link_->unlink();
            readAt_ = 0;
            standing_ = {};
            supervisor_.forget();
            lock_.release();
            RoofSnapshot kept;
            kept.linkAttempts = local_.linkAttempts;
            kept.finished = local_.finished;
            kept.lastFailed = local_.lastFailed;
            kept.handled = local_.handled;
            kept.wholeTravels = local_.wholeTravels;
            kept.wholeTravelSeconds = local_.wholeTravelSeconds;
            kept.lastMessage = local_.lastMessage;
            kept.lastError = local_.lastError;
            kept.lastMessageAt = local_.lastMessageAt;
            kept.lastErrorAt = local_.lastErrorAt;
            // Unread until the next link reads them.
            markInterlocksUnread(kept);
            local_ = kept;
            d.outcome = Decision::Outcome::Done;
            break;
        }
        case Request::Open:
        case Request::Close:
            d.direction = queued.request == Request::Open ? Direction::Open : Direction::Close;
            if (!local_.linked) {
                d.outcome = Decision::Outcome::Refused;
                d.reason = Decision::Reason::NotLinked;
                endRequest(queued.number, true);
                break;
            }
            startMovement(queued.number, d);
            break;
        case Request::Abort:
            return;  // decided above
    }
    decide(queued.number, std::move(d));
}

void RoofWorker::abortRequest(unsigned number, const std::vector<unsigned>& coalesced) {
    local_.handled = std::max(local_.handled, number);
    for (const unsigned n : coalesced) {
        local_.handled = std::max(local_.handled, n);
    }
    local_.closeGivenUp = false;
    Decision d;
    d.request = Request::Abort;
    if (mountWaitFor_ != 0) {
        endMountWait(
            "the close that waited for the mount was called off by a stop; nothing was "
            "sent.",
            false);
        d.outcome = Decision::Outcome::Done;
        d.reason = Decision::Reason::WaitEnded;
    } else if (supervisor_.moving()) {
        // The clients are answered as the stop pulse leaves.
        Decision stopped = d;
        stopped.outcome = Decision::Outcome::Done;
        AtPulse atPulse;
        for (const unsigned n : coalesced) {
            atPulse.decisions.emplace_back(n, stopped);
        }
        atPulse.decisions.emplace_back(number, stopped);
        decideAtPulse(std::move(atPulse));
        record(supervisor_.abort());  // which says what it did
        decideAtPulse({});
        d.outcome = Decision::Outcome::Done;
    } else {
        decideAbortOfNoMovement(d);
        say(d.refused() ? Message::Level::Error : Message::Level::Info, decisionSentence(d));
    }
    for (const unsigned n : coalesced) {
        decide(n, d);
    }
    decide(number, std::move(d));
}

void RoofWorker::decideAbortOfNoMovement(Decision& d) {
    // Not ours: another program may be moving the roof, and may be asked to stop, link or no
    // link.
    if (!applied_.address.empty()) {
        LockHolder holder;
        std::string problem;
        if (MovementLock::requestAbort(applied_.address, holder, problem)) {
            d.outcome = Decision::Outcome::Done;
            d.detail = holder.describe();
            return;
        }
        if (holder.held || !holder.problem.empty()) {
            d.outcome = Decision::Outcome::Refused;
            d.reason = Decision::Reason::LockProblem;
            d.detail = problem;
            return;
        }
    }
    if (!local_.linked) {
        d.outcome = Decision::Outcome::Refused;
        d.reason = Decision::Reason::NotLinked;
    } else if (local_.stoppedByUs) {
        // Our own stop left it standing, and nothing read since says otherwise.
        d.outcome = Decision::Outcome::Nothing;
        d.reason = Decision::Reason::AlreadyStopped;
    } else if (local_.limits.atLimit()) {
        d.outcome = Decision::Outcome::Nothing;
    } else {
        // Between its limits with no movement of ours: it may be moving (its own button,
        // another program before this one started), or stand. Nothing can tell, and a pulse
        // would start one that stands.
        d.outcome = Decision::Outcome::Refused;
        d.reason = Decision::Reason::MayBeMoving;
    }
}

void RoofWorker::startMovement(unsigned number, Decision& d) {
    const Direction direction = d.direction;
    if (direction == Direction::Open) {
        // The guard's word after bad weather holds for every program: read at each open.
        const ReopenHold hold = reopenHoldOf(applied_.address);
        if (hold.held) {
            d.outcome = Decision::Outcome::Refused;
            d.reason = Decision::Reason::ReopenHold;
            d.detail = hold.reason;
            d.waitSeconds = hold.secondsLeft;
            d.answered = !hold.stillUnsafe;
            say(Message::Level::Error, decisionSentence(d));
            endRequest(number, true);
            return;
        }
    }
    if (supervisor_.moving()) {
        if (supervisor_.report().direction != direction) {
            // A pulse now would only stop the roof on a single-button drive.
            d.outcome = Decision::Outcome::Refused;
            d.reason = Decision::Reason::MovingOtherWay;
            d.direction = supervisor_.report().direction;
            say(Message::Level::Error, decisionSentence(d));
            endRequest(number, true);
        } else {
            // The same way again: this request ends with the movement under way.
            d.outcome = Decision::Outcome::Done;
            movement_ = number;
            local_.movingFor = who_;
        }
        return;
    }
    if (mountLocked_) {
        if (direction == Direction::Close && applied_.mountParkWaitSeconds > 0) {
            beginMountWait(number, d);
            return;
        }
        d.outcome = Decision::Outcome::Refused;
        d.reason = Decision::Reason::MountLocked;
        say(Message::Level::Error, decisionSentence(d));
        endRequest(number, true);
        return;
    }
    LockHolder holder;
    std::string problem;
    if (!lock_.acquire(applied_.address, name_, holder, problem)) {
        d.outcome = Decision::Outcome::Refused;
        d.reason = problem.empty() ? Decision::Reason::LockHeld : Decision::Reason::LockProblem;
        d.detail = problem.empty() ? holder.describe() : problem;
        say(Message::Level::Error, decisionSentence(d));
        endRequest(number, true);
        return;
    }
    // Asked after the lock, since who moves the roof now tells more than a reading.
    if (!local_.limitsRead && unfinishedSince_) {
        // The first reading on this link tells whether the roof may still be moving.
        readIdle();
    } else if (local_.mayBeMoving) {
        noteStanding(local_.limits);
    }
    if (local_.mayBeMoving) {
        d.outcome = Decision::Outcome::Refused;
        d.reason = Decision::Reason::MayBeMoving;
        d.waitSeconds = std::max<long>(
            1, static_cast<long>(std::ceil(
                   std::chrono::duration<double>(local_.knownBy - std::chrono::steady_clock::now())
                       .count())));
        lock_.release();
        say(Message::Level::Error, decisionSentence(d));
        endRequest(number, true);
        return;
    }
    movement_ = number;
    local_.movingFor = who_;
    local_.movingSince = std::chrono::steady_clock::now();
    // From part-way a one-button drive may run either way, until it turns.
    local_.directionKnown = local_.limits.ok && local_.limits.at(motion::opposite(direction));
    local_.knownSince = local_.movingSince;
    local_.stoppedByUs = false;
    unfinishedSince_.reset();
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
        case Event::Refused: {
            d.outcome = Decision::Outcome::Refused;
            const motion::RefusalCause cause = link_->whyRefused();
            if (cause.kind == motion::RefusalCause::Kind::Interlock &&
                cause.interlock == motion::Interlock::MountParked && cause.answered &&
                direction == Direction::Close && applied_.mountParkWaitSeconds > 0) {
                // Nothing was sent: the close waits for the mount instead of ending here.
                local_.interlocks[1] = InterlockReading::Refuses;
                noteReading(report.last);
                local_.limits = report.last;
                local_.moving = false;
                lock_.release();
                beginMountWait(number, d);
                return;
            }
            d.reason = cause.kind == motion::RefusalCause::Kind::Interlock
                           ? Decision::Reason::Interlock
                       : cause.kind == motion::RefusalCause::Kind::Reading
                           ? Decision::Reason::ReadingFailed
                           : Decision::Reason::ControllerRefused;
            d.interlock = cause.interlock;
            d.answered = cause.answered;
            if (cause.kind == motion::RefusalCause::Kind::Interlock) {
                local_.interlocks[static_cast<int>(cause.interlock)] =
                    cause.answered ? InterlockReading::Refuses : InterlockReading::Failed;
            }
            say(Message::Level::Error, decisionSentence(d));
            break;
        }
        case Event::ReadingFailed:
            d.outcome = Decision::Outcome::Refused;
            d.reason = Decision::Reason::ReadingFailed;
            break;
        case Event::BothLimits:
            d.outcome = Decision::Outcome::Refused;
            d.reason = Decision::Reason::BothLimits;
            break;
        case Event::Cancelled:
            d.outcome = Decision::Outcome::Refused;
            d.reason = Decision::Reason::StopFirst;
            say(Message::Level::Info, decisionSentence(d));
            break;
        default:
            d.outcome = Decision::Outcome::Refused;
            d.reason = Decision::Reason::ControllerRefused;
            break;
    }
    record(report);
}

void RoofWorker::record(const motion::Report& report) {
    if (!report.last.cancelled) {
        noteReading(report.last);
        local_.limits = report.last;
        if (report.last.ok) {
            readAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (report.interlocks.readings[i] != InterlockReading::Off) {
            local_.interlocks[i] = report.interlocks.readings[i];
        }
    }
    local_.moving = report.moving;
    local_.direction = report.direction;
    if (report.event == Event::WrongDirection) {
        local_.directionKnown = true;
        local_.knownSince = std::chrono::steady_clock::now();
    }
    if (report.event == Event::Arrived && local_.directionKnown) {
        ++local_.wholeTravels;
        local_.wholeTravelSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - local_.knownSince)
                .count();
    }
    if (report.event == Event::None || report.event == Event::Started) {
        return;
    }
    std::string text = motion::movementSentence(report, applied_.travelTimeoutSeconds);
    if (report.event == Event::Aborted) {
        text = report.stopSent && !report.stopMetArrival
                   ? "roof stopped part-way: a stop pulse was sent."
                   : "stop: " + motion::stopOutcome(report);
    }
    if (!text.empty()) {
        sayAbout(failed(report.event) ? Message::Level::Error : Message::Level::Info, text, report);
    }
    if (!report.moving) {
        lock_.release();
        endRequest(movement_, failed(report.event));
        local_.movingFor.clear();
        // A roof that our stop left part-way stands: a stop after it needs nothing.
        const motion::LimitReading& known = report.last.ok ? report.last : report.lastGood;
        local_.stoppedByUs = report.stopSent && !report.stopMetArrival && known.between();
        standing_ = known;
    }
}

}  // namespace talvora::service
