/*
 * Runs the roof from one background thread, which carries out the exchanges with the controller,
 * so callers do not wait for the network. Callers leave settings and requests under the mutex and
 * wake the thread; it works on its own copies, local_ and applied_, and publishes local_ as the
 * snapshot at the end of a pass. Messages travel back through a list that the caller empties.
 */
#include "roofworker.h"

#include "roofsentences.h"

namespace talvora::indi {

using motion::Direction;
using motion::Event;

RoofWorker::RoofWorker(std::chrono::milliseconds poll) : poll_(poll) {
    thread_ = std::thread([this] { run(); });
}

// Requests still queued are dropped, and join waits for whatever exchange is under way. The flag
// is set under the mutex so that the thread cannot miss it between testing its condition and going
// to sleep.
RoofWorker::~RoofWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// Only the latest settings are kept: two calls before the thread wakes apply just the second.
void RoofWorker::configure(const RoofSettings& settings) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_ = settings;
        settingsChanged_ = true;
    }
    wake_.notify_all();
}

void RoofWorker::request(Request request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(request);
    }
    wake_.notify_all();
}

RoofSnapshot RoofWorker::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshot_;
}

// Swapping empties the shared list under the lock, so each message is handed out once.
std::vector<Message> RoofWorker::takeMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Message> taken;
    taken.swap(messages_);
    return taken;
}

void RoofWorker::say(bool error, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({error, std::move(text)});
}

void RoofWorker::publish() {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_ = local_;
}

void RoofWorker::run() {
    auto nextRead = std::chrono::steady_clock::now();
    for (;;) {
        bool changed = false;
        bool have = false;
        Request next = Request::Abort;
        RoofSettings settings;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait ends at the next reading time or as soon as there is work. One request is
            // taken per pass; if more are queued, the next wait returns at once.
            wake_.wait_until(lock, nextRead,
                             [&] { return stop_ || !queue_.empty() || settingsChanged_; });
            if (stop_) {
                return;
            }
            if (settingsChanged_) {
                settings = settings_;
                settingsChanged_ = false;
                changed = true;
            }
            if (!queue_.empty()) {
                next = queue_.front();
                queue_.pop_front();
                have = true;
            }
        }
        // Settings go in before the request taken in the same pass, so a link asked for right
        // after configure uses the new address.
        if (changed) {
            for (int i = 0; i < 2; ++i) {
                const bool on = i == 0 ? settings.checkSafe : settings.checkMountParked;
                local_.interlocks[i] = on ? InterlockReading::NotYetRead : InterlockReading::Off;
            }
            applied_ = settings;
            controller_.setRelayPulseTime(settings.pulseSeconds);
            controller_.setCheckSafe(settings.checkSafe);
            controller_.setCheckMountParked(settings.checkMountParked);
            supervisor_.setLimits(motion::MovementSupervisor::Limits::withTravelTimeout(
                settings.travelTimeoutSeconds));
        }
        if (have) {
            handle(next);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextRead) {
            if (local_.linked) {
                if (supervisor_.moving()) {
                    record(supervisor_.poll());
                } else {
                    readIdle();
                }
            }
            // Counted from the end of the reading, not its start: with a poll of 1000 ms and a
            // reading that takes 300 ms, readings start 1300 ms apart. A slow controller thus
            // still leaves room between them.
            nextRead = std::chrono::steady_clock::now() + poll_;
        }
        publish();
    }
}

void RoofWorker::handle(Request request) {
    switch (request) {
        case Request::Link: {
            const std::string& address = applied_.address;
            const ResultCode r = controller_.Connect(address);
            // Failed attempts count too, so a watcher can tell that a request to link was answered
            // even when linked stays false.
            local_.linkAttempts++;
            local_.linked = r == rc::kOk;
            local_.firmware = local_.linked ? controller_.getLinkFirmwareVersion() : "";
            if (local_.linked) {
                say(false, "linked to the controller at " + address + ":10000, firmware " +
                               local_.firmware + ".");
                readIdle();
            } else {
                say(true, motion::linkFailureSentence(r, address));
            }
            break;
        }
        case Request::Unlink:
            // Nothing is sent: a roof on its way is left to its drive, which stops it at the
            // limit.
            {
                controller_.Disconnect();
                supervisor_.forget();
                // The count outlives the reset of the snapshot; starting again from zero would
                // make a later attempt look like one already seen.
                const unsigned attempts = local_.linkAttempts;
                local_ = RoofSnapshot{};
                local_.linkAttempts = attempts;
                break;
            }
        case Request::Open:
        case Request::Close:
            if (local_.linked) {
                startMovement(request == Request::Open ? Direction::Open : Direction::Close);
            }
            break;
        case Request::Abort:
            if (local_.linked) {
                record(supervisor_.abort());
            }
            break;
    }
}

void RoofWorker::startMovement(Direction direction) {
    // Asking again for the direction already under way is silently accepted and sends nothing;
    // only the opposite direction earns a message.
    if (supervisor_.moving()) {
        if (supervisor_.report().direction != direction) {
            // A pulse now would only stop the roof on a single-button drive.
            say(true,
                std::string("the roof is ") +
                    (supervisor_.report().direction == Direction::Open ? "opening" : "closing") +
                    "; stop it first (DOME_ABORT_MOTION), then ask again.");
        }
        return;
    }
    const motion::Report report = supervisor_.request(direction);
    if (report.event == Event::Refused) {
        const std::string why = motion::refusalReason(controller_);
        say(true, std::string("the roof was not ") +
                      (direction == Direction::Open ? "opened" : "closed") + ": " +
                      (why.empty() ? "the controller refused the pulse" : why) +
                      "; nothing was sent.");
    } else if (report.event == Event::Started) {
        // A pulse without a reply may still have reached the drive, so the movement is followed as
        // started and the message says so.
        say(false,
            std::string(direction == Direction::Open ? "opening" : "closing") + " the roof" +
                (report.unconfirmed ? " (the pulse got no reply; following it all the same)" : "") +
                ".");
    }
    record(report);
}

void RoofWorker::record(const motion::Report& report) {
    local_.limits = report.last;
    local_.moving = report.moving;
    local_.direction = report.direction;
    // These two events update the position and direction only; they neither end a movement nor
    // need a sentence here, since startMovement announces the start itself.
    if (report.event == Event::None || report.event == Event::Started) {
        return;
    }
    const std::string text = motion::movementSentence(report, applied_.travelTimeoutSeconds);
    if (!text.empty()) {
        // An abort or a start in the wrong direction is told as plain information; other events
        // that did not succeed are marked as errors.
        say(!motion::succeeded(report.event) && report.event != Event::Aborted &&
                report.event != Event::WrongDirection,
            text);
    }
    // Counted only once the report says the roof is no longer moving, so a rise in requests means
    // that lastEvent holds a final outcome. An event reported during movement leaves both alone.
    if (!report.moving) {
        local_.requests++;
        local_.lastEvent = report.event;
    }
}

void RoofWorker::readIdle() {
    local_.limits = drive_.readLimits();
    const bool enabled[2] = {applied_.checkSafe, applied_.checkMountParked};
    // Index 0 is the safe interlock and index 1 the mount-parked one, the same order as in run.
    // The lock covers only the stop test, not the exchange, so snapshot callers are not held up by
    // the network.
    for (int i = 0; i < 2; ++i) {
        {
            // Shutting down waits for no more than the exchange under way.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) {
                return;
            }
        }
        if (!enabled[i]) {
            local_.interlocks[i] = InterlockReading::Off;
            continue;
        }
        bool allows = false;
        const ResultCode r =
            i == 0 ? controller_.getSafeState(allows) : controller_.getSafeMountState(allows);
        // The result code is judged first: after a failed exchange, allows says nothing about the
        // interlock, and its initial false must not be shown as a refusal.
        local_.interlocks[i] = r != rc::kOk ? InterlockReading::Failed
                               : allows     ? InterlockReading::Allows
                                            : InterlockReading::Refuses;
    }
}

}  // namespace talvora::indi
