// What the worker makes of a reading of a roof that it does not move: whether it still stands
// where our stop left it, whether it may still be moving after a new link, and when readings
// are lost and found again. The decisions are in linkrequests.cpp and movementstart.cpp.

#include <algorithm>
#include <cmath>

#include "roofsentences.h"
#include "roofworker.h"

namespace talvora::service {

double RoofWorker::learnedTravelSeconds() const {
    return local_.wholeTravelSeconds > 0 ? local_.wholeTravelSeconds
                                         : applied_.learnedTravelSeconds;
}

double RoofWorker::wholeTravelSeconds() const {
    const double learned = learnedTravelSeconds();
    return learned > 0 ? learned : applied_.travelTimeoutSeconds;
}

void RoofWorker::saySeenAfterStop(const motion::LimitReading& limits,
                                  std::chrono::steady_clock::time_point now) {
    if (!stopPulse_ || limits.between()) {
        return;
    }
    const StopPulse stop = *stopPulse_;
    stopPulse_.reset();
    const auto within = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(wholeTravelSeconds() * 3 / 2));
    if (!limits.at(motion::opposite(stop.direction)) || now - stop.at > within) {
        return;
    }
    const bool wasOpening = stop.direction == motion::Direction::Open;
    const long seconds = std::lround(std::chrono::duration<double>(now - stop.at).count());
    say(Message::Level::Error,
        std::string("the roof reached its ") + (wasOpening ? "closed" : "open") + " limit " +
            std::to_string(seconds) + " s after the stop pulse that ended its " +
            (wasOpening ? "opening" : "closing") +
            ": that pulse may have met the roof as it arrived and started it again (or its own "
            "button moved it since). Nothing more was sent; look at the roof.");
}

void RoofWorker::noteStanding(const motion::LimitReading& limits) {
    if (!limits.ok) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool first = !local_.limitsRead;
    if (local_.closeGivenUp && !limits.same(givenUpOn_)) {
        local_.closeGivenUp = false;  // a real change of the roof
    }
    if (!limits.same(standing_)) {
        // Any change is news of the roof: what stood on the old reading goes.
        saySeenAfterStop(limits, now);
        if (local_.mayBeMoving && !limits.between()) {
            say(Message::Level::Info, std::string("the roof reached its ") +
                                          (limits.open ? "open" : "closed") + " limit.");
        }
        local_.stoppedByUs = false;
        local_.mayBeMoving = false;
        standing_ = limits;
    }
    if (!limits.between()) {
        unfinishedSince_.reset();  // whatever moved it has ended
    }
    if (first && limits.between()) {
        const auto whole = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(wholeTravelSeconds()));
        if (unfinishedSince_ && now < *unfinishedSince_ + whole) {
            // A movement that ended with a link or a program, not with a reading, may go on.
            local_.mayBeMoving = true;
            local_.knownBy = *unfinishedSince_ + whole;
        }
        // Found so, after a restart say, it may still be on its way.
        say(Message::Level::Info,
            std::string("the roof reads between its limits; it may be moving.") +
                (local_.mayBeMoving
                     ? " It was moving when the last link ended, so nothing is pulsed until it "
                       "reaches a limit or has stood for a whole travel."
                     : ""));
    } else if (local_.mayBeMoving && now >= local_.knownBy) {
        local_.mayBeMoving = false;
        unfinishedSince_.reset();
        say(Message::Level::Info,
            "the roof has stood between its limits for a whole travel: it stands part-way.");
    }
}

void RoofWorker::noteReading(const motion::LimitReading& limits) {
    // Readings lost for a while, and found again, are said once each, not at every poll.
    const auto now = std::chrono::steady_clock::now();
    if (limits.ok || !local_.limitsRead) {
        goodReadingAt_ = now;
    }
    if (!local_.readingsLost && !limits.ok && now - goodReadingAt_ >= kReadingsLost) {
        local_.readingsLost = true;
        say(Message::Level::Error, "no valid reading of the roof's limits from the controller at " +
                                       applied_.address +
                                       ":10000: the roof's state is not known until it answers.");
    } else if (local_.readingsLost && limits.ok) {
        local_.readingsLost = false;
        local_.lastError.clear();
        say(Message::Level::Info, "the controller answers again.");
    }
    local_.limitsRead = true;
}

void RoofWorker::readIdle() {
    const motion::LimitReading limits = link_->drive().readLimits();
    if (limits.cancelled) {
        return;
    }
    noteStanding(limits);
    noteReading(limits);
    local_.limits = limits;
    // Shutting down waits for no more than the exchange under way.
    if (queue_.stopping()) {
        return;
    }
    const motion::InterlockCheck check = link_->drive().checkInterlocks();
    if (check.cancelled) {
        return;
    }
    for (int i = 0; i < 2; ++i) {
        local_.interlocks[i] = check.readings[i];
    }
    if (limits.ok) {
        readAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
    }
}

std::chrono::steady_clock::time_point RoofWorker::lastReading() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(readAt_.load()));
}

}  // namespace talvora::service
