#pragma once

// The controller side of the benchmarks: answers every command at once, from a thread of its
// own, with plain system calls and no allocation, so that it adds the same to every figure.

#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>

namespace talvora::bench {

class Responder {
public:
    // Binds `address`:10000.
    explicit Responder(const std::string& address);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    const sockaddr_in& address() const { return address_; }
    // Moves the answering thread to `cpu`. False when the system refuses.
    bool pin(int cpu);

private:
    void serve();
    int fd_ = -1;
    sockaddr_in address_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace talvora::bench
