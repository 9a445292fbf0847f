#include "movementlock.h"

#include "lockfolder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace talvora {

namespace {

// How long a client waits for the holder's line; how long the holder waits for a client's.
constexpr auto kLineWait = std::chrono::milliseconds(200);
constexpr auto kAbortAnswerWait = std::chrono::seconds(3);
// How long a stop tries again to be let in while the holder's room is full.
constexpr auto kStopRetry = std::chrono::seconds(2);
// The clients the holder serves at once; a newcomer beyond them lets the oldest go.
constexpr std::size_t kClientsAtOnce = 64;
// Newcomers taken in one round, so that a flood of them cannot keep the holder from the rest.
constexpr int kNewcomersARound = 256;
constexpr std::size_t kLineLength = 64;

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
    char buffer[kLineLength];
    const auto until = std::chrono::steady_clock::now() + bound;
    while (line.size() < sizeof buffer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(fd, left)) {
            return {};
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            return {};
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

// Only a plain name is repeated to the user.
std::string plainName(std::string text) {
    text = text.substr(0, text.find('\n'));
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e) {
            return {};
        }
    }
    return text.substr(0, kLineLength);
}

// A connection to the holder's socket, made without waiting: -1 with errno when it is not
// taken (EAGAIN: its room is full; ENOENT or ECONNREFUSED: nobody listens).
int connectTo(const std::string& path) {
    sockaddr_un where{};
    const socklen_t length = socketAddress(path, where);
    if (length == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0 ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0) {
        return -1;
    }
    return fd.release();
}

void credentialsOf(int fd, LockHolder& holder) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
        holder.pid = credentials.pid;
        holder.uid = credentials.uid;
        holder.credentials = true;
    }
}

// Who holds the lock whose files are `paths`; `held` false when nobody does.
LockHolder holderAt(const LockPaths& paths) {
    LockHolder holder;
    holder.lock = paths.lockFile;
    Descriptor file(::open(paths.lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno != ENOENT) {
            holder.problem = openProblem(paths);
        }
        return holder;
    }
    if (::flock(file.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        return holder;  // nobody holds it (our shared lock goes with the file)
    }
    holder.held = true;
    char said[kLineLength + 1] = {};
    const ssize_t n = ::pread(file.get(), said, kLineLength, 0);
    holder.name = plainName(std::string(said, n > 0 ? static_cast<std::size_t>(n) : 0));
    Descriptor fd(connectTo(paths.socketFile));
    if (fd.get() >= 0) {
        credentialsOf(fd.get(), holder);
        holder.answered = true;
    }
    return holder;
}

}  // namespace

std::string LockHolder::describe() const {
    if (!answered && !credentials) {
        // It does not even let us in: a full room that nobody serves.
        return "a program that holds the movement lock " + lock +
               (name.empty() ? "" : " (it says it is " + name + ")") + " and answers nothing";
    }
    std::string text = name.empty() ? "another program" : name;
    if (credentials) {
        text += " (process " + std::to_string(pid) + ", user " + userName(uid) + ")";
    }
    return text;
}

std::string MovementLock::lockName(const std::string& address) {
    return talvora::lockName(address);
}

bool MovementLock::pathsFor(const std::string& address, LockPaths& paths, std::string& problem) {
    return lockPaths(address, paths, problem);
}

MovementLock::~MovementLock() {
    release();
}

void MovementLock::release() {
    if (server_.joinable()) {
        const char byte = 1;
        (void)!::write(stopWrite_.get(), &byte, 1);
        server_.join();
    }
    clients_.clear();
    if (listen_.get() >= 0) {
        // Still ours: nobody binds it again before the flock is let go.
        ::unlink(socketFile_.c_str());
        listen_ = Descriptor(-1);
    }
    if (lock_.get() >= 0) {
        (void)!::ftruncate(lock_.get(), 0);  // it names nobody now
        lock_ = Descriptor(-1);              // and the flock goes with it
    }
    wakeRead_ = Descriptor(-1);
    wakeWrite_ = Descriptor(-1);
    stopRead_ = Descriptor(-1);
    stopWrite_ = Descriptor(-1);
    abort_ = false;
}

bool MovementLock::acquire(const std::string& address, const std::string& name, LockHolder& holder,
                           std::string& problem, Serving serving) {
    holder = LockHolder{};
    problem.clear();
    LockPaths paths;
    if (!pathsFor(address, paths, problem)) {
        return false;
    }
    if (held() && socketFile_ == paths.socketFile) {
        return true;  // ours already
    }
    release();
    Descriptor lock(
        ::open(paths.lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660));
    FileFacts st;
    if (lock.get() < 0 || !openFacts(lock.get(), st)) {
        problem = openProblem(paths);
        return false;
    }
    if (!S_ISREG(st.mode)) {
        problem = "the roof's movement lock " + paths.lockFile + " is not a file.";
        return false;
    }
    // The file is every roof user's to lock, whatever this user's umask.
    if (st.uid == ::geteuid() && (st.mode & 0777) != 0660) {
        (void)::fchmod(lock.get(), 0660);
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            problem = systemError("cannot take the roof's movement lock " + paths.lockFile);
            return false;
        }
        holder = holderAt(paths);
        holder.held = true;
        return false;
    }
    // The pipes first: a failure once the socket is bound has only the socket to undo.
    int wake[2] = {-1, -1};
    int stop[2] = {-1, -1};
    const bool piped =
        ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0 &&
        (serving != Serving::OwnThread || ::pipe2(stop, O_CLOEXEC | O_NONBLOCK) == 0);
    Descriptor wakeRead(wake[0]);
    Descriptor wakeWrite(wake[1]);
    Descriptor stopRead(stop[0]);
    Descriptor stopWrite(stop[1]);
    if (!piped) {
        problem = systemError("cannot take the roof's movement lock");
        return false;
    }
    // Nobody else binds the socket while we hold the flock: one left by a holder that died
    // is stale.
    ::unlink(paths.socketFile.c_str());
    Descriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un where{};
    const socklen_t length = socketAddress(paths.socketFile, where);
    if (listening.get() < 0 ||
        ::bind(listening.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0) {
        problem = systemError("cannot take the roof's movement lock " + paths.socketFile);
        return false;
    }
    // Every roof user may ask for a stop: connecting needs the right to write.
    if (::chmod(paths.socketFile.c_str(), 0660) != 0 ||
        ::listen(listening.get(), static_cast<int>(kClientsAtOnce)) != 0) {
        problem = systemError("cannot take the roof's movement lock " + paths.socketFile);
        ::unlink(paths.socketFile.c_str());
        return false;
    }
    const std::string said = plainName(name) + "\n";
    (void)!::ftruncate(lock.get(), 0);
    (void)!::pwrite(lock.get(), said.data(), said.size(), 0);
    lock_ = std::move(lock);
    listen_ = std::move(listening);
    socketFile_ = paths.socketFile;
    wakeRead_ = std::move(wakeRead);
    wakeWrite_ = std::move(wakeWrite);
    stopRead_ = std::move(stopRead);
    stopWrite_ = std::move(stopWrite);
    if (serving == Serving::OwnThread) {
        server_ = std::thread([this] { serve(); });
    }
    return true;
}

void MovementLock::serve() {
    // Every client at once, each with its own deadline: a silent one costs the others nothing,
    // and the holder's stop waits for none of them.
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({stopRead_.get(), POLLIN, 0});
        fds.push_back({listen_.get(), POLLIN, 0});
        for (const Client& c : clients_) {
            fds.push_back({c.fd.get(), POLLIN, 0});
        }
        const auto now = std::chrono::steady_clock::now();
        int wait = -1;
        for (const Client& c : clients_) {
            const int left = static_cast<int>(std::max<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(c.until - now).count() + 1,
                0));
            wait = wait < 0 ? left : std::min(wait, left);
        }
        if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            return;
        }
        std::vector<short> results;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            results.push_back(fds[i].revents);
        }
        serveRound(&results);
    }
}

void MovementLock::serveWaiting() {
    if (held() && !server_.joinable()) {
        serveRound(nullptr);
    }
}

void MovementLock::answer(Client& c, const std::string& line) {
    if (line == "abort") {
        abort_ = true;
        const char byte = 1;
        (void)!::write(wakeWrite_.get(), &byte, 1);
        if (wake_) {
            wake_();
        }
        sendLine(c.fd.get(), "stopping");
    }
}

void MovementLock::serveRound(const std::vector<short>* results) {
    const auto now = std::chrono::steady_clock::now();
    // Reads what a client sent; true once it is done with (answered, gone or out of time).
    const auto take = [&](Client& c, bool readable) {
        bool done = now >= c.until;
        if (readable) {
            char buffer[kLineLength];
            const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                c.line.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                done = true;
            }
        }
        if (const auto end = c.line.find('\n'); end != std::string::npos) {
            answer(c, c.line.substr(0, end));
            return true;
        }
        return done || c.line.size() >= kLineLength;
    };
    // Lines first, from the clients polled; then the time-outs; then newcomers.
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        const bool readable =
            results == nullptr || ((*results)[i + 1] & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (take(clients_[i], readable)) {
            clients_[i].fd = Descriptor(-1);
        }
    }
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [](const Client& c) { return c.fd.get() < 0; }),
                   clients_.end());
    if (results != nullptr && ((*results)[0] & POLLIN) == 0) {
        return;
    }
    for (int taken = 0; taken < kNewcomersARound; ++taken) {
        Descriptor fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.get() < 0) {
            break;
        }
        // A newcomer's line is usually there already: a stop is answered at once.
        Client c{std::move(fd), now + kLineWait, {}};
        if (take(c, true)) {
            continue;
        }
        if (clients_.size() >= kClientsAtOnce) {
            clients_.erase(clients_.begin());  // the oldest, silent since it came
        }
        clients_.push_back(std::move(c));
    }
}

bool MovementLock::abortRequested() {
    if (!abort_.exchange(false)) {
        return false;
    }
    char drained[16];
    while (::read(wakeRead_.get(), drained, sizeof drained) > 0) {
    }
    return true;
}

LockHolder MovementLock::holderOf(const std::string& address) {
    LockHolder holder;
    LockPaths paths;
    return pathsFor(address, paths, holder.problem) ? holderAt(paths) : holder;
}

bool MovementLock::requestAbort(const std::string& address, LockHolder& holder,
                                std::string& problem) {
    LockPaths paths;
    if (!pathsFor(address, paths, problem)) {
        holder = LockHolder{};
        return false;
    }
    holder = holderAt(paths);
    if (!holder.held) {
        problem = holder.problem.empty() ? "nothing is moving the roof on " + address + "."
                                         : holder.problem;
        return false;
    }
    // A room full of silent clients makes room for the newest: try again, for a while.
    const auto until = std::chrono::steady_clock::now() + kStopRetry;
    Descriptor fd(connectTo(paths.socketFile));
    while (fd.get() < 0) {
        if (!holderAt(paths).held) {
            problem = "nothing is moving the roof on " + address + " any more.";
            return false;
        }
        if (std::chrono::steady_clock::now() > until) {
            problem = holder.describe() + " holds the roof's movement lock on " + address +
                      "; nothing can be asked of it, and nothing was sent. Find that program "
                      "and end it.";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fd = Descriptor(connectTo(paths.socketFile));
    }
    if (!holder.credentials) {
        credentialsOf(fd.get(), holder);
        holder.answered = true;
    }
    sendLine(fd.get(), "abort");
    if (readLine(fd.get(), kAbortAnswerWait) != "stopping") {
        problem = holder.describe() + " holds the roof on " + address +
                  " but did not answer the stop; stop it where it runs.";
        return false;
    }
    return true;
}

}  // namespace talvora
