#include "movementlock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "descriptor.h"

namespace talvora {

namespace {

constexpr const char* kPrefix = "talvora-roof-movement/";
// How long a client waits to be let in, and for the holder's line; how long the holder waits
// for a client's line.
constexpr auto kConnectWait = std::chrono::milliseconds(200);
constexpr auto kLineWait = std::chrono::milliseconds(200);
constexpr auto kAbortAnswerWait = std::chrono::seconds(2);
// The clients the holder serves at once; more wait in the backlog.
constexpr std::size_t kClientsAtOnce = 64;

}  // namespace

socklen_t MovementLock::socketAddress(const std::string& address, sockaddr_un& where) {
    where = sockaddr_un{};
    where.sun_family = AF_UNIX;
    const std::string name = MovementLock::lockName(address);
    // Abstract namespace: the name starts after a NUL and is not NUL-terminated.
    const std::size_t length = std::min(name.size(), sizeof where.sun_path - 1);
    std::memcpy(where.sun_path + 1, name.data(), length);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

namespace {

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

// Connects to the holder of the lock for `address` and says `line`; -1 when nobody holds it,
// or when the holder did not let us in within kConnectWait (then `holder.held` is true).
int connectToHolder(const std::string& address, const std::string& line, LockHolder& holder) {
    holder = LockHolder{};
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        return -1;
    }
    sockaddr_un where{};
    const socklen_t length = MovementLock::socketAddress(address, where);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0) {
        // A Unix socket whose backlog is full answers EAGAIN at once; a name nobody holds,
        // ECONNREFUSED.
        if (errno == EAGAIN || errno == EINPROGRESS) {
            holder.held = true;
            pollfd p{fd.get(), POLLOUT, 0};
            if (errno == EAGAIN || ::poll(&p, 1, static_cast<int>(kConnectWait.count())) <= 0) {
                return -1;
            }
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
                return -1;
            }
        } else {
            return -1;
        }
    }
    holder.held = true;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
        holder.pid = credentials.pid;
        holder.uid = credentials.uid;
        holder.credentials = true;
    }
    sendLine(fd.get(), line);
    return fd.release();
}

std::string userName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return "uid " + std::to_string(uid);
}

void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

std::string LockHolder::describe() const {
    if (!answered && !credentials) {
        // It does not even let us in: a full backlog that nobody serves.
        return "a program that holds the movement lock '@" + lock + "' and answers nothing";
    }
    std::string text = name.empty() ? "another program" : name;
    if (credentials) {
        text += " (process " + std::to_string(pid) + ", user " + userName(uid) + ")";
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
    if (server_.joinable()) {
        const char byte = 1;
        (void)!::write(stopWrite_, &byte, 1);
        server_.join();
    }
    closeFd(fd_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
    closeFd(stopRead_);
    closeFd(stopWrite_);
    abort_ = false;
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
    const socklen_t length = MovementLock::socketAddress(address, where);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0) {
        if (errno != EADDRINUSE) {
            problem = std::string("cannot take the movement lock: ") + std::strerror(errno) + ".";
            return false;
        }
        holder = holderOf(address);
        holder.held = true;
        return false;
    }
    if (::listen(fd.get(), 64) != 0) {
        problem = std::string("cannot take the movement lock: ") + std::strerror(errno) + ".";
        return false;
    }
    release();
    int wake[2] = {-1, -1};
    int stop[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        problem = std::string("cannot take the movement lock: ") + std::strerror(errno) + ".";
        return false;
    }
    if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) {
        problem = std::string("cannot take the movement lock: ") + std::strerror(errno) + ".";
        ::close(wake[0]);
        ::close(wake[1]);
        return false;
    }
    fd_ = fd.release();
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    stopRead_ = stop[0];
    stopWrite_ = stop[1];
    name_ = name;
    server_ = std::thread([this] { serve(); });
    return true;
}

void MovementLock::serve() {
    // Every client at once, each with its own deadline: a silent one costs the others nothing,
    // and the holder's stop waits for none of them.
    struct Client {
        Descriptor fd;
        std::chrono::steady_clock::time_point until;
        std::string line;
    };
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({stopRead_, POLLIN, 0});
        fds.push_back({fd_, static_cast<short>(clients.size() < kClientsAtOnce ? POLLIN : 0), 0});
        for (const Client& c : clients) {
            fds.push_back({c.fd.get(), POLLIN, 0});
        }
        const auto now = std::chrono::steady_clock::now();
        int wait = -1;
        for (const Client& c : clients) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(c.until - now).count();
            wait = wait < 0 ? static_cast<int>(std::max<long long>(left, 0))
                            : std::min(wait, static_cast<int>(std::max<long long>(left, 0)));
        }
        if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            return;
        }
        const auto after = std::chrono::steady_clock::now();
        // Lines first, from the clients polled; then the time-outs; then newcomers.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            bool done = after >= c.until;
            if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[64];
                const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) {
                    done = done || n == 0 || (errno != EAGAIN && errno != EINTR);
                } else {
                    c.line.append(buffer, static_cast<std::size_t>(n));
                }
                const auto end = c.line.find('\n');
                if (end != std::string::npos) {
                    const std::string line = c.line.substr(0, end);
                    if (line == "abort") {
                        abort_ = true;
                        const char byte = 1;
                        (void)!::write(wakeWrite_, &byte, 1);
                        if (wake_) {
                            wake_();
                        }
                        sendLine(c.fd.get(), "stopping");
                    } else if (line == "who") {
                        sendLine(c.fd.get(), name_);
                    }
                    done = true;
                } else if (c.line.size() >= 64) {
                    done = true;
                }
            }
            if (done) {
                c.fd = Descriptor(-1);
            }
        }
        clients.erase(std::remove_if(clients.begin(), clients.end(),
                                     [](const Client& c) { return c.fd.get() < 0; }),
                      clients.end());
        if ((fds[1].revents & POLLIN) != 0) {
            while (clients.size() < kClientsAtOnce) {
                Descriptor client(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (client.get() < 0) {
                    break;
                }
                clients.push_back({std::move(client), after + kLineWait, {}});
            }
        }
    }
}

bool MovementLock::abortRequested() {
    if (!abort_.exchange(false)) {
        return false;
    }
    char drained[16];
    while (::read(wakeRead_, drained, sizeof drained) > 0) {
    }
    return true;
}

LockHolder MovementLock::holderOf(const std::string& address) {
    LockHolder holder;
    Descriptor fd(connectToHolder(address, "who", holder));
    holder.lock = lockName(address);
    if (fd.get() >= 0) {
        holder.name = readLine(fd.get(), kLineWait);
        holder.answered = !holder.name.empty();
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
    if (!holder.answered) {
        problem = holder.describe() + " holds the roof's movement lock on " + address +
                  "; nothing can be asked of it, and nothing was sent. Find that program and "
                  "end it.";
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
