#pragma once

// One mover per roof: every front-end that moves a roof here (the command-line host, the INDI
// driver, the servers, the plug-in) holds this lock for the controller's address while a
// movement is under way. A second mover is refused and learns who holds it; any of the roof's
// users may ask the holder to stop its movement.
//
// Only the roof's users can take the lock or reach its holder. It lives in a folder that no
// other account may enter:
//  - TALVORA_LOCK_DIR when it is set (a packaged program takes it only without /run/talvora);
//  - else /run/talvora when it exists: the packages make it (root, group talvora, 3770: sticky,
//    so that no member removes another's file), and the roof's users are the members of that
//    group;
//  - else, built from source, /tmp/talvora-UID: the user's own (0700). A program of the
//    packages never falls back to it: without /run/talvora it says so and moves nothing.
// The folder is checked before each use: a real folder, not a link, owned by root or by the
// user, and closed to every account outside its owner and its group.
//
// For each controller there are files in it named after the resolved address: NAME.lock,
// whose flock() is the lock itself (the kernel lets go of it when its holder dies; the file
// says the holder's name), and NAME.UID.socket, on which a holder of that user listens (each
// user its own, so that a socket left by a holder that died is its own user's to remove). A
// lock is taken only on the file that is at the path, and not while a holder still listens on
// a socket: a lock file removed or replaced under its holder lets nobody else in. A client
// sends one line and reads one line back:
//   "abort\n" -> "stopping\n"; the holder stops its movement as soon as it can
// The holder's process number and user come from the kernel (SO_PEERCRED), not from a line.
// Nothing here blocks for long: a holder serves its clients on a thread of its own (or, in a
// host that allows no thread of ours, each time it is polled), the newest first when silent
// ones fill its room, and every client waits a bounded time.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "descriptor.h"
#include "lockfolder.h"

namespace talvora {

struct LockHolder {
    bool held = false;  // someone holds the lock
    pid_t pid = 0;
    uid_t uid = 0;
    bool credentials = false;  // pid and uid came from the kernel
    std::string name;          // what it says it is; empty when it did not say
    bool answered = false;     // its socket took our connection
    std::string lock;          // the lock's file
    std::string problem;       // why the lock could not be looked at, when it could not

    // "talvora-host (process 1234, user ann)", for a sentence: the name is what it says, the
    // process and the user are the kernel's.
    std::string describe() const;
};

class MovementLock {
public:
    // How the holder answers its clients: on a thread of its own, or only when serveWaiting()
    // is called (a plug-in, whose host wants no thread of ours).
    enum class Serving { OwnThread, WhenPolled };

    MovementLock() = default;
    ~MovementLock();
    MovementLock(const MovementLock&) = delete;
    MovementLock& operator=(const MovementLock&) = delete;

    // Takes the lock for the controller at `address`, announcing itself as `name`. False when
    // another holds it (`holder` says who) or the lock cannot be had (`problem` says why).
    bool acquire(const std::string& address, const std::string& name, LockHolder& holder,
                 std::string& problem, Serving serving = Serving::OwnThread);
    void release();
    bool held() const { return lock_.get() >= 0; }
    // Held, and the file at the lock's path is still the one locked: false once it was removed
    // or replaced (by hand, or with its folder), when another program may take a lock there.
    bool stillHolds() const;
    // The lock's file, while held.
    const std::string& lockFile() const { return lockFile_; }

    // With Serving::WhenPolled: answers the clients that wait, without blocking.
    void serveWaiting();

    // The descriptor to wait on: readable once a client has asked for a stop; -1 when not held.
    int fd() const { return wakeRead_.get(); }
    // True, once, when a client has asked for the movement to stop since the last call. No I/O.
    bool abortRequested();
    // Whether a stop is waiting to be taken by abortRequested(); any thread may ask.
    bool abortWaiting() const { return abort_.load(); }
    // Called where the clients are served when one asks for a stop (the holder's wake-up).
    void onAbort(std::function<void()> wake) { wake_ = std::move(wake); }

    // Who holds the lock for `address`; `held` false when nobody does.
    static LockHolder holderOf(const std::string& address);
    // Asks the holder of the lock for `address` to stop its movement, trying again for a
    // bounded time while its room is full. False with `problem` when nobody holds it or it did
    // not answer; `holder` says who it was.
    static bool requestAbort(const std::string& address, LockHolder& holder, std::string& problem);

    // The name of the lock for `address`: the resolved IPv4 address when the name resolves, so
    // that two spellings of one controller share one lock.
    static std::string lockName(const std::string& address);
    // The folder and files of the lock for `address`, the folder made (0700) when it is the
    // user's own and does not exist yet. False with `problem` when the folder is not safe.
    static bool pathsFor(const std::string& address, LockPaths& paths, std::string& problem);

private:
    struct Client {
        Descriptor fd;
        std::chrono::steady_clock::time_point until;
        std::string line;
    };

    void serve();
    // One round of the clients: what they sent, their deadlines, then newcomers (the oldest
    // silent one let go to make room for each). `pollResults` is as serve() polled them, or
    // null when polled by the host.
    void serveRound(const std::vector<short>* pollResults);
    void answer(Client& client, const std::string& line);

    Descriptor lock_{-1};    // the lock file, flock()ed
    Descriptor listen_{-1};  // the socket its clients connect to
    std::string socketFile_;
    std::string lockFile_;
    FileFacts socketFacts_;    // the socket's file as bound
    Descriptor wakeRead_{-1};  // readable while a stop waits
    Descriptor wakeWrite_{-1};
    Descriptor stopRead_{-1};  // tells the thread to end
    Descriptor stopWrite_{-1};
    std::atomic<bool> abort_{false};
    std::function<void()> wake_;
    std::vector<Client> clients_;
    std::thread server_;
};

}  // namespace talvora
