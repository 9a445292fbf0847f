#pragma once

// Alpaca discovery: a datagram containing "alpacadiscovery1" on the discovery port is answered,
// by unicast to its sender and from the address it arrived on, with {"AlpacaPort":<port>}.
// Anything else is ignored. The socket listens on the wildcard address: one bound to a unicast
// address never receives broadcasts.

#include <atomic>
#include <string>
#include <thread>

namespace talvora::alpaca {

class Discovery {
public:
    Discovery() = default;
    ~Discovery() { stop(); }
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // Answers on UDP `port` with `httpPort`. False with `problem` when the port cannot be had.
    bool start(int port, int httpPort, std::string& problem);
    void stop();

private:
    void serve();

    int fd_ = -1;
    std::string answer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace talvora::alpaca
