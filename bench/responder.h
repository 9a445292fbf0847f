#pragma once

// The controller side of the benchmarks: answers every command at once, from a thread of its
// own, with plain system calls and no allocation, so that it adds the same to every figure.
// Besides the plain answer it can take the paths a real controller and a busy network make
// the client take, one at a time (see Path).

#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>

namespace talvora::bench {

enum class Path {
    Answer,     // the reply, in one datagram
    Split,      // the reply in two datagrams
    Stale,      // the reply, then the same again: it waits in the queue for the next exchange
    Strangers,  // three datagrams from another address first, then the reply
    LateOther,  // first the late reply of another command, then this one's
};

class Responder {
public:
    // Binds `address`:10000, and `stranger` (any port) for Path::Strangers.
    Responder(const std::string& address, const std::string& stranger);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    const sockaddr_in& address() const { return address_; }
    // Moves the answering thread to `cpu`. False when the system refuses.
    bool pin(int cpu);
    // How the commands from now on are answered.
    void take(Path path) { path_ = path; }
    // Commands received so far.
    long commands() const { return commands_; }

private:
    void serve();
    int fd_ = -1;
    int strangerFd_ = -1;
    sockaddr_in address_{};
    std::atomic<bool> stop_{false};
    std::atomic<Path> path_{Path::Answer};
    std::atomic<long> commands_{0};
    std::thread thread_;
};

}  // namespace talvora::bench
