#pragma once

// Alpaca discovery: the discovery message ("alpacadiscovery1", as the Alpaca API Reference gives
// it) on the discovery port is answered, by unicast to its sender and from the address it
// arrived on, with {"AlpacaPort":<port>}, but only where the HTTP server listens: a question to
// another of the machine's addresses (or a broadcast on another interface) would find a device
// that cannot be reached there. Anything else is ignored. One answer per server, whatever
// number of roofs it serves: the client then reads configureddevices. The socket listens on the
// wildcard address: one bound to a unicast address never receives broadcasts.

#include <netinet/in.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "descriptor.h"

namespace talvora::alpaca {

class Discovery {
public:
    Discovery() = default;
    ~Discovery() { stop(); }
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // Answers on UDP `port` with `httpPort`, for questions that reach `listenAddress` (dotted
    // IPv4; 0.0.0.0: every address). False with `problem` when the port cannot be had.
    bool start(int port, int httpPort, const std::string& listenAddress, std::string& problem);
    void stop();

private:
    void serve();
    // Reads one datagram from `fd` and answers it if it is a question for this server.
    void answer(int fd);

    std::vector<Descriptor> sockets_;
    std::string answer_;
    in_addr listen_{};
    Descriptor stopRead_{-1};  // readable once stop() is called
    Descriptor stopWrite_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace talvora::alpaca
