#include "discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

namespace talvora::alpaca {

bool Discovery::start(int port, int httpPort, const std::string& listenAddress,
                      std::string& problem) {
    if (::inet_pton(AF_INET, listenAddress.c_str(), &listen_) != 1) {
        problem = "the listening address " + listenAddress + " is no IPv4 address.";
        return false;
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<unsigned short>(port));
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Another server on this machine (another site's, a test's) may share the port: each gets
    // the broadcasts and answers for itself.
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        problem = "cannot listen for discovery on UDP port " + std::to_string(port) + ": " +
                  std::strerror(errno) + " (--discovery-port 0 turns discovery off).";
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        return false;
    }
    answer_ = nlohmann::json{{"AlpacaPort", httpPort}}.dump();
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        problem = std::string("cannot make a pipe: ") + std::strerror(errno) + ".";
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    stopRead_ = Descriptor(wake[0]);
    stopWrite_ = Descriptor(wake[1]);
    stop_ = false;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void Discovery::stop() {
    stop_ = true;
    if (stopWrite_.get() >= 0) {
        const char byte = 1;
        (void)!::write(stopWrite_.get(), &byte, 1);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Discovery::serve() {
    constexpr std::string_view kAsk = "alpacadiscovery1";
    while (!stop_) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) <= 0 || p[0].revents == 0) {
            continue;
        }
        char data[512];
        char control[256];
        sockaddr_in from{};
        iovec in{data, sizeof data};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &in;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
        if (n <= 0 || std::string_view(data, static_cast<std::size_t>(n)) != kAsk) {
            continue;
        }
        // The answer leaves from the address the question came to.
        in_pktinfo arrived{};
        bool known = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
                known = true;
            }
        }
        // The address it was asked on: the destination of a unicast question, the interface's
        // own address for a broadcast. Only where the server listens is there a device.
        if (listen_.s_addr != htonl(INADDR_ANY) &&
            (!known || arrived.ipi_spec_dst.s_addr != listen_.s_addr)) {
            continue;
        }
        iovec out{answer_.data(), answer_.size()};
        msghdr reply{};
        reply.msg_name = &from;
        reply.msg_namelen = sizeof from;
        reply.msg_iov = &out;
        reply.msg_iovlen = 1;
        alignas(cmsghdr) char replyControl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        if (known) {
            in_pktinfo source{};
            source.ipi_spec_dst = arrived.ipi_spec_dst;
            reply.msg_control = replyControl;
            reply.msg_controllen = sizeof replyControl;
            cmsghdr* c = CMSG_FIRSTHDR(&reply);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof source);
            std::memcpy(CMSG_DATA(c), &source, sizeof source);
        }
        (void)::sendmsg(fd_, &reply, MSG_DONTWAIT);
    }
}

}  // namespace talvora::alpaca
