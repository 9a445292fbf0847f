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

namespace {

// A discovery socket on `address`:`port`, shared with any other server's that asks the same.
Descriptor discoverySocket(in_addr address, int port) {
    Descriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<unsigned short>(port));
    where.sin_addr = address;
    if (fd.get() < 0 || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        return Descriptor(-1);
    }
    return fd;
}

}  // namespace

bool Discovery::start(int port, int httpPort, const std::string& listenAddress,
                      std::string& problem) {
    if (::inet_pton(AF_INET, listenAddress.c_str(), &listen_) != 1) {
        problem = "the listening address " + listenAddress + " is no IPv4 address.";
        return false;
    }
    // Other servers on this machine (another site's, a test's) may share the port. The socket
    // on the wildcard address hears broadcasts, which reach every server; a server that
    // listens on one address has a socket of its own there too, which the machine prefers for
    // a question to that address, so each such server hears its own.
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    sockets_.clear();
    sockets_.push_back(discoverySocket(any, port));
    if (listen_.s_addr != htonl(INADDR_ANY) && sockets_.back().get() >= 0) {
        sockets_.push_back(discoverySocket(listen_, port));
    }
    if (sockets_.back().get() < 0) {
        problem = "cannot listen for discovery on UDP port " + std::to_string(port) + ": " +
                  std::strerror(errno) + " (--discovery-port 0 turns discovery off).";
        sockets_.clear();
        return false;
    }
    answer_ = nlohmann::json{{"AlpacaPort", httpPort}}.dump();
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        problem = std::string("cannot make a pipe: ") + std::strerror(errno) + ".";
        sockets_.clear();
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
    sockets_.clear();
}

void Discovery::serve() {
    std::vector<pollfd> fds{{stopRead_.get(), POLLIN, 0}};
    for (const Descriptor& socket : sockets_) {
        fds.push_back({socket.get(), POLLIN, 0});
    }
    while (!stop_) {
        if (::poll(fds.data(), fds.size(), -1) <= 0) {
            continue;
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                answer(fds[i].fd);
            }
        }
    }
}

void Discovery::answer(int fd) {
    constexpr std::string_view kAsk = "alpacadiscovery1";
    {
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
        const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
        if (n <= 0 || std::string_view(data, static_cast<std::size_t>(n)) != kAsk) {
            return;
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
            return;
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
        (void)::sendmsg(fd, &reply, MSG_DONTWAIT);
    }
}

}  // namespace talvora::alpaca
