// Each request taken from the queue, and the two that are the link's own: the link (with the
// first reading on it) and the unlink (after which the snapshot holds the record alone). A
// movement's checks and its pulse are in movementstart.cpp; a stop in movementfollow.cpp.

#include "roofsentences.h"
#include "roofworker.h"

namespace talvora::service {

using motion::Direction;

void RoofWorker::markInterlocksUnread(RoofSnapshot& s) const {
    s.interlocks[0] = applied_.checkSafe ? InterlockReading::NotYetRead : InterlockReading::Off;
    s.interlocks[1] =
        applied_.checkMountParked ? InterlockReading::NotYetRead : InterlockReading::Off;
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
        case Request::Link:
            link(d);
            break;
        case Request::Unlink:
            unlink(d);
            break;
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

void RoofWorker::link(Decision& d) {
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
    if (!local_.linked) {
        d.outcome = Decision::Outcome::Refused;
        d.reason = Decision::Reason::LinkFailed;
        d.detail = problem;
        say(Message::Level::Error, d.detail);
        return;
    }
    local_.lastError.clear();
    say(Message::Level::Info, "linked to the controller at " + address + ":10000" +
                                  (local_.firmware.empty() ? "" : ", firmware " + local_.firmware) +
                                  ".");
    // The interlocks are read before the link counts as made: a movement asked for next is
    // decided on what they say.
    if (applied_.readOnLink) {
        readIdle();
    }
    nextRead_ = std::chrono::steady_clock::now() + applied_.poll;
    d.outcome = Decision::Outcome::Done;
}

void RoofWorker::unlink(Decision& d) {
    // Nothing is sent: a roof on its way is left to its drive, which stops it at the limit.
    // The request it answered ends here, and so does everything this link found.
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
    local_ = RoofSnapshot(static_cast<const RoofRecord&>(local_));
    // Unread until the next link reads them.
    markInterlocksUnread(local_);
    d.outcome = Decision::Outcome::Done;
}

}  // namespace talvora::service
