#include "movementlock.h"

#include "lockfolder.h"
#include "lockwire.h"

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

using namespace lockwire;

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

// A connection to whichever holder of the lock of `paths` listens, made without waiting: -1
// with errno when none takes it (EAGAIN: a room is full; ECONNREFUSED: nobody listens).
int connectHolder(const LockPaths& paths) {
    bool full = false;
    for (const std::string& socket : holderSockets(paths)) {
        const int fd = connectTo(socket);
        if (fd >= 0) {
            return fd;
        }
        full = full || errno == EAGAIN;
    }
    errno = full ? EAGAIN : ECONNREFUSED;
    return -1;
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

// A holder that listens on the socket of `paths` although nobody holds the file at the path:
// its lock file was removed or replaced while it held it. `held` false when nobody listens.
LockHolder listenerAt(const LockPaths& paths) {
    LockHolder holder;
    holder.lock = paths.lockFile;
    Descriptor fd(connectHolder(paths));
    if (fd.get() < 0 && errno != EAGAIN) {
        return holder;  // nobody, or a socket its holder left when it died
    }
    holder.held = true;
    holder.answered = fd.get() >= 0;
    if (holder.answered) {
        credentialsOf(fd.get(), holder);
    }
    return holder;
}

// Who holds the lock whose files are `paths`; `held` false when nobody does.
LockHolder holderAt(const LockPaths& paths) {
    LockHolder holder;
    holder.lock = paths.lockFile;
    Descriptor file(::open(paths.lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno != ENOENT) {
            holder.problem = openProblem(paths);
            return holder;
        }
        return listenerAt(paths);  // removed under its holder, if one still listens
    }
    if (::flock(file.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        // Nobody holds it (our shared lock goes with the file), or it replaced the holder's.
        return listenerAt(paths);
    }
    holder.held = true;
    char said[kLineLength + 1] = {};
    const ssize_t n = ::pread(file.get(), said, kLineLength, 0);
    holder.name = plainName(std::string(said, n > 0 ? static_cast<std::size_t>(n) : 0));
    Descriptor fd(connectHolder(paths));
    if (fd.get() >= 0) {
        credentialsOf(fd.get(), holder);
        holder.answered = true;
    }
    return holder;
}

// The lock's file at the path of `paths`, opened (made when missing) and flock()ed: the file
// that is at the path once it is locked, since one removed or replaced meanwhile locks nothing.
// -1 when another holds it (`holder` says who) or it cannot be had (`problem` says why).
Descriptor lockAtPath(const LockPaths& paths, LockHolder& holder, std::string& problem) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        Descriptor lock(
            ::open(paths.lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660));
        FileFacts st;
        if (lock.get() < 0 || !openFacts(lock.get(), st)) {
            problem = openProblem(paths);
            return Descriptor(-1);
        }
        if (!S_ISREG(st.mode)) {
            problem = "the roof's movement lock " + paths.lockFile + " is not a file.";
            return Descriptor(-1);
        }
        // The file is every roof user's to lock, whatever this user's umask.
        if (st.uid == ::geteuid() && (st.mode & 0777) != 0660) {
            (void)::fchmod(lock.get(), 0660);
        }
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                problem = systemError("cannot take the roof's movement lock " + paths.lockFile);
                return Descriptor(-1);
            }
            holder = holderAt(paths);
            holder.held = true;
            return Descriptor(-1);
        }
        FileFacts there;
        if (pathFacts(paths.lockFile, there) && there.sameFile(st)) {
            return lock;
        }
        // Removed or replaced between the open and the lock: the new one is the lock.
    }
    problem = "the roof's movement lock " + paths.lockFile +
              " is removed or replaced as soon as it is made: the lock is not taken, and "
              "nothing was sent.";
    return Descriptor(-1);
}

}  // namespace

bool MovementLock::stillHolds() const {
    FileFacts mine;
    FileFacts there;
    return held() && openFacts(lock_.get(), mine) && pathFacts(lockFile_, there) &&
           mine.sameFile(there);
}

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
        // Unless it was removed and another program bound its own there since.
        FileFacts there;
        if (pathFacts(socketFile_, there) && there.sameFile(socketFacts_)) {
            ::unlink(socketFile_.c_str());
        }
        listen_ = Descriptor(-1);
    }
    lockFile_.clear();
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
    if (held() && socketFile_ == paths.socketFile && stillHolds()) {
        return true;  // ours already
    }
    release();
    Descriptor lock = lockAtPath(paths, holder, problem);
    if (lock.get() < 0) {
        return false;
    }
    // A holder whose file was removed or replaced still listens: it moves the roof.
    if (LockHolder listening = listenerAt(paths); listening.held) {
        holder = listening;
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
    // Nobody listens, and nobody else binds the socket while we hold the flock of the file at
    // the path: one left by a holder that died is stale.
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
    lockFile_ = paths.lockFile;
    (void)pathFacts(socketFile_, socketFacts_);
    wakeRead_ = std::move(wakeRead);
    wakeWrite_ = std::move(wakeWrite);
    stopRead_ = std::move(stopRead);
    stopWrite_ = std::move(stopWrite);
    if (serving == Serving::OwnThread) {
        server_ = std::thread([this] { serve(); });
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
    Descriptor fd(connectHolder(paths));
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
        fd = Descriptor(connectHolder(paths));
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
