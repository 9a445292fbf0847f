#pragma once

// The INDI driver as INDI users run it: indiserver starting indi_talvora_roof (and other
// drivers beside it), INDI's own command-line clients, and the controller simulator on the
// test's loopback block. Each test has its own HOME (INDI keeps its config and park files
// there), server port and local socket.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakecontroller.h"
#include "loopbackblock.h"
#include "simulator.h"
#include "simulatorwaits.h"
#include "testutil.h"

namespace talvora::testing {

using namespace talvora::sim;
using namespace std::chrono_literals;

inline const std::string kDevice = "Talvora Roof";

// A port of the test binary's own: its loopback block number picks a range of forty.
inline int nextPort() {
    static std::atomic<int> next{0};
    return 7100 + (talvora::tools::loopbackNet() % 100) * 40 + next++ % 40;
}

class IndiRoof : public ::testing::Test {
protected:
    IndiRoof() : address(nextLoopbackAddress()), port(std::to_string(nextPort())) {}
    ~IndiRoof() override { stopServer(); }

    void startSimulator(std::chrono::milliseconds travel, Faults faults = {},
                        double position = 0.0) {
        simulator.reset();
        simulator = std::make_unique<SimulatorServer>(
            address, std::make_unique<ControllerModel>(clock, travel, position),
            nextLoopbackAddress());
        simulator->setFaults(faults);
    }

    // indiserver with our driver and `others` beside it (INDI's telescope simulator, say).
    void startServer(const std::vector<std::string>& others = {}) {
        std::vector<std::string> argv = {
            "indiserver",       "-v", "-p", port, "-u", home.path() + "/indiserver.sock",
            TALVORA_INDI_DRIVER};
        argv.insert(argv.end(), others.begin(), others.end());
        server = talvora::testing::startProgram(argv, home.path() + "/indiserver.log",
                                                {"HOME=" + home.path()});
        ASSERT_NE(server, 0);
        // Up once the driver's properties can be read.
        for (int i = 0; i < 100; ++i) {
            if (get("DEVICE_ADDRESS.ADDRESS", 0.5).exitCode == 0) {
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "indiserver did not come up:\n" << serverLog();
    }

    void stopServer() { talvora::testing::stopProgram(server); }

    Outcome client(std::vector<std::string> args) {
        const std::string tool = args.front();
        args.front() = "/usr/bin/" + tool;
        return runProgram(args, home.path() + "/" + tool + ".txt", nullptr,
                          {"HOME=" + home.path()});
    }
    // indi_getprop of one element ("DOME_PARK.PARK", or "DOME_PARK._STATE"); its value in
    // output.
    Outcome get(const std::string& element, double seconds = 2) {
        return client({"indi_getprop", "-p", port, "-t", std::to_string(seconds), "-1",
                       kDevice + "." + element});
    }
    std::string value(const std::string& element) {
        std::string v = get(element).output;
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) {
            v.pop_back();
        }
        return v;
    }
    void set(const std::string& assignment) {
        const Outcome o = client({"indi_setprop", "-p", port, kDevice + "." + assignment});
        ASSERT_EQ(o.exitCode, 0) << assignment << ": " << o.output;
    }
    // Waits with indi_eval until `expression` holds, at most `seconds`. Names in quotes stand
    // for the device's elements: switches read 1 for On, lights and states 0 Idle, 1 Ok,
    // 2 Busy, 3 Alert.
    bool waitFor(const std::string& expression, double seconds = 10) {
        std::string e = expression;
        for (std::size_t at = e.find("\"@"); at != std::string::npos; at = e.find("\"@", at)) {
            e.replace(at, 2, "\"" + kDevice + ".");
        }
        // indi_eval's own -t bounds only its wait for the properties, not for the expression.
        const std::string bound = std::to_string(static_cast<int>(seconds + 0.5));
        const Outcome o = runProgram(
            {"/usr/bin/timeout", bound, "/usr/bin/indi_eval", "-p", port, "-t", bound, "-w", e},
            home.path() + "/indi_eval.txt", nullptr, {"HOME=" + home.path()});
        return o.exitCode == 0;
    }
    void connect() {
        set("DEVICE_ADDRESS.ADDRESS=" + address);
        set("CONNECTION.CONNECT=On");
        ASSERT_TRUE(waitFor("\"@CONNECTION.CONNECT\"==1 && \"@ROOF_STATUS._STATE\"==1"))
            << serverLog();
    }
    std::string serverLog() const { return fileText(home.path() + "/indiserver.log"); }
    // Waits until indiserver's log holds `text`: the driver's words reach it through the
    // server a moment after the property they explain.
    ::testing::AssertionResult logSays(const std::string& text, double seconds = 5) const {
        const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(seconds));
        if (talvora::testing::eventually(
                [&] { return serverLog().find(text) != std::string::npos; }, bound)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the server's log did not say \"" << text << "\":\n"
                                             << serverLog();
    }
    std::size_t pulses() const { return simulator->status().pulses; }
    bool heardMore(std::size_t more) const { return testing::heardMore(*simulator, more); }
    bool travelled(double fraction) const { return testing::travelled(*simulator, fraction); }

    SteadyClock clock;
    TempFolder home;
    std::string address;
    std::string port;
    std::unique_ptr<SimulatorServer> simulator;
    pid_t server = 0;
};

}  // namespace talvora::testing
