#include "movementlock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "descriptor.h"

namespace talvora {

namespace {

constexpr const char* kPrefix = "talvora-roof-movement/";
// How long a client or the holder waits for the other side's line.
constexpr auto kLineWait = std::chrono::milliseconds(200);
constexpr auto kAbortAnswerWait = std::chrono::seconds(2);
// At most this many clients are answered per call, so that a flood of them cannot keep the
// holder from its roof.
constexpr int kClientsPerCall = 8;

socklen_t socketAddress(const std::string& address, sockaddr_un& where) {
    where = sockaddr_un{};
    where.sun_family = AF_UNIX;
    const std::string name = MovementLock::lockName(address);
    // Abstract namespace: the name starts after a NUL and is not NUL-terminated.
    const std::size_t length = std::min(name.size(), sizeof where.sun_path - 1);
    std::memcpy(where.sun_path + 1, name.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

bool waitReadable(int fd, std::chrono::milliseconds bound) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(bound.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// Reads one short line (without its newline); empty on time-out, end or error.
std::string readLine(int fd, std::chrono::milliseconds bound) {
    std::string line;
    char buffer[64];
    const auto until = std::chrono::steady_clock::now() + bound;
    while (line.size() < sizeof buffer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(fd, left)) {
            return {};
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) {
            return n < 0 && (errno == EAGAIN || errno == EINTR) ? line : std::string();
        }
        line.append(buffer, static_cast<std::size_t>(n));
        if (const auto end = line.find('\n'); end != std::string::npos) {
            line.resize(end);
            return line;
        }
    }
    return {};
}

void sendLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    // MSG_NOSIGNAL: a client that went away must not end the holder with SIGPIPE.
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Connects to the holder of the lock for `address` and says `line`; -1 when nobody holds it.
int connectToHolder(const std::string& address, const std::string& line, LockHolder& holder) {
    holder = LockHolder{};
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return -1;
    }
    sockaddr_un where{};
    const socklen_t length = socketAddress(address, where);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0) {
        return -1;
    }
    holder.held = true;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
        holder.pid = credentials.pid;
        holder.uid = credentials.uid;
    }
    sendLine(fd.get(), line);
    return fd.release();
}

}  // namespace

std::string LockHolder::describe() const {
    std::string text = name.empty() ? "another program" : name;
    if (pid > 0) {
        text += " (process " + std::to_string(pid) + ")";
    }
    return text;
}

std::string MovementLock::lockName(const std::string& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        ::freeaddrinfo(found);
        return kPrefix + std::string(text);
    }
    // A name that does not resolve moves nothing; a stable name keeps its lookups apart all
    // the same, and fits the socket's name however long the text.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : address) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    char text[32];
    std::snprintf(text, sizeof text, "name-%016llx", static_cast<unsigned long long>(hash));
    return kPrefix + std::string(text);
}

MovementLock::~MovementLock() {
    release();
}

void MovementLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool MovementLock::acquire(const std::string& address, const std::string& name, LockHolder& holder,
                           std::string& problem) {
    holder = LockHolder{};
    problem.clear();
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        problem = std::string("cannot make the movement lock: ") + std::strerror(errno) + ".";
        return false;
    }
    sockaddr_un where{};
    const socklen_t length = socketAddress(address, where);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0) {
        if (errno != EADDRINUSE) {
            problem = std::string("cannot take the movement lock: ") + std::strerror(errno) + ".";
            return false;
        }
        holder = holderOf(address);
        holder.held = true;
        return false;
    }
    if (::listen(fd.get(), 16) != 0) {
        problem = std::string("cannot take the movement lock: ") + std::strerror(errno) + ".";
        return false;
    }
    release();
    fd_ = fd.release();
    name_ = name;
    return true;
}

bool MovementLock::abortRequested() {
    bool abort = false;
    for (int i = 0; i < kClientsPerCall && fd_ >= 0; ++i) {
        Descriptor client(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) {
            break;
        }
        const std::string line = readLine(client.get(), kLineWait);
        if (line == "abort") {
            sendLine(client.get(), "stopping");
            abort = true;
        } else if (line == "who") {
            sendLine(client.get(), name_);
        }
    }
    return abort;
}

LockHolder MovementLock::holderOf(const std::string& address) {
    LockHolder holder;
    Descriptor fd(connectToHolder(address, "who", holder));
    if (fd.get() >= 0) {
        holder.name = readLine(fd.get(), kLineWait);
        // Only a plain name is repeated to the user.
        for (const char c : holder.name) {
            if (c < 0x20 || c > 0x7e) {
                holder.name.clear();
                break;
            }
        }
    }
    return holder;
}

bool MovementLock::requestAbort(const std::string& address, LockHolder& holder,
                                std::string& problem) {
    holder = holderOf(address);
    if (!holder.held) {
        problem = "nothing is moving the roof on " + address + ".";
        return false;
    }
    LockHolder asked;
    Descriptor fd(connectToHolder(address, "abort", asked));
    if (fd.get() < 0) {
        // It finished between the two questions.
        problem = "nothing is moving the roof on " + address + " any more.";
        return false;
    }
    if (readLine(fd.get(), kAbortAnswerWait) != "stopping") {
        problem = holder.describe() + " holds the roof on " + address +
                  " but did not answer the stop; stop it where it runs.";
        return false;
    }
    return true;
}

}  // namespace talvora
