#pragma once

// The host's I/O mutex, shared by every driver that talks to hardware.
class MutexInterface {
public:
    virtual ~MutexInterface() = default;
    // Returns once the calling thread holds the mutex.
    virtual int lock() = 0;
    virtual int unlock() = 0;
};
