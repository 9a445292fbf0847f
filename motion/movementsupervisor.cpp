#include "movementsupervisor.h"

#include <algorithm>

namespace talvora::motion {

MovementSupervisor::MovementSupervisor(RoofDrive& drive, const Clock& clock, Limits limits)
    : drive_(drive), clock_(clock), limits_(limits) {}

LimitReading MovementSupervisor::read() {
    const auto asked = clock_.now();
    const LimitReading reading = drive_.readLimits();
    if (reading.cancelled) {
        return reading;
    }
    if (reading.ok) {
        agreeing_ = reading.same(report_.last) && agreeing_ > 0 ? agreeing_ + 1 : 1;
        report_.lastGood = reading;
        report_.failuresInARow = 0;
        readAt_ = clock_.now();
        replyTime_ = std::max(replyTime_, readAt_ - asked);
        if (reading.between()) {
            betweenSentAt_ = asked;
        }
    } else {
        noteFailure();
    }
    report_.last = reading;
    return reading;
}

void MovementSupervisor::noteFailure() {
    agreeing_ = 0;
    if (report_.failuresInARow++ == 0) {
        failingSince_ = clock_.now();
    }
}

Report& MovementSupervisor::finish(Event event) {
    report_.moving = false;
    report_.event = event;
    stopping_ = false;
    // However it ended, nothing is on record any more: an abort later must not pulse for it.
    if (!report_.stopSent) {
        drive_.forget();
    }
    return report_;
}

bool MovementSupervisor::standsPartWay() const {
    const LimitReading& known = report_.last.ok ? report_.last : report_.lastGood;
    return limits_.wholeTravel > Clock::Duration::zero() && known.between() && seenBetween_ &&
           clock_.now() - pulsedAt_ > limits_.wholeTravel * 3 / 2;
}

bool MovementSupervisor::mayBeArriving() const {
    const LimitReading& known = report_.last.ok ? report_.last : report_.lastGood;
    if (limits_.wholeTravel <= Clock::Duration::zero() || !fromLimit_ || !known.between()) {
        return false;
    }
    // The pulse reached the roof between the start's asking and its answer; the reading that
    // a stop is decided on may be as old as a reading takes, and the stop as late again.
    const auto margin = std::max(limits_.arrivalMargin, limits_.wholeTravel / 20);
    const auto earliest = startAskedAt_ + limits_.wholeTravel;
    const auto latest = pulsedAt_ + limits_.wholeTravel;
    const auto now = clock_.now();
    return now + 2 * replyTime_ + margin >= earliest && now <= latest + margin;
}

bool MovementSupervisor::stopIfMoving() {
    // A failed reading says nothing: the last good one decides. Both limits on says nothing
    // either.
    const LimitReading& known = report_.last.ok ? report_.last : report_.lastGood;
    if (!known.between()) {
        return false;
    }
    if (standsPartWay()) {
        report_.standsPartWay = true;
        return false;
    }
    // The reading above may be a poll old: a roof that has arrived since would be started
    // again by the pulse. The limit asked for, read just before it, decides.
    if (drive_.readLimitNow(report_.direction) == true) {
        report_.last.ok = true;
        report_.last.open = report_.direction == Direction::Open;
        report_.last.closed = !report_.last.open;
        report_.lastGood = report_.last;
        return true;
    }
    report_.stopSent = drive_.stop();
    // Still on right after the pulse: the roof had reached the limit as the pulse left, and
    // the pulse started it again. It is stopped at once, on the limit or just off it.
    if (report_.stopSent && drive_.readLimitNow(report_.direction) == true) {
        report_.stopMetArrival = drive_.pulseOnce();
    }
    return false;
}

bool MovementSupervisor::mayBeLeavingLimit() const {
    const LimitReading& known = report_.last.ok ? report_.last : report_.lastGood;
    return known.atLimit() && !seenBetween_ && !known.at(report_.direction) &&
           clock_.now() - pulsedAt_ < limits_.leaveLimitGrace;
}

Report MovementSupervisor::stopWith(Event event) {
    // Just after the pulse the roof may still be on the limit it is leaving: it may be moving
    // or may not have started, and a pulse would be wrong for one of the two. Let the next
    // readings tell, for a moment.
    if (stopMustWait()) {
        stopping_ = true;
        stopEvent_ = event;
        report_.stopWaitsForArrival = mayBeArriving();
        report_.event = Event::None;
        return report_;
    }
    return finish(stopIfMoving() ? Event::Arrived : event);
}

Report MovementSupervisor::request(Direction direction) {
    report_ = Report{};
    report_.direction = direction;
    requestedAt_ = clock_.now();
    repulsed_ = false;
    stopping_ = false;
    agreeing_ = 0;
    replyTime_ = {};
    betweenSentAt_ = {};

    const LimitReading reading = read();
    if (reading.cancelled) {
        return finish(Event::Cancelled);
    }
    if (!reading.ok) {
        return finish(Event::ReadingFailed);
    }
    if (reading.both()) {
        return finish(Event::BothLimits);
    }
    if (reading.at(direction)) {
        return finish(Event::AlreadyThere);
    }
    startAskedAt_ = clock_.now();
    const Start started = drive_.start(direction);
    if (started == StartResult::Refused) {
        report_.refusal = started.refusal;
        return finish(Event::Refused);
    }
    if (started == StartResult::Cancelled) {
        return finish(Event::Cancelled);
    }
    pulsedAt_ = clock_.now();
    report_.unconfirmed = started == StartResult::Unconfirmed;
    if (report_.unconfirmed) {
        agreeing_ = 0;
    }
    // From part-way the roof may run either way; reaching the opposite limit from there is the
    // wrong way. From the opposite limit it first has to leave it, and coming back there is
    // someone else's doing.
    seenBetween_ = !reading.atLimit();
    fromLimit_ = reading.atLimit();
    report_.moving = true;
    report_.event = Event::Started;
    return report_;
}

Report MovementSupervisor::poll() {
    report_.stopSent = false;
    report_.stopMetArrival = false;
    report_.standsPartWay = false;
    report_.stopWaitsForArrival = false;
    if (!report_.moving) {
        return report_;
    }
    LimitReading reading = read();
    if (reading.cancelled) {
        report_.event = Event::None;
        return report_;
    }
    const auto now = clock_.now();
    report_.elapsed = now - requestedAt_;
    report_.sincePulse = now - pulsedAt_;
    report_.event = Event::None;

    if (reading.between()) {
        seenBetween_ = true;
    }
    if (stopping_) {
        if (reading.both()) {
            return finish(Event::BothLimits);
        }
        if (reading.at(report_.direction)) {
            return arrived();
        }
        if (!stopMustWait()) {
            return finish(stopIfMoving() ? Event::Arrived : stopEvent_);
        }
        return report_;
    }

    if (reading.ok && !reading.both() && !reading.at(report_.direction)) {
        // Rule 7. A failed interlock reading counts as a failed reading: it refuses no more
        // than a lost limit reading does, and the same bound applies.
        const InterlockCheck check = drive_.checkInterlocks();
        if (check.cancelled) {
            return report_;
        }
        report_.interlocks = check;
        Interlock which = Interlock::SafeToMove;
        if (check.refuses(which)) {
            report_.stoppedBy = which;
            return stopWith(Event::InterlockStop);
        }
        if (check.failed()) {
            noteFailure();
            reading.ok = false;
        }
    }

    if (!reading.ok) {
        if (now - failingSince_ > limits_.lostReadings) {
            return finish(Event::LostReadings);
        }
    } else if (reading.both()) {
        return finish(Event::BothLimits);
    } else if (reading.at(report_.direction)) {
        return arrived();
    } else if (report_.unconfirmed && !seenBetween_ && reading.atLimit() &&
               report_.sincePulse >= limits_.leaveLimitGrace) {
        // The pulse may never have reached the relay; nothing more is sent to a roof that
        // stands.
        return finish(Event::NotStarted);
    } else if (reading.at(opposite(report_.direction)) && seenBetween_ && fromLimit_ &&
               agreeing_ >= 2) {
        // Rule 5: it left that limit and came back, which no pulse of ours did.
        return finish(Event::Turned);
    } else if (standsPartWay()) {
        return finish(Event::Stood);
    } else if (reading.at(opposite(report_.direction)) && seenBetween_ && agreeing_ >= 2) {
        // Arrived the wrong way: a standing roof at the other limit, which one more pulse on
        // a single-button drive sends the right way. Two readings must agree first: one
        // answer that was meant for another command would otherwise pulse a moving roof.
        if (repulsed_) {
            return finish(Event::WrongLimit);
        }
        repulsed_ = true;
        startAskedAt_ = now;
        const Start again = drive_.start(report_.direction);
        if (again == StartResult::Refused || again == StartResult::Cancelled) {
            report_.repulseRefused = again == StartResult::Refused;
            return finish(Event::WrongLimit);
        }
        pulsedAt_ = now;
        report_.sincePulse = {};
        report_.unconfirmed = again == StartResult::Unconfirmed;
        seenBetween_ = false;
        fromLimit_ = true;
        agreeing_ = 0;
        report_.event = Event::WrongDirection;
        return report_;
    }
    if (report_.sincePulse >= limits_.travelTimeout) {
        return finish(Event::TimedOut);
    }
    return report_;
}

Report& MovementSupervisor::arrived() {
    // From the other limit, a whole travel: it began after the start was asked for at the
    // earliest and before its answer at the latest, and ended after the last reading between
    // the limits was asked for and before this one was answered.
    if (fromLimit_ && seenBetween_ && betweenSentAt_ > pulsedAt_) {
        report_.travelled = ((betweenSentAt_ - pulsedAt_) + (readAt_ - startAskedAt_)) / 2;
    }
    return finish(Event::Arrived);
}

Report MovementSupervisor::abort() {
    report_.stopSent = false;
    report_.stopMetArrival = false;
    report_.standsPartWay = false;
    report_.stopWaitsForArrival = false;
    if (!report_.moving) {
        report_.event = Event::NothingToAbort;
        return report_;
    }
    if (stopping_) {
        // Already waiting for the readings; an abort now is the user's word for it.
        stopEvent_ = Event::Aborted;
        report_.event = Event::None;
        return report_;
    }
    if (clock_.now() - readAt_ > limits_.freshReading) {
        if (read().between()) {
            seenBetween_ = true;
        }
    }
    return stopWith(Event::Aborted);
}

}  // namespace talvora::motion
