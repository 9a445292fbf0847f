#pragma once

// The transport under the controller client: one IPv4 UDP socket, owned, closed by its
// destructor. It knows nothing of the protocol spoken over it.

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <string>

namespace talvora {

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket() { close(); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Creates a fresh socket with `timeout` as its receive and send time-outs, closing any
    // earlier one. The socket is stored only once both time-outs are in force, so no receive
    // on it can ever wait without a bound, whoever else uses this object meanwhile. False,
    // with no socket kept, when the system refuses the socket or a time-out.
    bool open(std::chrono::microseconds timeout);
    void close();

    // Sets the receive time-out, then the send time-out. False when either is refused, which
    // is always the case while no socket is open. A duration below one microsecond is raised
    // to one, because the system reads zero as "wait forever".
    bool setTimeouts(std::chrono::microseconds timeout);
    bool setReceiveTimeout(std::chrono::microseconds timeout);

    // Throws away every datagram already waiting, without blocking.
    void discardPending();

    // One datagram out; the system's result, not interpreted.
    ssize_t sendTo(const char* data, std::size_t size, const sockaddr_in& to, socklen_t toLength);
    // One datagram in, at most `room` bytes of it (the rest of a longer one is lost).
    // Returns its length within `room`, or -1 when the receive failed or timed out.
    ssize_t receiveFrom(char* buffer, std::size_t room, sockaddr_in& from);

private:
    int fd_ = -1;
};

// Resolves a host name or dotted IPv4 address to its first IPv4 address. Safe to call from
// any thread. False when nothing resolves.
bool resolveIpv4(const std::string& name, in_addr& address);

}  // namespace talvora
