#include "roofworker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "roofsentences.h"

namespace talvora::service {

using motion::Direction;
using motion::Event;

namespace {

// How many decisions are kept for front-ends to read.
constexpr std::size_t kDecisionsKept = 256;

bool sameLimits(const motion::LimitReading& a, const motion::LimitReading& b) {
    return a.ok == b.ok && a.open == b.open && a.closed == b.closed && a.cancelled == b.cancelled;
}

bool sameSnapshot(const RoofSnapshot& a, const RoofSnapshot& b) {
    return a.linked == b.linked && a.linkAttempts == b.linkAttempts && a.firmware == b.firmware &&
           sameLimits(a.limits, b.limits) && a.limitsRead == b.limitsRead &&
           a.readingsLost == b.readingsLost && a.interlocks[0] == b.interlocks[0] &&
           a.interlocks[1] == b.interlocks[1] && a.moving == b.moving &&
           a.direction == b.direction && a.finished == b.finished && a.lastFailed == b.lastFailed &&
           a.handled == b.handled && a.lastMessage == b.lastMessage && a.lastError == b.lastError &&
           a.lastMessageAt == b.lastMessageAt && a.lastErrorAt == b.lastErrorAt &&
           a.movingSince == b.movingSince && a.directionKnown == b.directionKnown &&
           a.wholeTravels == b.wholeTravels && a.knownSince == b.knownSince &&
           a.stoppedByUs == b.stoppedByUs && a.mayBeMoving == b.mayBeMoving &&
           a.knownBy == b.knownBy && a.waitingForMount == b.waitingForMount &&
           a.mountWaitUntil == b.mountWaitUntil && a.closeGivenUp == b.closeGivenUp &&
           a.movingFor == b.movingFor;
}

}  // namespace

RoofWorker::RoofWorker(std::string name, std::unique_ptr<RoofLink> link)
    : name_(std::move(name)),
      link_(link != nullptr ? std::move(link) : std::make_unique<ControllerLink>()) {
    int changed[2] = {-1, -1};
    if (::pipe2(changed, O_CLOEXEC | O_NONBLOCK) == 0) {
        changedRead_ = Descriptor(changed[0]);
        changedWrite_ = Descriptor(changed[1]);
    }
    // An abort waits for no more than the exchange in flight: the readings it would wait for
    // are not made.
    link_->setInterruption([this] { return abortPending() || idleReadingWaits(); });
    // Called in this worker's own thread, from within the exchange of the pulse.
    link_->setPulseSent([this] { pulseLeft(); });
    // A stop asked through the lock ('talvora-host abort', another server's Stop) wakes the
    // thread at once; the lock's own thread has answered its client.
    lock_.onAbort([this] {
        { std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_all();
    });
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void RoofWorker::configure(const RoofSettings& settings) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_ = settings;
        settingsChanged_ = true;
    }
    wake_.notify_all();
}

unsigned RoofWorker::request(Request request, std::string who) {
    unsigned number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        number = nextNumber_++;
        queue_.push_back({request, number, std::move(who)});
        requestWaiting_ = true;
        if (request == Request::Abort) {
            ++abortsQueued_;
        }
    }
    wake_.notify_all();
    return number;
}

RoofSnapshot RoofWorker::snapshot() const {
    std::shared_ptr<const RoofSnapshot> now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now = snapshot_;
    }
    return *now;
}

std::vector<Message> RoofWorker::takeMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Message> taken;
    taken.swap(messages_);
    return taken;
}

bool RoofWorker::takeChanged() {
    bool was = false;
    char drained[64];
    while (::read(changedRead_.get(), drained, sizeof drained) > 0) {
        was = true;
    }
    return was;
}

void RoofWorker::signalChanged() {
    // A full pipe is already readable: the byte that did not fit is not missed.
    const char byte = 1;
    (void)!::write(changedWrite_.get(), &byte, 1);
}

void RoofWorker::say(Message::Level level, std::string text) {
    Message m;
    m.level = level;
    m.text = std::move(text);
    post(std::move(m));
}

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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(m));
    }
    signalChanged();
}

void RoofWorker::publish() {
    bool decided = false;
    // Made outside the lock, which readers take for each request: only this thread writes
    // snapshot_, so it reads it without the lock.
    std::shared_ptr<const RoofSnapshot> fresh;
    if (!sameSnapshot(*snapshot_, local_)) {
        fresh = std::make_shared<const RoofSnapshot>(local_);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [number, d] : undecided_) {
            decisions_[number] = std::move(d);
            decided = true;
        }
        undecided_.clear();
        while (decisions_.size() > kDecisionsKept) {
            decisions_.erase(decisions_.begin());
        }
        if (fresh == nullptr && !decided) {
            return;
        }
        if (fresh != nullptr) {
            snapshot_ = std::move(fresh);
            snapshotVersion_.fetch_add(1, std::memory_order_release);
        }
    }
    if (decided) {
        decided_.notify_all();
    }
    signalChanged();
}

void RoofWorker::pulseLeft() {
    if (atPulse_.decisions.empty()) {
        return;
    }
    std::shared_ptr<const RoofSnapshot> fresh;
    if (atPulse_.starts) {
        local_.moving = true;
        local_.direction = atPulse_.direction;
        fresh = std::make_shared<const RoofSnapshot>(local_);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [number, d] : atPulse_.decisions) {
            decisions_[number] = std::move(d);
        }
        if (fresh != nullptr) {
            snapshot_ = std::move(fresh);
            snapshotVersion_.fetch_add(1, std::memory_order_release);
        }
    }
    atPulse_ = {};
    decided_.notify_all();
    signalChanged();
}

void RoofWorker::decide(unsigned number, Decision decision) {
    undecided_.emplace_back(number, std::move(decision));
}

Decision RoofWorker::decision(unsigned number) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = decisions_.find(number);
    return found != decisions_.end() ? found->second : Decision{};
}

Decision RoofWorker::awaitDecision(unsigned number, std::chrono::milliseconds bound,
                                   WhenLate late) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto known = [&] { return decisions_.count(number) > 0; };
    if (!decided_.wait_for(lock, bound, known)) {
        if (late == Keep) {
            return {};
        }
        const auto queued = std::find_if(queue_.begin(), queue_.end(),
                                         [&](const Queued& q) { return q.number == number; });
        if (queued != queue_.end()) {
            if (queued->request == Request::Abort) {
                --abortsQueued_;
            }
            queue_.erase(queued);
            requestWaiting_ = !queue_.empty();
            Decision withdrawn;
            withdrawn.reason = Decision::Reason::Withdrawn;
            return withdrawn;
        }
        return {};
    }
    return decisions_[number];
}

void RoofWorker::run() {
    nextRead_ = std::chrono::steady_clock::now();
    for (;;) {
        bool changed = false;
        std::optional<Queued> next;
        std::vector<unsigned> coalesced;
        RoofSettings settings;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto woken = [&] {
                return stop_ || !queue_.empty() || settingsChanged_ || lock_.abortWaiting() ||
                       mountNews_.load();
            };
            // An unlinked roof is not read: its worker sleeps until it is asked something.
            if (local_.linked || supervisor_.moving()) {
                wake_.wait_until(lock, nextRead_, woken);
            } else {
                wake_.wait(lock, woken);
            }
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
                if (next->request == Request::Abort) {
                    // One stop is enough: later aborts in the queue are the same wish, and
                    // each gets this one's decision.
                    for (auto q = queue_.begin(); q != queue_.end();) {
                        if (q->request == Request::Abort) {
                            coalesced.push_back(q->number);
                            q = queue_.erase(q);
                        } else {
                            ++q;
                        }
                    }
                    abortsQueued_ = 0;
                    stopInHand_ = true;
                }
                requestWaiting_ = !queue_.empty();
            }
        }
        if (changed) {
            if (settings.unfinishedSinceEpoch > 0 &&
                settings.unfinishedSinceEpoch != applied_.unfinishedSinceEpoch) {
                const auto ago =
                    std::chrono::system_clock::now() -
                    std::chrono::system_clock::time_point(
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::duration<double>(settings.unfinishedSinceEpoch)));
                unfinishedSince_ =
                    std::chrono::steady_clock::now() -
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(ago);
            }
            applied_ = settings;
            markInterlocksUnread(local_);
            link_->configure(settings);
            supervisor_.setLimits(motion::MovementSupervisor::Limits::withTravelTimeout(
                settings.travelTimeoutSeconds));
        }
        if (lock_.held() && lock_.abortWaiting()) {
            // Taken before its stop, so that its own exchanges are not cut short for it.
            stopInHand_ = true;
            if (lock_.abortRequested() && supervisor_.moving()) {
                who_ = "another program, through the movement lock";
                say(Message::Level::Info, "stop asked for through the movement lock.");
                record(supervisor_.abort());
            }
        }
        if (next) {
            who_ = next->who;
            handle(*next, coalesced);
        }
        // What follows is the movement's (or the wait's): said as its asker's.
        who_ = local_.movingFor;
        stopInHand_ = false;
        if (mountNews_.exchange(false) && mountWaitFor_ != 0 && !supervisor_.moving()) {
            checkMountWait();
        }
        if (next) {
            // The decision is news before the next reading, which may take a while.
            publish();
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextRead_ && !abortPending() &&
            !(requestWaiting_.load() && !supervisor_.moving())) {
            if (local_.linked) {
                if (supervisor_.moving()) {
                    record(supervisor_.poll());
                } else {
                    idleReading_ = true;
                    readIdle();
                    idleReading_ = false;
                    if (mountWaitFor_ != 0) {
                        checkMountWait();
                    }
                }
            }
            // A moving roof is watched closely whatever the front-end's period: the interlocks
            // in travel and the time-out are checked at each reading.
            nextRead_ =
                std::chrono::steady_clock::now() +
                (supervisor_.moving() ? std::min(applied_.poll, kTravelPoll) : applied_.poll);
        }
        publish();
    }
}
}  // namespace talvora::service
