#pragma once

// One movement per controller at a time, visible to every run of talvora-host: a running open
// or close holds a lock file named after the controller's address in the user's runtime
// folder, with its process number inside. A second movement is refused, and 'abort' finds the
// running one there to stop it.

#include <sys/types.h>

#include <string>

namespace talvora::host {

// $XDG_RUNTIME_DIR/talvora, or /tmp/talvora-UID; made private to the user (0700). False with
// `problem` when it cannot be made, or is not a folder of this user's own.
bool runtimeFolder(std::string& folder, std::string& problem);

class MovementLock {
public:
    MovementLock() = default;
    ~MovementLock();
    MovementLock(const MovementLock&) = delete;
    MovementLock& operator=(const MovementLock&) = delete;

    // Takes the lock for `address`. False when another run holds it (`holder` is its process
    // number, 0 when unknown) or the lock cannot be had (`problem` says why).
    bool acquire(const std::string& address, pid_t& holder, std::string& problem);
    void release();

    // The process number of the run that holds the lock for `address`: 0 when none does, -1
    // when one does but its number cannot be read.
    static pid_t holder(const std::string& address);

private:
    int fd_ = -1;
};

}  // namespace talvora::host
