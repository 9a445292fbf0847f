/*
 * Hands requests from a front-end's threads to the worker and carries its decisions, snapshots and
 * messages back. A pushed request gets a number, waits in the queue until wait() takes it, and its
 * decision is filed under that number for decision() or awaitDecision(). Two condition variables
 * keep the directions apart: wake_ for the worker, decided_ for those awaiting a decision. The
 * pipe carries no data, just the hint that something changed, for an event loop that cannot wait
 * on a condition variable.
 */
#include "requestqueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace talvora::service {

namespace {

// How many decisions are kept for front-ends to read.
constexpr std::size_t kDecisionsKept = 256;

}  // namespace

// Both ends are non-blocking: takeChanged() reads until the pipe is empty, and a full pipe must
// not hold up the worker.
RequestQueue::RequestQueue() {
    int changed[2] = {-1, -1};
    if (::pipe2(changed, O_CLOEXEC | O_NONBLOCK) == 0) {
        changedRead_ = Descriptor(changed[0]);
        changedWrite_ = Descriptor(changed[1]);
    }
}

unsigned RequestQueue::push(Request request, std::string who) {
    unsigned number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Numbered under the same lock as the push, so numbers rise in queue order.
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

void RequestQueue::configure(const RoofSettings& settings) {
    wake([&] {
        settings_ = settings;
        settingsChanged_ = true;
    });
}

void RequestQueue::stop() {
    wake([&] { stop_ = true; });
}

// The change is made under the mutex so that it cannot fall between the wait's test and its sleep,
// where the notification would be lost. The mutex is not recursive: `change` must not call a
// method that locks it.
void RequestQueue::wake(const std::function<void()>& change) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (change) {
            change();
        }
    }
    wake_.notify_all();
}

bool RequestQueue::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

void RequestQueue::underLock(const std::function<void()>& read) const {
    std::lock_guard<std::mutex> lock(mutex_);
    read();
}

RequestQueue::Work RequestQueue::wait(std::optional<std::chrono::steady_clock::time_point> until,
                                      const std::function<bool()>& wakes) {
    Work work;
    std::unique_lock<std::mutex> lock(mutex_);
    // settingsChanged_ starts out true, so the first wait returns at once.
    const auto woken = [&] { return stop_ || !queue_.empty() || settingsChanged_ || wakes(); };
    if (until) {
        wake_.wait_until(lock, *until, woken);
    } else {
        wake_.wait(lock, woken);
    }
    // stop_ is never cleared: requests still queued stay there, and later waits return the same
    // way.
    if (stop_) {
        work.stop = true;
        return work;
    }
    // Settings configured several times between two waits arrive once, as the last given, and may
    // come along with a request.
    if (settingsChanged_) {
        work.settings = settings_;
        settingsChanged_ = false;
    }
    if (!queue_.empty()) {
        work.next = queue_.front();
        queue_.pop_front();
        // With abort 4, open 5 and abort 6 queued, 4 is taken, 6 is coalesced and 5 stays for the
        // next wait.
        if (work.next->request == Request::Abort) {
            // One stop is enough: later aborts in the queue are the same wish, and each gets
            // this one's decision.
            for (auto q = queue_.begin(); q != queue_.end();) {
                if (q->request == Request::Abort) {
                    work.coalesced.push_back(q->number);
                    q = queue_.erase(q);
                } else {
                    ++q;
                }
            }
            abortsQueued_ = 0;
        }
        requestWaiting_ = !queue_.empty();
    }
    return work;
}

RoofSnapshot RequestQueue::snapshot() const {
    std::shared_ptr<const RoofSnapshot> now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now = snapshot_;
    }
    return *now;
}

// An empty decision means not decided yet, or decided so long ago that it was dropped.
Decision RequestQueue::decision(unsigned number) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = decisions_.find(number);
    return found != decisions_.end() ? found->second : Decision{};
}

Decision RequestQueue::awaitDecision(unsigned number, std::chrono::milliseconds bound,
                                     bool withdraw) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto known = [&] { return decisions_.count(number) > 0; };
    if (decided_.wait_for(lock, bound, known)) {
        return decisions_[number];
    }
    if (!withdraw) {
        return {};
    }
    const auto queued = std::find_if(queue_.begin(), queue_.end(),
                                     [&](const Queued& q) { return q.number == number; });
    // No longer queued: the worker has it, so it cannot be withdrawn and its decision is still to
    // come.
    if (queued == queue_.end()) {
        return {};
    }
    if (queued->request == Request::Abort) {
        --abortsQueued_;
    }
    queue_.erase(queued);
    requestWaiting_ = !queue_.empty();
    Decision withdrawn;
    withdrawn.reason = Decision::Reason::Withdrawn;
    return withdrawn;
}

std::vector<Message> RequestQueue::takeMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Message> taken;
    taken.swap(messages_);
    return taken;
}

// Drain before looking at what changed: a change made after the drain then leaves a byte for the
// next round.
bool RequestQueue::takeChanged() {
    bool was = false;
    char drained[64];
    while (::read(changedRead_.get(), drained, sizeof drained) > 0) {
        was = true;
    }
    return was;
}

void RequestQueue::signalChanged() {
    // A full pipe is already readable: the byte that did not fit is not missed.
    const char byte = 1;
    (void)!::write(changedWrite_.get(), &byte, 1);
}

void RequestQueue::post(Message message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(message));
    }
    signalChanged();
}

void RequestQueue::publish(const RoofSnapshot& snapshot, Decided& decided) {
    // Made outside the lock, which readers take for each request: only the worker's thread
    // writes snapshot_, so it reads it without the lock.
    std::shared_ptr<const RoofSnapshot> fresh;
    if (!(*snapshot_ == snapshot)) {
        fresh = std::make_shared<const RoofSnapshot>(snapshot);
    }
    const bool anyDecided = !decided.empty();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [number, d] : decided) {
            decisions_[number] = std::move(d);
        }
        decided.clear();
        // The map is ordered by number, so the lowest go first: with 1 to 257 on file, 1 is
        // dropped.
        while (decisions_.size() > kDecisionsKept) {
            decisions_.erase(decisions_.begin());
        }
        if (fresh == nullptr && !anyDecided) {
            return;
        }
        if (fresh != nullptr) {
            snapshot_ = std::move(fresh);
            snapshotVersion_.fetch_add(1, std::memory_order_release);
        }
    }
    if (anyDecided) {
        decided_.notify_all();
    }
    signalChanged();
}

// Unlike publish(), this neither compares the snapshot with the last nor trims old decisions; the
// next publish() trims them.
void RequestQueue::publishNow(Decided decided, const RoofSnapshot* snapshot) {
    std::shared_ptr<const RoofSnapshot> fresh;
    if (snapshot != nullptr) {
        fresh = std::make_shared<const RoofSnapshot>(*snapshot);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [number, d] : decided) {
            decisions_[number] = std::move(d);
        }
        if (fresh != nullptr) {
            snapshot_ = std::move(fresh);
            snapshotVersion_.fetch_add(1, std::memory_order_release);
        }
    }
    decided_.notify_all();
    signalChanged();
}

}  // namespace talvora::service
