// A close that waits for the mount to park: begun when the mount refuses it, started once the
// mount is parked, refused when the wait is over, called off by a stop or by its asker. The
// front-end's word on the mount comes in here too. The rest of the worker's decisions are in
// linkrequests.cpp and movementstart.cpp.

#include <cmath>

#include "roofsentences.h"
#include "roofworker.h"

namespace talvora::service {

using motion::Direction;

void RoofWorker::setMountLocked(bool locked) {
    if (mountLocked_.exchange(locked) != locked) {
        queue_.wake([&] { mountNews_ = true; });
    }
}

void RoofWorker::callOffMountWait(unsigned number, std::string why) {
    queue_.wake([&] {
        callOffWhy_ = std::move(why);
        callOff_ = number;
        mountNews_ = true;
    });
}

bool RoofWorker::mountRefuses() const {
    return mountLocked_ ||
           (applied_.checkMountParked && local_.interlocks[1] == InterlockReading::Refuses);
}

void RoofWorker::beginMountWait(unsigned number, Decision& d) {
    const auto now = std::chrono::steady_clock::now();
    const bool again = retryUntil_.has_value();
    local_.mountWaitUntil =
        again ? *retryUntil_
              : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(applied_.mountParkWaitSeconds));
    mountWaitFor_ = number;
    local_.waitingForMount = true;
    local_.movingFor = who_;
    d.outcome = Decision::Outcome::Done;
    d.waitingForMount = true;
    d.waitSeconds = static_cast<long>(
        std::ceil(std::chrono::duration<double>(local_.mountWaitUntil - now).count()));
    if (!again) {
        say(Message::Level::Info, decisionSentence(d));
    }
    // The mount is looked at closely while a close waits for it.
    nextRead_ = std::min(nextRead_, now + kTravelPoll);
}

void RoofWorker::endMountWait(const std::string& why, bool failed) {
    const unsigned number = mountWaitFor_;
    mountWaitFor_ = 0;
    local_.waitingForMount = false;
    say(failed ? Message::Level::Error : Message::Level::Info, why);
    endRequest(number, failed);
    local_.movingFor.clear();
}

void RoofWorker::checkMountWait() {
    const auto now = std::chrono::steady_clock::now();
    // The mount first, then the call-off: one that came before the mount was let go is seen.
    const bool refuses = mountRefuses();
    if (const unsigned off = callOff_.exchange(0); off != 0 && off == mountWaitFor_) {
        std::string why;
        queue_.underLock([&] { why = callOffWhy_; });
        endMountWait(why, false);
        return;
    }
    if (!refuses) {
        // Decided afresh: the start reads the limits and the interlocks again.
        const unsigned number = mountWaitFor_;
        retryUntil_ = local_.mountWaitUntil;
        mountWaitFor_ = 0;
        local_.waitingForMount = false;
        say(Message::Level::Info, "the mount is parked: closing the roof.");
        Decision d;
        d.request = Request::Close;
        d.direction = Direction::Close;
        startMovement(number, d);
        retryUntil_.reset();
        if (!supervisor_.moving()) {
            local_.movingFor.clear();
        }
        decide(number, std::move(d));
        return;
    }
    if (now >= local_.mountWaitUntil) {
        Decision d;
        d.request = Request::Close;
        d.direction = Direction::Close;
        d.outcome = Decision::Outcome::Refused;
        d.reason = Decision::Reason::MountNotParked;
        d.waitSeconds = static_cast<long>(std::lround(applied_.mountParkWaitSeconds));
        const unsigned number = mountWaitFor_;
        endMountWait(decisionSentence(d));
        local_.closeGivenUp = true;
        givenUpOn_ = local_.limits;
        decide(number, std::move(d));
        return;
    }
    nextRead_ = std::min(nextRead_, now + kTravelPoll);
}

}  // namespace talvora::service
