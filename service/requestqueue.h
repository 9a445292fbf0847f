#pragma once

// What lies between a front-end's threads and the worker's: the requests in the order they
// came, the settings to take, the decisions, snapshots and messages the worker publishes, and
// the pipe that tells a front-end's event loop that one of them changed. All of it under one
// mutex; nothing here decides anything.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decision.h"
#include "descriptor.h"
#include "rooflink.h"
#include "roofsnapshot.h"

namespace talvora::service {

class RequestQueue {
public:
    struct Queued {
        Request request;
        unsigned number;
        std::string who;
    };
    // What the worker takes from one wait.
    struct Work {
        bool stop = false;
        std::optional<RoofSettings> settings;  // new settings to apply
        std::optional<Queued> next;
        // With an abort: the later aborts that were queued, each given its decision.
        std::vector<unsigned> coalesced;
    };
    using Decided = std::vector<std::pair<unsigned, Decision>>;

    RequestQueue();

    // --- The front-end's side -----------------------------------------------------------
    unsigned push(Request request, std::string who);
    void configure(const RoofSettings& settings);
    // Ends the worker's waits: the next one returns with `stop`.
    void stop();
    RoofSnapshot snapshot() const;
    std::uint64_t snapshotVersion() const {
        return snapshotVersion_.load(std::memory_order_acquire);
    }
    Decision decision(unsigned number) const;
    // See RoofWorker::awaitDecision: `withdraw` takes a request not yet taken out again.
    Decision awaitDecision(unsigned number, std::chrono::milliseconds bound, bool withdraw);
    std::vector<Message> takeMessages();
    int changedFd() const { return changedRead_.get(); }
    bool takeChanged();

    // --- The worker's side --------------------------------------------------------------
    // Waits for a request, new settings, the end, `wakes()` (asked under the lock) or `until`
    // (none: no bound). Aborts are coalesced into the first.
    Work wait(std::optional<std::chrono::steady_clock::time_point> until,
              const std::function<bool()>& wakes);
    // Runs `change` under the lock, then wakes the worker's wait to look at it.
    void wake(const std::function<void()>& change = {});
    bool stopping() const;
    bool requestWaiting() const { return requestWaiting_.load(); }
    bool abortQueued() const { return abortsQueued_.load() > 0; }
    // Publishes `snapshot` when it differs from the last one, and `decided` (emptied).
    void publish(const RoofSnapshot& snapshot, Decided& decided);
    // Publishes `decided` at once, and `snapshot` with them when given (the pulse left).
    void publishNow(Decided decided, const RoofSnapshot* snapshot);
    void post(Message message);
    // Runs `read` under the lock (what the worker keeps there for its own thread).
    void underLock(const std::function<void()>& read) const;

private:
    void signalChanged();

    Descriptor changedRead_{-1};
    Descriptor changedWrite_{-1};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable decided_;
    std::map<unsigned, Decision> decisions_;
    std::deque<Queued> queue_;
    unsigned nextNumber_ = 1;
    std::atomic<int> abortsQueued_{0};
    std::atomic<bool> requestWaiting_{false};
    RoofSettings settings_;
    bool settingsChanged_ = true;
    bool stop_ = false;
    // Replaced whole at each publication: a reader copies the pointer under the lock and the
    // snapshot outside it. Only the worker's thread replaces it.
    std::shared_ptr<const RoofSnapshot> snapshot_ = std::make_shared<const RoofSnapshot>();
    std::atomic<std::uint64_t> snapshotVersion_{0};
    std::vector<Message> messages_;
};

}  // namespace talvora::service
