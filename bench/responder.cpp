#include "responder.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace talvora::bench {

Responder::Responder(const std::string& address) {
    address_.sin_family = AF_INET;
    address_.sin_port = htons(10000);
    ::inet_pton(AF_INET, address.c_str(), &address_.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tick{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0) {
        throw std::runtime_error("cannot bind the responder to " + address + ":10000");
    }
    thread_ = std::thread([this] { serve(); });
}

Responder::~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

bool Responder::pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::pthread_setaffinity_np(thread_.native_handle(), sizeof set, &set) == 0;
}

void Responder::serve() {
    char in[512];
    char out[600];
    while (!stop_) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) {
            continue;
        }
        // The command without its '#', then ":0#": an input reading 0, a version "0".
        std::size_t size = static_cast<std::size_t>(n);
        if (in[size - 1] == '#') {
            --size;
        }
        std::memcpy(out, in, size);
        std::memcpy(out + size, ":0#", 3);
        ::sendto(fd_, out, size + 3, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

}  // namespace talvora::bench
