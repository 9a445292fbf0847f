#pragma once

// Where a roof's movement lock lives, and what is safe there: the folder of every roof's lock
// (TALVORA_LOCK_DIR, else the packages' /run/talvora, else, built from source, the user's own
// /tmp/talvora-UID),
// checked before each use, and the files of one controller's lock in it. See
// movementlock.h for the lock itself.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <string>
#include <vector>

namespace talvora {

// Where the lock for one controller lives. The lock's own files are in the folder, which the
// packages make sticky so that nobody removes another's; what every roof user rewrites or
// removes is in its folder "roofs".
struct LockPaths {
    std::string folder;
    std::string name;          // the lock's name (lockName())
    std::string lockFile;      // NAME.lock
    std::string socketFile;    // NAME.UID.socket: this user's, where it listens while it holds
    std::string sharedFolder;  // FOLDER/roofs, where the files below are
    std::string holdFile;      // the guard's reopen hold for that roof (reopenhold.h)
    std::string overrideFile;  // the owner's setting-aside of the guard (guardoverride.h)
    std::string guardFile;     // the guard's view, as talvora-host guard prints it
    std::string journalFile;   // what every program did to that roof (journal.h)
    std::string mqttFile;      // talvora-alpaca's link to the site's MQTT broker, in words
};

// The name of the lock for `address`: the resolved IPv4 address when the name resolves, so
// that two spellings of one controller share one lock.
std::string lockName(const std::string& address);
// The folder and files of the lock for `address`, the folder made (0700) when it is the user's
// own and does not exist yet. False with `problem` when the folder is not safe.
bool lockPaths(const std::string& address, LockPaths& paths, std::string& problem);

// The sockets that a holder of the lock of `paths` may listen on: each user's NAME.UID.socket
// in the folder (one that its user left when it died included), and NAME.socket, where the
// holders of earlier versions listen.
std::vector<std::string> holderSockets(const LockPaths& paths);

// Why a file of the lock cannot be opened (errno is the open's), with what to do when it is
// the packages' folder and this account is not in its group.
std::string openProblem(const LockPaths& paths);

// What the lock needs of an open file, by statx(): the plug-in's C library floor (2.31) has no
// fstat symbol of its own.
struct FileFacts {
    mode_t mode = 0;
    uid_t uid = 0;
    unsigned long long device = 0;  // the file's own: two paths to one file share both
    unsigned long long inode = 0;

    bool sameFile(const FileFacts& o) const { return device == o.device && inode == o.inode; }
};
bool openFacts(int fd, FileFacts& facts);
// The same of the file at `path` itself (a link is not followed).
bool pathFacts(const std::string& path, FileFacts& facts);

// "WHAT: the system's reason.", from errno.
std::string systemError(const std::string& what);

// A user's name, or "uid N".
std::string userName(uid_t uid);

// A Unix socket's address for the file `path`; its length, or 0 when the path is too long.
socklen_t socketAddress(const std::string& path, sockaddr_un& where);

}  // namespace talvora
