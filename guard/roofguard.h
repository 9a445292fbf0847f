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
#include "lockfolder.h"
#include "roofworker.h"
#include "weatherfile.h"

namespace talvora::guard {

// What the guard is called in everything said of it.
constexpr const char* kGuardName = "the guard";

struct GuardConfig {
    std::string weatherFile;  // empty: none
    std::vector<Condition> weatherUnsafe = defaultConditions();
    double weatherMaxAgeSeconds = 120;
    // A bad read of the weather file (empty, cut short, missing) counts once it lasts this.
    double weatherSettleSeconds = 5;
    std::string safetyMonitorUrl;  // empty: none
    // A weather station's page of key=value lines (http://HOST[:PORT]/PATH); empty: none.
    std::string weatherUrl;
    // Another program's Alpaca ObservingConditions; empty: none. Unsafe beyond its limits.
    std::string observingConditionsUrl;
    struct Limits {
        double cloudCoverMax = 50;  // %
        double windMax = 12;        // m/s
        double gustMax = 18;        // m/s
        double humidityMax = 95;    // %
        double dewMargin = 1;       // °C between the temperature and the dew point
    } limits;
    std::string mountUrl;  // empty: none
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
    // The guard's view changed (or its countdown moved on), with each source's verdict and
    // values: [{"source", "at", "verdict" (safe, unsafe, cannot see), "why", "values"}].
    std::function<void(const GuardView&, const nlohmann::json& sources)> show;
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
        std::string why;    // empty: safe by every source
        std::string blind;  // a source that cannot be read: why
        nlohmann::json values;
        std::optional<SteadyTime> changesAt;  // by the clock alone
        nlohmann::json sources = nlohmann::json::array();
    };
    void run();
    Sky readSky(SteadyTime now, WallTime wallNow);
    void askSafetyMonitor(SteadyTime now);
    void askWeatherPage(SteadyTime now, WallTime wallNow);
    void askObservingConditions(SteadyTime now);
    // Asks the mount to park and holds the roof's close until it is parked: the worker's close
    // waits for the mount, so that a stop calls it off. Empty, or why the mount cannot park.
    std::string parkMount();
    // Whether the mount has parked; the close goes on once it has.
    void askMountParked(SteadyTime now);
    // The mount lock let go when the guard took it, its waiting close called off first.
    void letMountGo(bool callOff, const std::string& why);
    void beginClose();
    CloseFate followClose(const service::RoofSnapshot& s, std::string& why);
    void keepHold(const GuardView& view, SteadyTime now, WallTime wallNow);
    // The weather file's folder watched, and each folder a symbolic link on its way leads to.
    void watchWeather();
    void takeWeatherEvents();
    // The guard's view for talvora-host guard, beside the roof's lock: when it changed, or
    // every few seconds.
    void writeView(const GuardView& view, const nlohmann::json& sources, SteadyTime now,
                   WallTime wallNow);

    service::RoofWorker& worker_;
    const GuardConfig config_;
    GuardHooks hooks_;
    GuardPolicy policy_;
    Descriptor wakeRead_{-1};
    Descriptor wakeWrite_{-1};
    Descriptor inotify_{-1};
    struct Watch {
        int descriptor;
        std::string name;  // the entry of its folder that is the file, or a link to it
    };
    std::vector<Watch> watches_;
    int lockWatch_ = -1;  // the lock's shared folder: the owner's setting-aside
    std::string viewWritten_;
    SteadyTime viewWrittenAt_{};
    LockPaths paths_;  // of the roof's lock, when the folder is safe
    bool pathsKnown_ = false;
    std::atomic<bool> stop_{false};

    // The thread's own.
    WeatherFile weather_;
    bool weatherChanged_ = true;
    std::string monitorWhy_;    // it says unsafe
    std::string monitorBlind_;  // it cannot be asked, or answers no good answer
    SteadyTime monitorGoodAt_{};
    WeatherFile page_;
    std::string pageText_;      // the page as last fetched
    WallTime pageChangedAt_{};  // when it last changed: its "last write"
    SteadyTime nextPageAsk_{};
    std::string conditionsWhy_;    // beyond a limit
    std::string conditionsBlind_;  // cannot be asked, or answers no good answer
    nlohmann::json conditionsValues_;
    SteadyTime conditionsGoodAt_{};
    SteadyTime nextConditionsAsk_{};
    bool parking_ = false;  // the guard holds the mount lock until the mount is parked
    SteadyTime nextMountAsk_{};
    SteadyTime nextAsk_{};
    SteadyTime nextLink_{};
    // The worker's number of the guard's close while it is under way, 0 when none.
    unsigned closeNumber_ = 0;
    CloseFate fate_ = CloseFate::None;
    std::string fateWhy_;
    std::optional<SteadyTime> heldUntil_;
    std::string heldFor_;
    bool heldUnsafe_ = false;
    std::string holdProblem_;
    std::thread thread_;
};

}  // namespace talvora::guard
