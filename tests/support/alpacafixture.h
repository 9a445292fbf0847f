#pragma once

// talvora-alpaca as its clients meet it: the program started with a settings file of the
// test's own that names the controller simulator, both on the test's loopback block.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fakecontroller.h"
#include "httpclient.h"
#include "loopbackblock.h"
#include "simulator.h"
#include "simulatorwaits.h"
#include "testutil.h"

namespace talvora::testing {

class AlpacaRoof : public ::testing::Test {
protected:
    AlpacaRoof()
        : address(nextLoopbackAddress()),
          listen(nextLoopbackAddress()),
          discoveryPort(32000 + talvora::tools::loopbackNet()) {}
    ~AlpacaRoof() override { stopServer(); }
    // A failure seen from outside comes with what the server said meanwhile (its end).
    void TearDown() override {
        if (HasFailure() && server != 0) {
            const std::string said = log();
            std::cerr << "talvora-alpaca's log, its end:\n"
                      << said.substr(said.size() > 6000 ? said.size() - 6000 : 0) << "\n";
        }
    }

    void startSimulator(std::chrono::milliseconds travel, double position = 0.0) {
        simulator.reset();
        simulator = std::make_unique<sim::SimulatorServer>(
            address, std::make_unique<sim::ControllerModel>(clock, travel, position),
            nextLoopbackAddress());
    }
    // The settings file: the simulator's address, then `extra`.
    void writeSettings(const std::string& extra = "") {
        std::ofstream(settingsPath()) << "[Talvora]\nIpAddress=" << address << "\n" << extra;
    }
    std::string settingsPath() const { return folder.path() + "/settings.ini"; }
    std::string settingsText() const { return fileText(settingsPath()); }
    // Starts the server, answering discovery on `discoveryPort` when asked to; returns once it
    // answers HTTP.
    void startServer(bool discovery = false) {
        using namespace std::chrono_literals;
        std::vector<std::string> argv = emulated(TALVORA_EMULATOR, TALVORA_ALPACA_PATH);
        argv.insert(argv.end(),
                    {"--listen", listen + ":11111", "--discovery-port",
                     std::to_string(discovery ? discoveryPort : 0), "--settings", settingsPath()});
        server = startProgram(argv, folder.path() + "/server.log", {"HOME=" + folder.path()});
        ASSERT_NE(server, 0);
        const bool up = eventually([&] {
            return http(listen, 11111, "GET", "/management/apiversions", "", 1s).status == 200;
        });
        ASSERT_TRUE(up) << "talvora-alpaca did not come up:\n" << log();
    }
    // SIGTERM; the exit code.
    int stopServer() { return stopProgram(server); }
    std::string log() const { return fileText(folder.path() + "/server.log"); }
    std::size_t pulses() const { return simulator->status().pulses; }
    // A movement is answered as its pulse leaves: the simulator counts it a moment later.
    // The count once it has reached `n` (or after 2 s).
    std::size_t pulsesOnceAt(std::size_t n) const {
        eventually([&] { return pulses() >= n; }, std::chrono::seconds(2));
        return pulses();
    }
    bool heardMore(std::size_t more) const { return testing::heardMore(*simulator, more); }
    bool travelled(double fraction) const { return testing::travelled(*simulator, fraction); }

    SteadyClock clock;
    TempFolder folder;
    std::string address;
    std::string listen;
    int discoveryPort;
    std::unique_ptr<sim::SimulatorServer> simulator;
    pid_t server = 0;
};

}  // namespace talvora::testing
