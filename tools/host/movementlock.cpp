/*
 * Keeps two runs from moving the roof on one controller at once, with an exclusive flock on a file
 * per address. The lock alone decides who is moving; the process number written inside after
 * taking it tells a refused run, or holder(), whom to name. Closing the descriptor gives the lock
 * up, so it does not outlast a run that is killed.
 */
#include "movementlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace talvora::host {

namespace {

// The address as a file name: anything but letters, digits, '.', '-' and '_' becomes '_'.
std::string lockPath(const std::string& folder, const std::string& address) {
    // Different addresses can share a name: 'a:b' and 'a_b' both become movement-a_b.lock, and so
    // exclude each other.
    std::string name;
    for (const char c : address) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        name += plain ? c : '_';
    }
    return folder + "/movement-" + name + ".lock";
}

pid_t readPid(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    return n > 0 ? static_cast<pid_t>(std::atol(text)) : 0;
}

}  // namespace

bool runtimeFolder(std::string& folder, std::string& problem) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    folder = runtime != nullptr && *runtime == '/' ? std::string(runtime) + "/talvora"
                                                   : "/tmp/talvora-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = "cannot make the folder " + folder + ": " + std::strerror(errno) + ".";
        return false;
    }
    // In a shared /tmp someone else may have made it first, or put a link there.
    struct stat info {};
    // lstat looks at a link itself, where stat would report its target. The mask 0077 refuses any
    // access for group or others, so a folder with mode 0750 fails.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
        problem = folder + " is not a private folder of this user's own; remove it.";
        return false;
    }
    return true;
}

MovementLock::~MovementLock() {
    release();
}

void MovementLock::release() {
    // The number is wiped before the close, which gives up the lock: truncating later could wipe
    // the next holder's.
    if (fd_ >= 0) {
        // The file stays: removing it would let a third run lock a different file of the same
        // name while a second still waits on this one.
        ::ftruncate(fd_, 0);
        ::close(fd_);
        fd_ = -1;
    }
}

bool MovementLock::acquire(const std::string& address, pid_t& holder, std::string& problem) {
    holder = 0;
    std::string folder;
    if (!runtimeFolder(folder, problem)) {
        return false;
    }
    const std::string path = lockPath(folder, address);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        problem = "cannot open " + path + ": " + std::strerror(errno) + ".";
        return false;
    }
    // A second acquire for the same address on one object is refused too, since flock sets the new
    // descriptor against the old.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        holder = readPid(fd);
        ::close(fd);
        return false;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        problem = "cannot write " + path + ": " + std::strerror(errno) + ".";
        ::close(fd);
        return false;
    }
    // An earlier lock is given up only now, so a failed acquire leaves it held.
    release();
    fd_ = fd;
    return true;
}

pid_t MovementLock::holder(const std::string& address) {
    std::string folder;
    std::string problem;
    if (!runtimeFolder(folder, problem)) {
        return 0;
    }
    const int fd = ::open(lockPath(folder, address).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return 0;
    }
    pid_t pid = 0;
    // A shared lock fails against a mover's exclusive one, but not against another run that is
    // just asking.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        pid = readPid(fd);
        pid = pid > 0 ? pid : -1;
    }
    ::close(fd);
    return pid;
}

}  // namespace talvora::host
