#pragma once

// The host services the command-line host hands to the plug-in, as the host application
// would: a real mutex, string objects, and the services a dome driver only holds.

#include <mutex>
#include <string>

#include "basicstringinterface.h"
#include "mutexinterface.h"
#include "serxinterface.h"
#include "sleeperinterface.h"
#include "tickcountinterface.h"

namespace talvora::host {

class HostMutex : public MutexInterface {
public:
    int lock() override {
        mutex_.lock();
        return 0;
    }
    int unlock() override {
        mutex_.unlock();
        return 0;
    }

private:
    std::mutex mutex_;
};

class HostString : public BasicStringInterface {
public:
    int setText(const char* text) override {
        text_ = text != nullptr ? text : "";
        return 0;
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

class HostSerX : public SerXInterface {};
class HostSleeper : public SleeperInterface {};
class HostTickCount : public TickCountInterface {};

}  // namespace talvora::host
