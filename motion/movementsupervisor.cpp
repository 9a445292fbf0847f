#include "movementsupervisor.h"

namespace talvora::motion {

MovementSupervisor::MovementSupervisor(RoofDrive& drive, const Clock& clock, Limits limits)
    : drive_(drive), clock_(clock), limits_(limits) {}

LimitReading MovementSupervisor::read() {
    const LimitReading reading = drive_.readLimits();
    report_.last = reading;
    if (reading.ok) {
        report_.lastGood = reading;
        report_.failuresInARow = 0;
    } else if (report_.failuresInARow++ == 0) {
        failingSince_ = clock_.now();
    }
    return reading;
}

Report& MovementSupervisor::finish(Event event) {
    report_.moving = false;
    report_.event = event;
    return report_;
}

void MovementSupervisor::stopIfMoving() {
    // A failed reading says nothing: the last good one decides.
    const LimitReading& known = report_.last.ok ? report_.last : report_.lastGood;
    if (known.ok && !known.atLimit()) {
        drive_.stop();
        report_.stopSent = true;
    }
}

bool MovementSupervisor::mayBeLeavingLimit() const {
    const LimitReading& known = report_.last.ok ? report_.last : report_.lastGood;
    return known.atLimit() && !seenBetween_ && !known.at(report_.direction) &&
           clock_.now() - pulsedAt_ < limits_.leaveLimitGrace;
}

Report MovementSupervisor::request(Direction direction) {
    report_ = Report{};
    report_.direction = direction;
    requestedAt_ = clock_.now();
    repulsed_ = false;
    stopping_ = false;

    const LimitReading reading = read();
    if (!reading.ok) {
        return finish(Event::ReadingFailed);
    }
    if (reading.at(direction)) {
        return finish(Event::AlreadyThere);
    }
    const StartResult started = drive_.start(direction);
    if (started == StartResult::Refused) {
        return finish(Event::Refused);
    }
    pulsedAt_ = clock_.now();
    report_.unconfirmed = started == StartResult::Unconfirmed;
    // From part-way the roof may run either way; reaching the opposite limit from there is the
    // wrong way. From the opposite limit it first has to leave it.
    seenBetween_ = !reading.atLimit();
    report_.moving = true;
    report_.event = Event::Started;
    return report_;
}

Report MovementSupervisor::poll() {
    report_.stopSent = false;
    if (!report_.moving) {
        return report_;
    }
    const LimitReading reading = read();
    const auto now = clock_.now();
    report_.elapsed = now - requestedAt_;
    report_.sincePulse = now - pulsedAt_;
    report_.event = Event::None;

    if (stopping_) {
        if (reading.between()) {
            seenBetween_ = true;
        }
        if (!mayBeLeavingLimit()) {
            stopIfMoving();
            return finish(Event::Aborted);
        }
        return report_;
    }

    if (!reading.ok) {
        if (now - failingSince_ > limits_.lostReadings) {
            return finish(Event::LostReadings);
        }
    } else if (reading.at(report_.direction)) {
        return finish(Event::Arrived);
    } else if (report_.unconfirmed && !seenBetween_ && reading.atLimit() &&
               report_.sincePulse >= limits_.leaveLimitGrace) {
        // The pulse may never have reached the relay; nothing more is sent to a roof that
        // stands.
        return finish(Event::NotStarted);
    } else if (reading.between()) {
        seenBetween_ = true;
    } else if (reading.at(opposite(report_.direction)) && seenBetween_) {
        // Arrived the wrong way: a standing roof at the other limit, which one more pulse on
        // a single-button drive sends the right way.
        if (repulsed_) {
            return finish(Event::WrongLimit);
        }
        repulsed_ = true;
        const StartResult again = drive_.start(report_.direction);
        if (again == StartResult::Refused) {
            report_.repulseRefused = true;
            return finish(Event::WrongLimit);
        }
        pulsedAt_ = now;
        report_.sincePulse = {};
        report_.unconfirmed = again == StartResult::Unconfirmed;
        seenBetween_ = false;
        report_.event = Event::WrongDirection;
        return report_;
    }
    if (report_.sincePulse >= limits_.travelTimeout) {
        stopIfMoving();
        return finish(Event::TimedOut);
    }
    return report_;
}

Report MovementSupervisor::abort() {
    report_.stopSent = false;
    if (!report_.moving) {
        report_.event = Event::NothingToAbort;
        return report_;
    }
    if (read().between()) {
        seenBetween_ = true;
    }
    // Just after the pulse the roof may still be on the limit it is leaving: it may be moving
    // or may not have started, and a pulse would be wrong for one of the two. Let the next
    // readings tell, for a moment.
    if (mayBeLeavingLimit()) {
        stopping_ = true;
        report_.event = Event::None;
        return report_;
    }
    stopIfMoving();
    return finish(Event::Aborted);
}

}  // namespace talvora::motion
