#pragma once

// What the stop benchmark's cases share: the programs they start and end, a simulated
// controller on the benchmark's loopback block, plain HTTP requests, and the Alpaca cases
// (alpaca_latency.cpp).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loopbackblock.h"
#include "simulator.h"

namespace talvora::latency {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talvora::sim::ControllerModel;
using talvora::sim::Faults;
using talvora::sim::SimulatorServer;

// The benchmark's own folder (the programs' settings and logs).
extern std::string folder;
// What a case found besides its time, printed after its figures ("5 exchanges before the
// pulse"); the last run's.
extern std::string note;

pid_t spawn(const std::vector<std::string>& argv);
void reap(pid_t pid, bool kill = false);
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound);
double ms(Clock::duration d);

class Controller {
public:
    explicit Controller(int n, std::chrono::milliseconds late = 0ms,
                        std::chrono::milliseconds travel = 60s)
        : address(talvora::tools::loopbackAddress(n)) {
        server = std::make_unique<SimulatorServer>(
            address, std::make_unique<ControllerModel>(clock, travel, 0.0),
            talvora::tools::loopbackAddress(n + 100));
        Faults faults;
        faults.late = late;
        server->setFaults(faults);
    }
    std::size_t pulses() const { return server->status().pulses; }
    // From `from` until the controller has seen `n` pulses; negative when it did not in time.
    double pulseAfter(Clock::time_point from, std::size_t n) const {
        if (!waitUntil([&] { return pulses() >= n; }, 10s)) {
            return -1;
        }
        return ms(Clock::now() - from);
    }

    talvora::SteadyClock clock;
    std::string address;
    std::unique_ptr<SimulatorServer> server;
};

// One GET on a fresh connection; its time to the whole answer, or -1.
double get(const std::string& address, int port, const std::string& path);
void put(const std::string& address, int port, const std::string& path, const std::string& form);
// Starts talvora-alpaca for the controller at `address`, listening on `listen`; 0 when it
// did not come up.
// `extra` is more of its settings file.
pid_t startAlpaca(int n, const std::string& address, const std::string& listen,
                  const std::string& extra = "");

// The Alpaca cases; each returns its time in ms, or -1 when it got no answer in time.
double alpacaAbort(int n);
double alpacaParallel(int n);
double alpacaOpenAnswer(int n);
double alpacaAbortAnswer(int n);
double alpacaLimitNotice(int n);
// The MQTT cases (mqtt_latency.cpp).
double mqttLimitNotice(int n);
double mqttStuckAbort(int n);

}  // namespace talvora::latency
