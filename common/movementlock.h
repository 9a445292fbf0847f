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
// Nothing here blocks: a holder serves its clients on a thread of its own, off the path of its
// stop, and every client connects without blocking and waits a bounded time, so that a name
// squatted by a program that never answers costs a short wait and a refusal, never a hang.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace talvora {

struct LockHolder {
    bool held = false;  // someone holds the lock
    pid_t pid = 0;
    uid_t uid = 0;
    bool credentials = false;  // pid and uid came from the kernel
    std::string name;          // what it says it is; empty when it did not say
    bool answered = false;     // it answered at all
    std::string lock;          // the lock's name

    // "talvora-host (process 1234, user ann)", for a sentence: the name is what it says, the
    // process and the user are the kernel's.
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

    // The descriptor to wait on: readable once a client has asked for a stop; -1 when not held.
    int fd() const { return wakeRead_; }
    // True, once, when a client has asked for the movement to stop since the last call. No I/O.
    bool abortRequested();
    // Whether a stop is waiting to be taken by abortRequested(); any thread may ask.
    bool abortWaiting() const { return abort_.load(); }
    // Called on the lock's own thread when a client asks for a stop (the holder's wake-up).
    void onAbort(std::function<void()> wake) { wake_ = std::move(wake); }

    // Who holds the lock for `address`; `held` false when nobody does.
    static LockHolder holderOf(const std::string& address);
    // Asks the holder of the lock for `address` to stop its movement. False with `problem`
    // when nobody holds it or it did not answer; `holder` says who it was.
    static bool requestAbort(const std::string& address, LockHolder& holder, std::string& problem);

    // The socket's name for `address` (without the leading NUL): the resolved IPv4 address
    // when the name resolves, so that two spellings of one controller share one lock.
    static std::string lockName(const std::string& address);
    // The lock's socket address for `address`, in the abstract namespace; its length.
    static socklen_t socketAddress(const std::string& address, sockaddr_un& where);

private:
    void serve();

    int fd_ = -1;
    int wakeRead_ = -1;  // readable while a stop waits
    int wakeWrite_ = -1;
    int stopRead_ = -1;  // tells the thread to end
    int stopWrite_ = -1;
    std::string name_;
    std::atomic<bool> abort_{false};
    std::function<void()> wake_;
    std::thread server_;
};

}  // namespace talvora
