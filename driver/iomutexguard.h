#pragma once

#include "mutexinterface.h"

namespace talvora {

// Holds the host's I/O mutex for one scope, however the scope ends. Without a mutex it does
// nothing.
class IoMutexGuard {
public:
    explicit IoMutexGuard(MutexInterface* mutex) : mutex_(mutex) {
        if (mutex_ != nullptr) {
            mutex_->lock();
        }
    }
    ~IoMutexGuard() {
        if (mutex_ != nullptr) {
            mutex_->unlock();
        }
    }
    IoMutexGuard(const IoMutexGuard&) = delete;
    IoMutexGuard& operator=(const IoMutexGuard&) = delete;

private:
    MutexInterface* mutex_;
};

}  // namespace talvora
