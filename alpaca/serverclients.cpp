// The bound on every client in one place: a request's whole time, head and body, watched by the
// reaper thread, which ends a connection that takes longer.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "server.h"

namespace talvora::alpaca {

namespace {

// What a request may take to come whole, head and body: a client that sends a byte now and
// then holds nothing longer than this.
constexpr auto kHeadTime = std::chrono::seconds(10);

// The monotonic clock as the kernel last ticked it, in nanoseconds: a few milliseconds behind
// at most, which a bound of seconds does not feel, and read without the clock's hardware at
// each request's end.
std::int64_t coarseNow() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

void AlpacaServer::headAwaited(int socket) {
    if (socket < 0 || socket >= Heads::kSockets) {
        return;  // beyond the table: the HTTP library's idle bound alone holds it
    }
    heads_.since[socket].store(coarseNow(), std::memory_order_relaxed);
    int highest = heads_.highest.load(std::memory_order_relaxed);
    while (socket > highest &&
           !heads_.highest.compare_exchange_weak(highest, socket, std::memory_order_relaxed)) {
    }
}

void AlpacaServer::headArrived(int socket) {
    if (socket >= 0 && socket < Heads::kSockets) {
        heads_.since[socket].store(0, std::memory_order_relaxed);
    }
}

void AlpacaServer::connectionOpened() {
    if (heads_.open.fetch_add(1) == 0) {
        // The reaper sleeps while no connection is open: this one wakes it.
        std::lock_guard<std::mutex> lock(heads_.mutex);
        heads_.changed.notify_all();
    }
}

void AlpacaServer::connectionClosed(int socket) {
    headArrived(socket);
    heads_.open.fetch_sub(1);
}

void AlpacaServer::reapSlowHeads() {
    const std::int64_t bound = std::chrono::nanoseconds(kHeadTime).count();
    std::unique_lock<std::mutex> lock(heads_.mutex);
    while (logging_) {
        if (heads_.open.load() <= 0) {
            heads_.changed.wait(lock);
            continue;
        }
        heads_.changed.wait_for(lock, std::chrono::milliseconds(500));
        const std::int64_t now = coarseNow();
        const int highest = heads_.highest.load(std::memory_order_relaxed);
        for (int socket = 0; socket <= highest; ++socket) {
            std::int64_t since = heads_.since[socket].load(std::memory_order_relaxed);
            // Taken only if it is still the same request's: one that has come meanwhile, or a
            // new connection on the same socket, has a slot of its own.
            if (since != 0 && now - since > bound &&
                heads_.since[socket].compare_exchange_strong(since, 0)) {
                // The server's own thread for it then reads nothing more and ends it.
                ::shutdown(socket, SHUT_RDWR);
            }
        }
    }
}

}  // namespace talvora::alpaca
