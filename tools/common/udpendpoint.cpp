/*
 * Sends and receives datagrams on one bound IPv4 socket. The constructor either leaves the socket
 * bound or throws, so the other methods need no check for a missing one. A receiver gets the
 * sender's address with the bytes and can hand it to sendTo to answer.
 */
#include "udpendpoint.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace talvora::tools {

UdpEndpoint::UdpEndpoint(const std::string& address, unsigned short port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        throw std::runtime_error("'" + address + "' is not a dotted IPv4 address");
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd_ < 0) {
        throw std::runtime_error(std::string("cannot create a UDP socket: ") +
                                 std::strerror(errno));
    }
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // The destructor does not run when a constructor throws, so the socket is closed here.
        // errno is saved first because close may change it.
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error("cannot listen on " + describe(local) + ": " +
                                 std::strerror(error));
    }
}

UdpEndpoint::~UdpEndpoint() {
    ::close(fd_);
}

std::optional<Received> UdpEndpoint::receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a failed or interrupted poll both come back as no datagram, so an empty result
    // can arrive before the wait is over.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
        return std::nullopt;
    }
    // Larger than any IPv4 UDP payload (65507 bytes), so no datagram is cut short.
    char buffer[65536];
    Received in;
    socklen_t length = sizeof in.from;
    // A datagram that poll announced can still be dropped, for a bad checksum for instance;
    // MSG_DONTWAIT keeps the read from blocking then.
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&in.from), &length);
    if (n < 0) {
        return std::nullopt;
    }
    // An empty datagram gives n = 0 and still counts as received, with no bytes.
    in.bytes.assign(buffer, static_cast<std::size_t>(n));
    return in;
}

bool UdpEndpoint::pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

void UdpEndpoint::sendTo(const std::string& bytes, const sockaddr_in& to) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::string describe(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace talvora::tools
