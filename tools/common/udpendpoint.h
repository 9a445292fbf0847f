#pragma once

// A bound UDP socket for the controller's side of the link: the simulator and the test
// controller answer through one. Owned, closed by its destructor.

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>

namespace talvora::tools {

struct Received {
    std::string bytes;
    sockaddr_in from{};
};

class UdpEndpoint {
public:
    // Binds address:port (port 0: any). Throws std::runtime_error saying why when it cannot.
    UdpEndpoint(const std::string& address, unsigned short port);
    ~UdpEndpoint();
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    // Waits up to `wait` for one datagram.
    std::optional<Received> receive(std::chrono::milliseconds wait);
    // True when a datagram is already waiting.
    bool pending() const;
    void sendTo(const std::string& bytes, const sockaddr_in& to);

private:
    int fd_ = -1;
};

// "a.b.c.d:port" of a socket address, for messages.
std::string describe(const sockaddr_in& address);

}  // namespace talvora::tools
