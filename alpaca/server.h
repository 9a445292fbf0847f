#pragma once

// talvora-alpaca: the roof as an ASCOM Alpaca Dome over HTTP, on the roof's worker thread. The
// HTTP library's threads read the worker's latest snapshot and hand requests to the worker,
// through the pure mapping of alpacaapi.h; they never talk to the controller. A request that
// moves the roof, links or unlinks waits, bounded, for the worker's decision on it, and its
// answer is that decision.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alpacaapi.h"
#include "discovery.h"
#include "hostnames.h"
#include "roofworker.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace talvora::alpaca {

struct ServerOptions {
    std::string listenAddress = "0.0.0.0";
    int port = 11111;
    int discoveryPort = 32227;  // 0: no discovery
    std::string settingsPath;
    std::vector<std::string> allowedHosts;  // --allow-host
};

class AlpacaServer {
public:
    explicit AlpacaServer(ServerOptions options);
    ~AlpacaServer();
    AlpacaServer(const AlpacaServer&) = delete;
    AlpacaServer& operator=(const AlpacaServer&) = delete;

    // Reads the settings (making the UniqueID on the first start), and starts serving. False
    // with `problem`, a sentence for the user, when it cannot.
    bool start(std::string& problem);
    void stop();

    // One request through the mapping and the worker; the HTTP glue calls it once the request
    // is complete.
    Answer serve(const Request& request);
    // The head of a request on `socket` is awaited from now, or has come whole (or the
    // connection is gone): for the bound on a request head's whole time.
    void headAwaited(int socket);
    void headArrived(int socket);

    // The refusal of a request whose Host, or whose Origin's host, is not one of the names the
    // server answers under; empty status 0 when it may be served.
    Answer refuseForeignName(const Request& request);

private:
    View view();
    void logMessages();
    void reapSlowHeads();
    bool loadSettings(std::string& problem);
    std::string store(const Parameters& values);

    ServerOptions options_;
    service::RoofWorker worker_{"talvora-alpaca"};
    Discovery discovery_;
    MHD_Daemon* daemon_ = nullptr;
    std::atomic<std::uint32_t> transactions_{0};
    std::atomic<bool> logging_{false};
    std::thread logger_;
    std::thread reaper_;
    struct Heads {
        std::mutex mutex;
        std::map<int, std::chrono::steady_clock::time_point> waiting;
    } heads_;

    std::mutex mutex_;  // guards what follows
    unsigned lastLink_ = 0;
    SettingsView settings_;
    std::string uniqueId_;
    std::string location_;
    std::string token_;
    double expectedTravel_ = 0;
    std::string holder_;
    HostNames names_;
    std::chrono::steady_clock::time_point holderCheckedAt_{};
};

// A fresh random version-4 UUID, and a random token of hex digits.
std::string randomUuid();
std::string randomToken();

}  // namespace talvora::alpaca
