// A movement under way: each report of the supervisor taken into the snapshot and said, a
// stop asked for (of ours, or of another program's through the lock), and the request's end.
// How a movement starts is in movementstart.cpp.

#include <algorithm>

#include "roofsentences.h"
#include "roofworker.h"

namespace talvora::service {

using motion::Event;

namespace {

bool failed(Event e) {
    return !motion::succeeded(e) && e != Event::Aborted && e != Event::None &&
           e != Event::NothingToAbort && e != Event::Started && e != Event::WrongDirection;
}

}  // namespace

void RoofWorker::endRequest(unsigned number, bool failedRequest) {
    // A movement may end after a later request was refused: the latest request's word counts.
    if (number >= local_.finished) {
        local_.finished = number;
        local_.lastFailed = failedRequest;
    }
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
    if (report.event == Event::Arrived && report.travelled > Clock::Duration::zero()) {
        ++local_.wholeTravels;
        local_.wholeTravelSeconds = std::chrono::duration<double>(report.travelled).count();
    }
    if (report.stopWaitsForArrival) {
        sayAbout(Message::Level::Info,
                 std::string("stop: the roof is due at its ") +
                     (report.direction == motion::Direction::Open ? "open" : "closed") +
                     " limit now, where a stop pulse could meet it and start it again: it is let "
                     "arrive, and stopped if it has not arrived a moment after.",
                 report);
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
        stopPulse_.reset();
        if (report.stopSent) {
            stopPulse_ = StopPulse{std::chrono::steady_clock::now(), report.direction};
        }
    }
}

}  // namespace talvora::service
