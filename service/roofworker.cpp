// The worker's thread: its loop (a request, the settings, a stop through the lock, a reading
// when one is due), what it says and what it publishes. What it does with each request is in
// linkrequests.cpp and movementstart.cpp; how it follows a movement in movementfollow.cpp.

#include "roofworker.h"

#include <algorithm>
#include <optional>

#include "roofsentences.h"

namespace talvora::service {

RoofWorker::RoofWorker(std::string name, std::unique_ptr<RoofLink> link)
    : name_(std::move(name)),
      link_(link != nullptr ? std::move(link) : std::make_unique<ControllerLink>()) {
    // An abort waits for no more than the exchange in flight: the readings it would wait for
    // are not made.
    link_->setInterruption([this] { return abortPending() || idleReadingWaits(); });
    // Called in this worker's own thread, from within the exchange of the pulse.
    link_->setPulseSent([this] { pulseLeft(); });
    // A stop asked through the lock ('talvora-host abort', another server's Stop) wakes the
    // thread at once; the lock's own thread has answered its client.
    lock_.onAbort([this] { queue_.wake(); });
    link_->setExchangeObserver([this](std::string_view command, std::string_view reply,
                                      ResultCode result, std::chrono::milliseconds took) {
        if (!debug_) {
            return;
        }
        std::string text = "exchange: " + std::string(command) + " -> ";
        text += result == rc::kOk ? "'" + showable(reply) + "#'"
                                  : "no reply (error " + std::to_string(result) + ")";
        say(Message::Level::Debug, text + " in " + std::to_string(took.count()) + " ms");
    });
    thread_ = std::thread([this] { run(); });
}

RoofWorker::~RoofWorker() {
    queue_.stop();
    thread_.join();
}

void RoofWorker::say(Message::Level level, std::string text) {
    Message m;
    m.level = level;
    m.text = std::move(text);
    post(std::move(m));
}

// Unlike say(), this attaches the report and sets about, which is what lets post() clear an
// earlier error after a success.
void RoofWorker::sayAbout(Message::Level level, std::string text, const motion::Report& report) {
    Message m;
    m.level = level;
    m.text = std::move(text);
    m.about = true;
    m.report = report;
    post(std::move(m));
}

void RoofWorker::post(Message m) {
    // Only this thread says anything, and only it writes local_.
    const auto now = std::chrono::system_clock::now();
    m.who = who_;
    if (m.level != Message::Level::Debug) {
        local_.lastMessage = m.text;
        local_.lastMessageAt = now;
    }
    if (m.level == Message::Level::Error) {
        local_.lastError = m.text;
        local_.lastErrorAt = now;
    } else if (m.level == Message::Level::Info && m.about && motion::succeeded(m.report.event)) {
        local_.lastError.clear();
    }
    journalMessage(m, now);
    queue_.post(std::move(m));
}

void RoofWorker::pulseLeft() {
    if (atPulse_.decisions.empty()) {
        return;
    }
    if (atPulse_.starts) {
        local_.moving = true;
        local_.direction = atPulse_.direction;
    }
    queue_.publishNow(std::move(atPulse_.decisions), atPulse_.starts ? &local_ : nullptr);
    atPulse_ = {};
}

// Held back until publish(), so that the decision is not seen before the state it led to.
void RoofWorker::decide(unsigned number, Decision decision) {
    undecided_.emplace_back(number, std::move(decision));
}

void RoofWorker::apply(const RoofSettings& settings) {
    if (settings.unfinishedSinceEpoch > 0 &&
        settings.unfinishedSinceEpoch != applied_.unfinishedSinceEpoch) {
        const auto ago = std::chrono::system_clock::now() -
                         std::chrono::system_clock::time_point(
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::duration<double>(settings.unfinishedSinceEpoch)));
        unfinishedSince_ = std::chrono::steady_clock::now() -
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(ago);
    }
    applied_ = settings;
    markInterlocksUnread(local_);
    link_->configure(settings);
    supervisor_.setLimits(
        motion::MovementSupervisor::Limits::withTravelTimeout(settings.travelTimeoutSeconds));
}

void RoofWorker::stopForTheLock() {
    // Taken before its stop, so that its own exchanges are not cut short for it.
    stopInHand_ = true;
    if (lock_.abortRequested() && supervisor_.moving()) {
        who_ = "another program, through the movement lock";
        say(Message::Level::Info, "stop asked for through the movement lock.");
        record(supervisor_.abort());
    }
}

void RoofWorker::readWhenDue() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextRead_ || abortPending() || (queue_.requestWaiting() && !supervisor_.moving())) {
        return;
    }
    if (local_.linked) {
        if (supervisor_.moving()) {
            record(supervisor_.poll());
            checkLockHolds();
        } else {
            idleReading_ = true;
            readIdle();
            idleReading_ = false;
            if (mountWaitFor_ != 0) {
                checkMountWait();
            }
        }
    }
    // A moving roof is watched closely whatever the front-end's period: the interlocks in
    // travel and the time-out are checked at each reading.
    nextRead_ = std::chrono::steady_clock::now() +
                (supervisor_.moving() ? std::min(applied_.poll, kTravelPoll) : applied_.poll);
}

void RoofWorker::checkLockHolds() {
    if (!supervisor_.moving() || !lock_.held() || lockLostSaid_ || lock_.stillHolds()) {
        return;
    }
    lockLostSaid_ = true;
    say(Message::Level::Error,
        "the roof's lock file " + lock_.lockFile() +
            " was removed or replaced while this movement held it: another program may move "
            "the roof meanwhile. Stops still go out, and the next movement takes the lock "
            "again first.");
}

void RoofWorker::run() {
    nextRead_ = std::chrono::steady_clock::now();
    for (;;) {
        // An unlinked roof is not read: its worker sleeps until it is asked something.
        std::optional<std::chrono::steady_clock::time_point> until;
        if (local_.linked || supervisor_.moving()) {
            until = nextRead_;
        }
        RequestQueue::Work work =
            queue_.wait(until, [&] { return lock_.abortWaiting() || mountNews_.load(); });
        if (work.stop) {
            return;
        }
        if (work.next && work.next->request == Request::Abort) {
            stopInHand_ = true;
        }
        if (work.settings) {
            apply(*work.settings);
        }
        if (lock_.held() && lock_.abortWaiting()) {
            stopForTheLock();
        }
        if (work.next) {
            who_ = work.next->who;
            handle(*work.next, work.coalesced);
        }
        // What follows is the movement's (or the wait's): said as its asker's.
        who_ = local_.movingFor;
        stopInHand_ = false;
        if (mountNews_.exchange(false) && mountWaitFor_ != 0 && !supervisor_.moving()) {
            checkMountWait();
        }
        if (work.next) {
            // The decision is news before the next reading, which may take a while.
            publish();
        }
        readWhenDue();
        publish();
    }
}

}  // namespace talvora::service
