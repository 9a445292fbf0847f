// The command-line host, run as its own process, against the simulator on loopback: the exit
// code and the sentence a user reads.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakecontroller.h"
#include "simulator.h"
#include "testutil.h"

using namespace talvora::sim;
using namespace std::chrono_literals;
using talvora::testing::nextLoopbackAddress;
using talvora::testing::Outcome;
using talvora::testing::runProgram;
using talvora::testing::TempFolder;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs talvora-host with `args` in `folder`; `whileRunning` is called with the child's pid.
Outcome runHost(const std::vector<std::string>& args, const std::string& folder,
                const std::function<void(pid_t)>& whileRunning = nullptr) {
    std::vector<std::string> all{TALVORA_HOST_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(all, folder + "/output.txt", whileRunning);
}

}  // namespace

class HostCli : public ::testing::Test {
protected:
    HostCli() : address(nextLoopbackAddress()) {}
    void startSimulator(std::chrono::milliseconds travel, Faults faults = {}) {
        simulator = std::make_unique<SimulatorServer>(
            address, std::make_unique<ControllerModel>(clock, travel, 0.0), nextLoopbackAddress());
        simulator->setFaults(faults);
    }
    Outcome host(std::vector<std::string> args,
                 const std::function<void(pid_t)>& whileRunning = nullptr) {
        std::vector<std::string> all{"--settings", folder.path() + "/settings.ini"};
        all.insert(all.end(), args.begin(), args.end());
        return runHost(all, folder.path(), whileRunning);
    }

    SteadyClock clock;
    TempFolder folder;
    std::string address;
    std::unique_ptr<SimulatorServer> simulator;
};

// A controller that answers from the wrong port looks silent; status says what was heard.
TEST_F(HostCli, StatusNamesTheSenderOfIgnoredDatagrams) {
    Faults otherPort;
    otherPort.fromOtherPort = true;
    startSimulator(600ms, otherPort);
    const Outcome status = host({"--address", address, "status"});
    EXPECT_EQ(status.exitCode, 1) << status.output;
    EXPECT_THAT(status.output, HasSubstr("ignored:   1 datagram from " + address + ":"));
    EXPECT_THAT(status.output, Not(HasSubstr(address + ":10000 (only")));
}

TEST_F(HostCli, OpensAndClosesTheRoofWithProgress) {
    startSimulator(600ms);
    ASSERT_EQ(host({"set", "IpAddress", address}).exitCode, 0);
    const Outcome status = host({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.output;
    EXPECT_THAT(status.output, HasSubstr("firmware:  sim-1.0"));
    EXPECT_THAT(status.output, HasSubstr("roof:      closed"));
    const Outcome open = host({"open"});
    EXPECT_EQ(open.exitCode, 0) << open.output;
    EXPECT_THAT(open.output, HasSubstr("opening 0 s"));
    EXPECT_THAT(open.output, HasSubstr("roof open after"));
    const Outcome close = host({"close"});
    EXPECT_EQ(close.exitCode, 0) << close.output;
    EXPECT_THAT(close.output, HasSubstr("roof closed after"));
    EXPECT_EQ(simulator->status().pulses, 2u);
}

TEST_F(HostCli, AnInterlockThatRefusesIsNamed) {
    startSimulator(600ms);
    simulator->setInput(2, 1);
    host({"set", "checkSafeInput3", "1"});
    const Outcome open = host({"--address", address, "open"});
    EXPECT_EQ(open.exitCode, 1);
    EXPECT_THAT(open.output,
                HasSubstr("the roof was not opened: the safe-to-move interlock refuses: "
                          "input 2 does not read 0."));
    EXPECT_EQ(simulator->status().pulses, 0u);
}

TEST_F(HostCli, ASilentControllerAndABadAddressAreExplained) {
    Faults silent;
    silent.silent = true;
    startSimulator(600ms, silent);
    const Outcome quiet = host({"--address", address, "open"});
    EXPECT_EQ(quiet.exitCode, 1);
    EXPECT_THAT(quiet.output, HasSubstr("no valid answer from " + address +
                                        ":10000: check the controller's power, its network "
                                        "cable and the address."));
    const Outcome unresolved = host({"--address", "bad host name", "status"});
    EXPECT_EQ(unresolved.exitCode, 1);
    EXPECT_THAT(unresolved.output,
                HasSubstr("the controller address 'bad host name' does not resolve"));
    // A run's --address is never stored.
    EXPECT_THAT(host({"get", "IpAddress"}).output, HasSubstr("IpAddress=(not set)"));
}

TEST_F(HostCli, ARoofThatNeverArrivesIsStoppedAtTheTimeOut) {
    startSimulator(60s);
    const Outcome open = host({"--address", address, "--timeout", "1", "open"});
    EXPECT_EQ(open.exitCode, 1);
    EXPECT_THAT(open.output, HasSubstr("did not reach its open limit within 1 s; a stop pulse "
                                       "was sent"));
    EXPECT_EQ(simulator->status().pulses, 2u);
    EXPECT_EQ(simulator->status().travel, Travel::Stopped);
}

TEST_F(HostCli, CtrlCWhileTheRoofMovesSendsAStop) {
    startSimulator(60s);
    const Outcome open = host({"--address", address, "open"}, [&](pid_t pid) {
        for (int i = 0; i < 200 && simulator->status().pulses == 0; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid, SIGINT);
    });
    EXPECT_EQ(open.exitCode, 130);
    EXPECT_THAT(open.output, HasSubstr("interrupted; a stop pulse was sent"));
    EXPECT_EQ(simulator->status().pulses, 2u);
}

TEST_F(HostCli, SettingsAreCheckedAndKeptWithTheDriversKeys) {
    EXPECT_EQ(host({"set", "RelayPulseTime", "0.75"}).exitCode, 0);
    EXPECT_EQ(host({"set", "checkSafeInput8", "1"}).exitCode, 0);
    const Outcome bad = host({"set", "RelayPulseTime", "soon"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_THAT(bad.output, HasSubstr("RelayPulseTime is a number of seconds"));
    EXPECT_EQ(host({"set", "Colour", "red"}).exitCode, 1);
    const Outcome all = host({"get"});
    EXPECT_THAT(all.output, HasSubstr("RelayPulseTime=0.75"));
    EXPECT_THAT(all.output, HasSubstr("checkSafeInput8=1"));
    std::ifstream file(folder.path() + "/settings.ini");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "[Talvora]\nRelayPulseTime=0.75\ncheckSafeInput8=1\n");

    // The plug-in reads them: a 750 ms pulse.
    startSimulator(600ms);
    EXPECT_EQ(host({"--address", address, "open"}).exitCode, 0);
    EXPECT_EQ(simulator->status().lastPulse, "!relio rlpulse 0 0 750#");
}

TEST_F(HostCli, UsageErrorsExitWithTwo) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"fly"},
                                                 {"goto"},
                                                 {"goto", "north"},
                                                 {"--timeout", "x", "open"}}) {
        const Outcome outcome = host(args);
        EXPECT_EQ(outcome.exitCode, 2) << outcome.output;
        EXPECT_THAT(outcome.output, HasSubstr("usage: talvora-host"));
    }
    EXPECT_THAT(host({"--help"}).output, Not(HasSubstr("talvora-host:")));
}
