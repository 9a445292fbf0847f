/*
 * Holds one IPv4 UDP descriptor whose blocking sends and receives are bounded by kernel time-outs,
 * and resolves host names to IPv4 addresses. Opening comes first: it closes any descriptor already
 * held, and the other socket calls then work on the new one. Closing resets the descriptor to -1,
 * so a second close does nothing. Failures are reported as false or -1.
 */
#include "udpsocket.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvora {

namespace {

timeval toTimeval(std::chrono::microseconds timeout) {
    // A zero time-out would make the socket wait for ever, so zero and negative values become one
    // microsecond.
    if (timeout < std::chrono::microseconds(1)) {
        timeout = std::chrono::microseconds(1);
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds.count());
    // Only the part below a second: 1500000 microseconds give tv_sec 1 and tv_usec 500000.
    tv.tv_usec = static_cast<suseconds_t>((timeout - seconds).count());
    return tv;
}

// Both time-outs on `fd`, the receive one first.
bool applyTimeouts(int fd, std::chrono::microseconds timeout) {
    const timeval tv = toTimeval(timeout);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

bool UdpSocket::open(std::chrono::microseconds timeout) {
    close();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        return false;
    }
    if (!applyTimeouts(fd, timeout)) {
        ::close(fd);
        return false;
    }
    // Stored only once both time-outs are set, so a failed open leaves no descriptor held.
    fd_ = fd;
    return true;
}

void UdpSocket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool UdpSocket::setReceiveTimeout(std::chrono::microseconds timeout) {
    const timeval tv = toTimeval(timeout);
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool UdpSocket::setTimeouts(std::chrono::microseconds timeout) {
    return applyTimeouts(fd_, timeout);
}

void UdpSocket::discardPending() {
    // A zero-length receive still takes the whole datagram off the queue.
    char none;
    // An empty datagram returns 0 and must not end the loop; an empty queue returns -1 at once.
    while (::recv(fd_, &none, 0, MSG_DONTWAIT) >= 0) {
    }
}

ssize_t UdpSocket::sendTo(const char* data, std::size_t size, const sockaddr_in& to,
                          socklen_t toLength) {
    return ::sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&to), toLength);
}

ssize_t UdpSocket::receiveFrom(char* buffer, std::size_t room, sockaddr_in& from) {
    socklen_t fromLength = sizeof from;
    from = sockaddr_in{};
    // Without MSG_TRUNC the system reports no more than the room offered.
    const ssize_t n =
        ::recvfrom(fd_, buffer, room, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    return n < 0 ? -1 : n;
}

bool resolveIpv4(const std::string& name, in_addr& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // The lookup may block on name resolution, which the socket's time-outs do not bound.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    bool ok = false;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            // Copied out before the list is freed; the first IPv4 entry wins.
            address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
            ok = true;
            break;
        }
    }
    ::freeaddrinfo(found);
    return ok;
}

}  // namespace talvora
