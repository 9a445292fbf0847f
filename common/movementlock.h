#pragma once

// One mover per roof, for the whole machine: every front-end that moves a roof here (the
// command-line host, the INDI driver, the servers) holds this lock for the controller's
// address while a movement is under way. It is an abstract-namespace Unix socket named after
// the address: there is no file to plant or to leave behind, it is gone when its holder dies,
// and it is the same for every user. A second mover is refused and learns who holds it; any
// user may ask the holder to stop its movement.
//
// The holder listens on the socket. Each client sends one line and reads one line back:
//   "who\n"   -> the holder's name ("talvora-host"), then the connection closes
//   "abort\n" -> "stopping\n"; the holder stops its movement as soon as it can
// The holder's process number and user come from the kernel (SO_PEERCRED), not from the line.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace talvora {

struct LockHolder {
    bool held = false;  // someone holds the lock
    pid_t pid = 0;
    uid_t uid = 0;
    std::string name;  // what it says it is; empty when it did not say

    // "talvora-host (process 1234)", for a sentence.
    std::string describe() const;
};

class MovementLock {
public:
    MovementLock() = default;
    ~MovementLock();
    MovementLock(const MovementLock&) = delete;
    MovementLock& operator=(const MovementLock&) = delete;

    // Takes the lock for the controller at `address`, announcing itself as `name`. False when
    // another holds it (`holder` says who) or the lock cannot be had (`problem` says why).
    bool acquire(const std::string& address, const std::string& name, LockHolder& holder,
                 std::string& problem);
    void release();
    bool held() const { return fd_ >= 0; }

    // The descriptor to wait on (readable when a client has come), or -1 when not held.
    int fd() const { return fd_; }
    // Answers the clients that have come, without waiting for new ones; true when one of
    // them asked for the movement to stop.
    bool abortRequested();

    // Who holds the lock for `address`; `held` false when nobody does.
    static LockHolder holderOf(const std::string& address);
    // Asks the holder of the lock for `address` to stop its movement. False with `problem`
    // when nobody holds it or it did not answer; `holder` says who it was.
    static bool requestAbort(const std::string& address, LockHolder& holder, std::string& problem);

    // The socket's name for `address` (without the leading NUL): the resolved IPv4 address
    // when the name resolves, so that two spellings of one controller share one lock.
    static std::string lockName(const std::string& address);

private:
    int fd_ = -1;
    std::string name_;
};

}  // namespace talvora
