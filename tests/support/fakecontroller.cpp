/*
 * Plays the controller on a background thread that receives a command, records it, picks a reply
 * and sends its datagrams one by one. The test's thread changes the script and reads the counters
 * meanwhile, so that shared state is guarded by one mutex. A single condition variable announces
 * both arrivals and sends, and the two wait functions tell them apart by their own predicates.
 */
#include "fakecontroller.h"

#include <atomic>

#include "loopbackblock.h"

namespace talvora::testing {

FakeController::FakeController(std::string address, std::string strangerAddress)
    : address_(std::move(address)),
      endpoint_(address_, 10000),
      stranger_(strangerAddress, 0),
      otherPort_(address_, 0) {
    // These go through script() while defaults_ is still empty, so they queue normally; only
    // afterwards are their keys marked as defaults that a test may displace.
    script("!seletek version#", text("!seletek version:2.3#"));
    script("!relio sndgrd 0 0#", text("!relio sndgrd 0 0:0#"));
    script("!relio sndgrd 0 1#", text("!relio sndgrd 0 1:1#"));
    script("!relio sndgrd 0 2#", text("!relio sndgrd 0 2:0#"));
    script("!relio sndgrd 0 7#", text("!relio sndgrd 0 7:0#"));
    script("!relio rlpulse 0 0 *", text("!relio rlpulse 0 0:0#"));
    for (const auto& entry : script_) {
        defaults_.insert(entry.first);
    }
    // Started last, when the sockets and the script are ready, because the thread uses them at
    // once.
    thread_ = std::thread([this] { serve(); });
}

FakeController::~FakeController() {
    {
        // The lock must be released before the join: serve() takes the same mutex to see stop_,
        // and would otherwise never finish.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    thread_.join();
}

void FakeController::script(const std::string& command, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& queue = script_[command];
    // A default reply gives way to the first one a test scripts.
    if (defaults_.erase(command) > 0) {
        // Happens once for each default, as erase has just removed the mark; a second script()
        // call for the same command appends.
        queue.clear();
    }
    queue.push_back(std::move(reply));
}

void FakeController::always(const std::string& command, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without the mark, a later script() call queues behind this reply and does not replace it.
    defaults_.erase(command);
    script_[command] = {std::move(reply)};
}

std::vector<std::string> FakeController::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void FakeController::clearCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
}

std::size_t FakeController::count(const std::string& command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : commands_) {
        n += c == command ? 1 : 0;
    }
    return n;
}

bool FakeController::waitForCommands(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before any waiting, so commands that have already arrived count.
    // The result is false if the bound runs out first.
    return arrived_.wait_for(lock, bound, [&] { return commands_.size() >= n; });
}

std::size_t FakeController::overlaps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return overlaps_;
}

void FakeController::send(const Datagram& datagram, const sockaddr_in& to) {
    auto& via = datagram.fromStranger ? stranger_ : datagram.fromOtherPort ? otherPort_ : endpoint_;
    via.sendTo(datagram.bytes, to);
    {
        // Counted only after the datagram has gone out, so a wait that sees the count knows the
        // send was made.
        std::lock_guard<std::mutex> lock(mutex_);
        ++sent_;
    }
    arrived_.notify_all();
}

bool FakeController::waitForSent(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, bound, [&] { return sent_ >= n; });
}

std::size_t FakeController::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void FakeController::answerEverything(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    everything_ = std::move(reply);
}

void FakeController::loseEverySecondReply() {
    std::lock_guard<std::mutex> lock(mutex_);
    loseEverySecond_ = true;
    // Restarting the count makes the next reply one that is sent and the one after it the first to
    // be lost.
    answered_ = 0;
}

// The caller must hold mutex_, which is not recursive, so it is not taken here. Loss comes first,
// then the reply for everything, then an exact key, then a prefix key; with no match the answer is
// silence.
Reply FakeController::replyFor(const std::string& command) {
    if (loseEverySecond_ && answered_++ % 2 == 1) {
        return silent();
    }
    if (everything_) {
        return *everything_;
    }
    auto found = script_.find(command);
    if (found == script_.end()) {
        // Tried only when no exact key exists, in the map's sorted order, so the first matching
        // prefix wins. For "!relio rlpulse 0 0 *" the 19 characters before the star are compared,
        // which accepts a pulse of whatever length.
        for (auto it = script_.begin(); it != script_.end(); ++it) {
            const std::string& key = it->first;
            if (!key.empty() && key.back() == '*' &&
                command.compare(0, key.size() - 1, key, 0, key.size() - 1) == 0) {
                found = it;
                break;
            }
        }
    }
    if (found == script_.end() || found->second.empty()) {
        return silent();
    }
    auto& queue = found->second;
    Reply reply = queue.front();
    // The last reply is never removed, so it repeats: with A and B queued the answers are A, B, B.
    if (queue.size() > 1) {
        queue.erase(queue.begin());
    }
    return reply;
}

void FakeController::serve() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) {
                return;
            }
        }
        // The short timeout lets the loop look at stop_ again when no commands come, so the
        // destructor is not left waiting.
        auto in = endpoint_.receive(std::chrono::milliseconds(20));
        if (!in) {
            continue;
        }
        Reply reply;
        {
            // Recording and choosing share one lock, so a script change from the test falls wholly
            // before or after this command.
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(in->bytes);
            reply = replyFor(in->bytes);
        }
        arrived_.notify_all();
        for (const Datagram& datagram : reply) {
            if (datagram.delay.count() > 0) {
                // Sleeps without the lock, so the test can still read the counters. Delays add up:
                // two datagrams of 50 ms each leave at about 50 and 100 ms.
                std::this_thread::sleep_for(datagram.delay);
            }
            // A client that waits for each answer cannot have sent its next command yet.
            if (endpoint_.pending()) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++overlaps_;
            }
            send(datagram, in->from);
        }
    }
}

std::string nextLoopbackAddress() {
    // Atomic, so calls from several threads still get different numbers.
    static std::atomic<int> next{0};
    return tools::loopbackAddress(next++);
}

}  // namespace talvora::testing
