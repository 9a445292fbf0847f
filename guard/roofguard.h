#pragma once

// The roof's guard at work: a thread per guarded roof that watches its sources (a weather data
// file, by inotify; another program's SafetyMonitor, asked every few seconds; the clients'
// silence), decides by GuardPolicy, and carries out its close through the roof's worker, as a
// request of its own named "the guard": the mount parked first when a mount is given, then the
// close, which the worker decides on a fresh reading like any other. It keeps the reopen hold
// in the roof's lock folder, so that every program's open is refused while it holds.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "boltwood.h"
#include "descriptor.h"
#include "guardpolicy.h"
#include "roofworker.h"

namespace talvora::guard {

// What the guard is called in everything said of it.
constexpr const char* kGuardName = "the guard";

struct GuardConfig {
    std::string weatherFile;  // empty: none
    std::vector<Condition> weatherUnsafe;
    double weatherMaxAgeSeconds = 120;
    std::string safetyMonitorUrl;  // empty: none
    std::string mountUrl;          // empty: none
    GuardSettings policy;
    double mountParkWaitSeconds = 120;
    std::string address;  // the controller's: the reopen hold is kept for it
    // How often the SafetyMonitor is asked, and each exchange's bound.
    std::chrono::milliseconds askEvery{10000};
    std::chrono::milliseconds peerBound{3000};
};

struct GuardHooks {
    // The last request of an Alpaca client to the roof's devices.
    std::function<SteadyTime()> lastClientRequest;
    // The guard's view changed (or its countdown moved on).
    std::function<void(const GuardView&)> show;
    // A sentence for the log and the journal, with the source values behind it.
    std::function<void(bool error, const std::string& text, const nlohmann::json& values)> note;
};

class RoofGuard {
public:
    RoofGuard(service::RoofWorker& worker, GuardConfig config, GuardHooks hooks);
    // Stops the thread; a close under way is left to the worker, which carries it on.
    ~RoofGuard();
    RoofGuard(const RoofGuard&) = delete;
    RoofGuard& operator=(const RoofGuard&) = delete;
    const GuardConfig& config() const { return config_; }

private:
    struct Sky {
        std::string why;  // empty: safe by every source
        nlohmann::json values;
    };
    void run();
    Sky readSky(SteadyTime now, WallTime wallNow);
    // The weather file read again (on a change, or when its age runs out).
    void readWeather(WallTime wallNow);
    void askSafetyMonitor(SteadyTime now);
    // The mount parked, bounded by the mount-park wait; empty, or why not.
    std::string parkMount();
    void beginClose();
    CloseFate followClose(const service::RoofSnapshot& s, std::string& why);
    void keepHold(const GuardView& view);
    void watchWeatherFolder();
    bool sleepFor(std::chrono::milliseconds span);

    service::RoofWorker& worker_;
    const GuardConfig config_;
    GuardHooks hooks_;
    GuardPolicy policy_;
    Descriptor wakeRead_{-1};
    Descriptor wakeWrite_{-1};
    Descriptor inotify_{-1};
    int watch_ = -1;
    std::atomic<bool> stop_{false};

    // The thread's own.
    std::string weatherWhy_;  // of the file as last read; empty when safe
    nlohmann::json weatherValues_;
    std::optional<WallTime> weatherStaleAt_;
    bool weatherChanged_ = true;
    std::string monitorWhy_;
    SteadyTime monitorGoodAt_{};
    SteadyTime nextAsk_{};
    SteadyTime nextLink_{};
    // The worker's number of the guard's close while it is under way, 0 when none.
    unsigned closeNumber_ = 0;
    CloseFate fate_ = CloseFate::None;
    std::string fateWhy_;
    std::optional<WallTime> heldUntil_;
    std::string heldFor_;
    bool heldUnsafe_ = false;
    std::string holdProblem_;
    std::thread thread_;
};

}  // namespace talvora::guard
