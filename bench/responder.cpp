/*
 * Plays the controller over UDP: one background thread receives a command, echoes it back with a
 * zero value, and sends that reply in the way the current path asks. Both sockets are bound before
 * the thread starts and closed after it is joined, so it can use them without a lock. Callers
 * steer it through atomics for the path and the stop, and read an atomic count of commands.
 */
#include "responder.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace talvora::bench {

namespace {

// Port 0 lets the system choose one; `bound` then keeps 0, as the chosen port is not read back.
int boundSocket(const std::string& address, unsigned short port, sockaddr_in& bound) {
    bound = sockaddr_in{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &bound.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot bind the responder to " + address);
    }
    return fd;
}

}  // namespace

Responder::Responder(const std::string& address, const std::string& stranger) {
    fd_ = boundSocket(address, 10000, address_);
    sockaddr_in ignored{};
    strangerFd_ = boundSocket(stranger, 0, ignored);
    // Wakes the receive every 100 ms; without it an idle thread would never see stop_ and the
    // destructor's join would hang.
    timeval tick{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    thread_ = std::thread([this] { serve(); });
}

Responder::~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(strangerFd_);
}

bool Responder::pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set) == 0;
}

void Responder::serve() {
    static constexpr char kOther[] = "!seletek version:0#";
    char in[512];
    // Room for the longest input, 512 bytes, plus the 3 appended.
    char out[600];
    while (!stop_) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Also skips an empty datagram, for which in[size - 1] would lie outside the buffer.
        if (n <= 0) {
            continue;
        }
        ++commands_;
        // The command without its '#', then ":0#": an input reading 0, a version "0".
        std::size_t size = static_cast<std::size_t>(n);
        if (in[size - 1] == '#') {
            --size;
        }
        // "!seletek version#" is 17 bytes: 16 without its '#', then 19 as "!seletek version:0#".
        std::memcpy(out, in, size);
        std::memcpy(out + size, ":0#", 3);
        size += 3;
        const auto send = [&](int fd, const char* data, std::size_t bytes) {
            ::sendto(fd, data, bytes, 0, reinterpret_cast<sockaddr*>(&from), length);
        };
        switch (path_.load()) {
            case Path::Answer:
                send(fd_, out, size);
                break;
            case Path::Split:
                // A reply of 19 bytes goes as 9 and 10.
                send(fd_, out, size / 2);
                send(fd_, out + size / 2, size - size / 2);
                break;
            case Path::Stale:
                send(fd_, out, size);
                send(fd_, out, size);
                break;
            case Path::Strangers:
                for (int i = 0; i < 3; ++i) {
                    send(strangerFd_, out, size);
                }
                send(fd_, out, size);
                break;
            case Path::LateOther:
                send(fd_, kOther, sizeof kOther - 1);
                send(fd_, out, size);
                break;
        }
    }
}

}  // namespace talvora::bench
