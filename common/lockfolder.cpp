#include "lockfolder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace talvora {

namespace {

constexpr const char* kPackageFolder = "/run/talvora";
constexpr const char* kGroup = "talvora";
constexpr const char* kSharedFolder = "roofs";

bool factsOf(int at, const char* path, int flags, FileFacts& facts) {
    struct statx x {};
    if (::statx(at, path, flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO, &x) != 0) {
        return false;
    }
    facts.mode = x.stx_mode;
    facts.uid = x.stx_uid;
    facts.device = (static_cast<unsigned long long>(x.stx_dev_major) << 32) | x.stx_dev_minor;
    facts.inode = x.stx_ino;
    return true;
}

bool linkFacts(const std::string& path, FileFacts& facts) {
    return factsOf(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, facts);
}

// The folder `path` is one the lock may live in: a real folder, owned by root or by this user,
// closed to other accounts (and, when `ownOnly`, to its group too). One that is missing is
// made when `make`.
bool safeFolder(const std::string& path, bool make, bool ownOnly, std::string& problem) {
    FileFacts st;
    if (!linkFacts(path, st) && errno == ENOENT && make) {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            problem = systemError("cannot make the roof's lock folder " + path);
            return false;
        }
    }
    if (!linkFacts(path, st)) {
        problem = systemError("cannot use the roof's lock folder " + path);
        return false;
    }
    const uid_t me = ::geteuid();
    const mode_t closed = ownOnly ? 0077 : 0007;
    if (!S_ISDIR(st.mode) || (st.uid != 0 && st.uid != me) || (st.mode & closed) != 0) {
        problem = "the roof's lock folder " + path +
                  (!S_ISDIR(st.mode) ? " is not a folder (a link or a file)"
                   : st.uid != 0 && st.uid != me
                       ? " belongs to " + userName(st.uid) + ", not to root or to this user"
                       : " is open to other accounts") +
                  ": the lock is not taken there, and nothing was sent. Remove it, or set "
                  "TALVORA_LOCK_DIR to a folder of this user's own.";
        return false;
    }
    return true;
}

// Whether this program came in the packages: they put its tmpfiles rule, which makes the lock's
// folder at boot, beside its own folder (usr/bin/PROGRAM, usr/lib/tmpfiles.d/talvora.conf).
bool packagedProgram() {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return false;
    }
    std::string path(exe, static_cast<std::size_t>(n));
    for (int up = 0; up < 2; ++up) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            return false;
        }
        path.erase(slash);
    }
    return ::access((path + "/lib/tmpfiles.d/talvora.conf").c_str(), F_OK) == 0;
}

// The folder of every roof's lock; false with `problem` when it is not safe to use.
bool lockFolder(std::string& folder, std::string& problem) {
    FileFacts st;
    const bool packageFolder = linkFacts(kPackageFolder, st) || errno != ENOENT;
    // Where this program lies does not change while it runs.
    static const bool packaged = packagedProgram();
    if (const char* named = std::getenv("TALVORA_LOCK_DIR"); named != nullptr && *named != 0) {
        if (!packaged || !packageFolder) {
            folder = named;
            return safeFolder(folder, true, false, problem);
        }
        // A packaged program meets every other one in the packages' folder: a folder of one
        // user's own would let two programs move the roof at once.
        static std::atomic<bool> said{false};
        if (!said.exchange(true)) {
            std::fprintf(stderr,
                         "talvora: TALVORA_LOCK_DIR is not taken by a packaged program while %s "
                         "exists: the roof's lock is kept there.\n",
                         kPackageFolder);
        }
    }
    if (packageFolder) {
        folder = kPackageFolder;
        return safeFolder(folder, false, false, problem);
    }
    if (packaged) {
        // A lock of this user's own would be met by nobody else: two programs could move the
        // roof at once.
        folder = kPackageFolder;
        problem = std::string("the roof's lock folder ") + kPackageFolder +
                  " is missing (the packages make it at boot): make it again with 'sudo "
                  "systemd-tmpfiles --create', and no roof moves from here until then";
        return false;
    }
    folder = "/tmp/talvora-" + std::to_string(::geteuid());
    return safeFolder(folder, true, true, problem);
}

// The folder beside the lock's for the files that every roof user rewrites and removes (the
// lock's own folder may be sticky, where nobody removes another's file): made as its parent is
// when the parent is this user's own; else it must be there (the packages make it).
bool sharedFolder(const std::string& parent, std::string& problem) {
    const std::string path = parent + "/" + kSharedFolder;
    FileFacts parentFacts;
    FileFacts st;
    if (!linkFacts(path, st) && errno == ENOENT && linkFacts(parent, parentFacts) &&
        parentFacts.uid == ::geteuid()) {
        const mode_t mode = parentFacts.mode & 02770;
        if ((::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) ||
            ::chmod(path.c_str(), mode) != 0) {
            problem = systemError("cannot make the roof's shared folder " + path);
            return false;
        }
    }
    if (!linkFacts(path, st) && errno == ENOENT) {
        problem = "the roof's shared folder " + path + " is missing" +
                  (parent == kPackageFolder
                       ? " (the packages make it at boot): make it again with 'sudo "
                         "systemd-tmpfiles --create'"
                       : ": its owner makes it by moving the roof once, or with 'mkdir -m 2770 " +
                             path + "'") +
                  ", and no roof moves from here until then.";
        return false;
    }
    return safeFolder(path, false, false, problem);
}

}  // namespace

std::vector<std::string> holderSockets(const LockPaths& paths) {
    std::vector<std::string> found;
    DIR* folder = ::opendir(paths.folder.c_str());
    if (folder == nullptr) {
        return found;
    }
    const std::string prefix = paths.name + ".";
    const std::string suffix = ".socket";
    // The large-file form: a 32-bit program's readdir() ends the folder early where an entry's
    // inode or offset needs more bits (a 64-bit kernel's folder), so that no holder is found.
    while (const dirent64* entry = ::readdir64(folder)) {
        const std::string name = entry->d_name;
        if (name == paths.name + suffix) {
            // The one socket of earlier versions: a plug-in loaded before an upgrade, in a host
            // application that still runs, listens there.
            found.push_back(paths.folder + "/" + name);
            continue;
        }
        if (name.size() <= prefix.size() + suffix.size() ||
            name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string user =
            name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (user.find_first_not_of("0123456789") == std::string::npos && found.size() < 64) {
            found.push_back(paths.folder + "/" + name);
        }
    }
    ::closedir(folder);
    return found;
}

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno) + ".";
}

bool openFacts(int fd, FileFacts& facts) {
    return factsOf(fd, "", AT_EMPTY_PATH, facts);
}

bool pathFacts(const std::string& path, FileFacts& facts) {
    return linkFacts(path, facts);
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

// Why a file of the lock cannot be opened, with what to do when it is the package's folder.
std::string openProblem(const LockPaths& paths) {
    std::string text = systemError("cannot open the roof's movement lock " + paths.lockFile);
    if (errno == EACCES && paths.folder == kPackageFolder) {
        text += std::string(" Only members of the group ") + kGroup +
                " may move the roof: add this account with 'sudo adduser " + userName(::geteuid()) +
                " " + kGroup + "', then log in again.";
    }
    return text;
}

// A Unix socket's address for the file `path`; its length, or 0 when the path is too long.
socklen_t socketAddress(const std::string& path, sockaddr_un& where) {
    where = sockaddr_un{};
    where.sun_family = AF_UNIX;
    if (path.size() >= sizeof where.sun_path) {
        return 0;
    }
    std::memcpy(where.sun_path, path.data(), path.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

std::string lockName(const std::string& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        ::freeaddrinfo(found);
        return text;
    }
    // A name that does not resolve moves nothing; a stable name keeps its lookups apart all
    // the same, and is a file's name however the text is written.
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : address) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    char text[32];
    std::snprintf(text, sizeof text, "name-%016llx", static_cast<unsigned long long>(hash));
    return text;
}

bool lockPaths(const std::string& address, LockPaths& paths, std::string& problem) {
    if (!lockFolder(paths.folder, problem) || !sharedFolder(paths.folder, problem)) {
        return false;
    }
    paths.name = lockName(address);
    const std::string base = paths.folder + "/" + paths.name;
    paths.lockFile = base + ".lock";
    paths.socketFile = base + "." + std::to_string(::geteuid()) + ".socket";
    paths.sharedFolder = paths.folder + "/" + kSharedFolder;
    const std::string shared = paths.sharedFolder + "/" + paths.name;
    paths.holdFile = shared + ".hold";
    paths.overrideFile = shared + ".aside";
    paths.guardFile = shared + ".guard";
    paths.journalFile = shared + ".journal";
    paths.mqttFile = shared + ".mqtt";
    sockaddr_un where{};
    if (socketAddress(paths.socketFile, where) == 0) {
        problem = "the roof's lock folder's name is too long for a socket: " + paths.folder + ".";
        return false;
    }
    return true;
}

}  // namespace talvora
