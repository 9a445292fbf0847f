// The command-line host, run as its own process, against the simulator on loopback: the exit
// code and the sentence a user reads.

#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "descriptor.h"
#include "fakecontroller.h"
#include "fakehost.h"
#include "guardoverride.h"
#include "lockfiles.h"
#include "lockfolder.h"
#include "movementlock.h"
#include "simulator.h"
#include "simulatorwaits.h"
#include "testutil.h"

using namespace talvora::sim;
using namespace std::chrono_literals;
using talvora::testing::nextLoopbackAddress;
using talvora::testing::Outcome;
using talvora::testing::runProgram;
using talvora::testing::TempFolder;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

class HostCli : public ::testing::Test {
protected:
    // The settings file exists from the start: --settings names a file that must.
    HostCli() : address(nextLoopbackAddress()) { writeSettings(""); }
    void startSimulator(std::chrono::milliseconds travel, Faults faults = {},
                        double position = 0.0) {
        simulator.reset();  // its address is taken again
        simulator = std::make_unique<SimulatorServer>(
            address, std::make_unique<ControllerModel>(clock, travel, position),
            nextLoopbackAddress());
        simulator->setFaults(faults);
    }
    // Runs talvora-host with the test's own settings file and runtime folder; `whileRunning`
    // is called with the child's pid. Runs at once each need their own `log`.
    Outcome host(std::vector<std::string> args,
                 const std::function<void(pid_t)>& whileRunning = nullptr,
                 const std::string& log = "output.txt") {
        // Nothing may go to the controller's default address: a run that links names a
        // loopback address, given or stored (or a name that the resolver refuses itself).
        const bool links = !args.empty() && std::find_if(args.begin(), args.end(), [](auto& a) {
                                                return a == "status" || a == "open" ||
                                                       a == "close" || a == "goto" || a == "sync";
                                            }) != args.end();
        const bool named = std::find_if(args.begin(), args.end(), [](auto& a) {
                               return a.rfind("--address", 0) == 0;
                           }) != args.end();
        const std::string stored = settingsText();
        if (links && !named && stored.find("IpAddress=127.") == std::string::npos &&
            stored.find("IpAddress=bad host name") == std::string::npos) {
            ADD_FAILURE() << "this run would talk to the default controller address";
            return Outcome{};
        }
        return runProgram(commandLine(args), folder.path() + "/" + log, whileRunning,
                          {"XDG_RUNTIME_DIR=" + folder.path()});
    }
    // Starts talvora-host as host() does and returns at once with its pid (0: not started).
    pid_t startHost(const std::vector<std::string>& args, const std::string& log) {
        return talvora::testing::startProgram(commandLine(args), folder.path() + "/" + log,
                                              {"XDG_RUNTIME_DIR=" + folder.path()});
    }
    std::vector<std::string> commandLine(const std::vector<std::string>& args) const {
        std::vector<std::string> all = runAs;
        const std::vector<std::string> program = asOther.empty() ? hostCommand() : asOther;
        all.insert(all.end(), program.begin(), program.end());
        all.insert(all.end(), {"--settings", settingsPath()});
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    std::string settingsPath() const { return folder.path() + "/settings.ini"; }
    // talvora-host, through the emulator when it is built for another architecture.
    static std::vector<std::string> hostCommand() {
        return talvora::testing::emulated(TALVORA_EMULATOR, TALVORA_HOST_PATH);
    }
    std::string settingsText() const { return talvora::testing::fileText(settingsPath()); }
    void writeSettings(const std::string& text) const {
        std::ofstream(settingsPath(), std::ios::binary) << text;
    }
    // Waits, at most `bound`, until the simulator has seen `n` pulses.
    bool waitForPulses(std::size_t n, std::chrono::milliseconds bound = 5s) {
        for (auto waited = 0ms; waited < bound; waited += 10ms) {
            if (simulator->status().pulses >= n) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The lock's folders as the packages make them: root's and open to the roof's group alone,
    // the lock's own sticky; TALVORA_LOCK_DIR names them until the test ends. Needs root.
    void packagedLockFolder() {
        ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(settingsPath().c_str(), 0644), 0);
        const std::filesystem::path locks = std::filesystem::path(folder.path()) / "locks";
        for (const auto& [made, mode] : {std::pair{locks, 03770}, {locks / "roofs", 02770}}) {
            std::filesystem::create_directory(made);
            ASSERT_EQ(::chown(made.c_str(), 0, kRoofGroup), 0);
            ASSERT_EQ(::chmod(made.c_str(), static_cast<mode_t>(mode)), 0);
        }
        lockDirBefore_ = std::getenv("TALVORA_LOCK_DIR");
        ::setenv("TALVORA_LOCK_DIR", locks.c_str(), 1);
    }
    void TearDown() override {
        if (!lockDirBefore_.empty()) {
            ::setenv("TALVORA_LOCK_DIR", lockDirBefore_.c_str(), 1);
        }
    }
    // talvora-host and the plug-in copied where other users may reach them (not the build's
    // folder), as a command line for asOther.
    std::vector<std::string> copiedHost() const {
        namespace fs = std::filesystem;
        const fs::path copies = fs::path(folder.path()) / "other";
        if (!fs::exists(copies / "talvora-host")) {
            fs::create_directories(copies);
            fs::copy_file(TALVORA_HOST_PATH, copies / "talvora-host");
            fs::copy_file(TALVORA_PLUGIN_PATH, copies / "libTalvora.so");
            fs::permissions(copies / "talvora-host", fs::perms(0755));
            fs::permissions(copies / "libTalvora.so", fs::perms(0755));
        }
        std::vector<std::string> command = hostCommand();
        command.back() = (copies / "talvora-host").string();
        command.insert(command.end(), {"--plugin", (copies / "libTalvora.so").string()});
        return command;
    }
    // For runAs: the account `uid`, a member of the roof's group.
    static std::vector<std::string> memberOfTheRoof(uid_t uid) {
        return {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                "--groups=" + std::to_string(kRoofGroup)};
    }
    static constexpr gid_t kRoofGroup = 64123;

    // Put before the program: another user's run, for one; and the program that user runs.
    std::vector<std::string> runAs;
    std::vector<std::string> asOther;
    SteadyClock clock;
    TempFolder folder;
    std::string address;
    std::unique_ptr<SimulatorServer> simulator;

private:
    std::string lockDirBefore_;
};

// Both limit switches on is a fault that status shows as the inputs read it (measured before:
// "between", and both limits false).
TEST_F(HostCli, StatusShowsBothLimitsOnAsTheyRead) {
    simulator.reset();
    talvora::testing::FakeController controller(address, talvora::testing::nextLoopbackAddress());
    controller.always("!relio sndgrd 0 0#", talvora::testing::text("!relio sndgrd 0 0:1#"));
    controller.always("!relio sndgrd 0 1#", talvora::testing::text("!relio sndgrd 0 1:1#"));
    const Outcome json = host({"--address", address, "--json", "status"});
    const auto doc = nlohmann::json::parse(json.output);
    EXPECT_EQ(doc["roof"], "both-limits") << json.output;
    EXPECT_EQ(doc["limits"]["open"], true);
    EXPECT_EQ(doc["limits"]["closed"], true);
    EXPECT_THAT(host({"--address", address, "status"}, nullptr, "text.txt").output,
                HasSubstr("roof:      both limit switches read on"));
}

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
                HasSubstr("the roof was not opened: the safe-to-move interlock (input 2) "
                          "refuses (it does not read 0); nothing was sent."));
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
    // A run's --address is never stored.
    // No address until one is given or stored: the plug-in's default is the host's business.
    EXPECT_THAT(host({"get", "IpAddress"}).output,
                HasSubstr("IpAddress= (not set: give --address"));
    EXPECT_THAT(host({"get", "IpAddress"}).output, ::testing::Not(HasSubstr("192.168.1.123")));

    // A stored name that does not resolve, as a host application may have left it.
    writeSettings("[Talvora]\nIpAddress=bad host name\n");
    const Outcome unresolved = host({"status"});
    EXPECT_EQ(unresolved.exitCode, 1);
    EXPECT_THAT(unresolved.output,
                HasSubstr("the controller address 'bad host name' does not resolve"));
}

// A pulse at the time-out would start a roof that stands part-way: nothing is sent.
TEST_F(HostCli, ATimeOutEndsTheMovementWithNothingSent) {
    startSimulator(60s);
    // The stored travel time-out is the default of --timeout, in the tools' own section.
    ASSERT_EQ(host({"set", "TravelTimeout", "1"}).exitCode, 0);
    EXPECT_THAT(settingsText(), HasSubstr("[talvora-host]\nTravelTimeout=1"));
    const Outcome open = host({"--address", address, "open"});
    EXPECT_EQ(open.exitCode, 1);
    EXPECT_THAT(open.output, HasSubstr("did not reach its open limit within 1 s; it may still be "
                                       "moving, or stand part-way. Nothing was sent"));
    EXPECT_EQ(simulator->status().pulses, 1u);
    EXPECT_EQ(simulator->status().travel, Travel::Opening);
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

    // Before the pulse, while the readings before it are under way: nothing is sent at all.
    Faults late;
    late.late = 300ms;
    startSimulator(60s, late);
    const Outcome early = host({"--address", address, "open"}, [&](pid_t pid) {
        for (int i = 0; i < 200 && simulator->status().commands < 2; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ::kill(pid, SIGINT);
    });
    EXPECT_EQ(early.exitCode, 130) << early.output;
    EXPECT_THAT(early.output, HasSubstr("interrupted; nothing was sent"));
    EXPECT_EQ(simulator->status().pulses, 0u);
}

// A run killed in travel leaves the roof moving: the next run finds it part-way and pulses
// nothing (a pulse would stop it there, or start it again) until it has reached a limit.
TEST_F(HostCli, AfterARunKilledInTravelTheNextPulsesNothingUntilTheRoofIsKnown) {
    startSimulator(60s);
    const Outcome killed = host({"--address", address, "open"}, [&](pid_t pid) {
        for (int i = 0; i < 200 && simulator->status().pulses == 0; ++i) {
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(300ms);
        ::kill(pid, SIGKILL);
    });
    ASSERT_EQ(simulator->status().pulses, 1u);
    for (const char* verb : {"open", "close"}) {
        const Outcome next = host({"--address", address, verb});
        EXPECT_EQ(next.exitCode, 1) << next.output;
        EXPECT_THAT(next.output, HasSubstr("may still be moving (it was moving when the last "
                                           "link ended)"));
    }
    EXPECT_EQ(simulator->status().pulses, 1u);
    EXPECT_EQ(simulator->status().travel, Travel::Opening);

    // A run that ended its movement, however, leaves nothing behind.
    startSimulator(600ms);
    EXPECT_EQ(host({"--address", address, "open"}).exitCode, 0);
    startSimulator(60s, {}, 0.5);
    const Outcome partWay = host({"--address", address, "--timeout", "1", "close"});
    EXPECT_THAT(partWay.output, ::testing::Not(HasSubstr("when the last link ended")));
    EXPECT_EQ(simulator->status().pulses, 1u);
}

TEST_F(HostCli, SettingsAreCheckedAndKeptWithTheDriversKeys) {
    EXPECT_EQ(host({"set", "RelayPulseTime", "0.75"}).exitCode, 0);
    EXPECT_EQ(host({"set", "checkSafeInput8", "1"}).exitCode, 0);
    const Outcome bad = host({"set", "RelayPulseTime", "soon"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_THAT(bad.output, HasSubstr("RelayPulseTime: 'soon' is not a number."));
    EXPECT_EQ(host({"set", "Colour", "red"}).exitCode, 2);
    const Outcome all = host({"get"});
    EXPECT_THAT(all.output, HasSubstr("RelayPulseTime=0.75"));
    EXPECT_THAT(all.output, HasSubstr("checkSafeInput8=1"));
    EXPECT_EQ(settingsText(), "[Talvora]\nRelayPulseTime=0.75\ncheckSafeInput8=1\n");

    // The plug-in reads them: a 750 ms pulse.
    startSimulator(600ms);
    EXPECT_EQ(host({"--address", address, "open"}).exitCode, 0);
    EXPECT_EQ(simulator->status().lastPulse, "!relio rlpulse 0 0 750#");
    // What another program stored finer than milliseconds is what the plug-in reads: shown so.
    writeSettings("[Talvora]\nRelayPulseTime=0.0505\n");
    EXPECT_EQ(host({"get", "RelayPulseTime"}).output, "RelayPulseTime=0.0505\n");
}

// A settings file kept elsewhere through a link stays there, the link a link (measured before:
// the link was replaced by a file, its target no longer followed); a file this user may not
// write is not replaced behind its owner's back (measured before: it was, through the folder).
TEST_F(HostCli, SetWritesThroughALinkAndNotOverAFileItMayNotWrite) {
    namespace fs = std::filesystem;
    const fs::path kept = fs::path(folder.path()) / "elsewhere" / "roof.ini";
    fs::create_directories(kept.parent_path());
    std::ofstream(kept) << "[Talvora]\nRelayPulseTime=0.5\n";
    fs::remove(settingsPath());
    fs::create_symlink(fs::path("elsewhere") / "roof.ini", settingsPath());
    EXPECT_EQ(host({"set", "RelayPulseTime", "0.75"}).exitCode, 0);
    EXPECT_TRUE(fs::is_symlink(settingsPath()));
    EXPECT_THAT(talvora::testing::fileText(kept.string()), HasSubstr("RelayPulseTime=0.75"));

    fs::remove(settingsPath());
    writeSettings("[Talvora]\nRelayPulseTime=0.5\n");
    ASSERT_EQ(::chmod(settingsPath().c_str(), 0444), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(settingsPath().c_str(), 65534, 65534), 0);  // someone else's
    }
    const Outcome refused = host({"set", "RelayPulseTime", "0.75"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_THAT(refused.output, HasSubstr("may not be written by this user"));
    EXPECT_THAT(talvora::testing::fileText(settingsPath()), HasSubstr("RelayPulseTime=0.5"));
}

TEST_F(HostCli, UsageErrorsExitWithTwo) {
    writeSettings("[Talvora]\nIpAddress=" + address + "\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"fly"},
                                                 {"goto"},
                                                 {"goto", "north"},
                                                 {"--timeout", "x", "open"},
                                                 {"--timeout", "0.001", "open"},
                                                 {"--timeout", "86401", "close"}}) {
        const Outcome outcome = host(args);
        EXPECT_EQ(outcome.exitCode, 2) << outcome.output;
        EXPECT_THAT(outcome.output, HasSubstr("usage: talvora-host"));
    }
    EXPECT_THAT(host({"--help"}).output, Not(HasSubstr("talvora-host:")));
}

// Rule 1 of following a movement: on a single-button drive a pulse to a roof at the limit
// asked for would move it away. Measured before: 'close' on a closed roof opened it fully.
TEST_F(HostCli, ARoofAlreadyThereIsSentNothing) {
    startSimulator(600ms);
    const Outcome close = host({"--address", address, "close"});
    EXPECT_EQ(close.exitCode, 0) << close.output;
    EXPECT_THAT(close.output, HasSubstr("the roof is already closed; nothing was sent."));
    startSimulator(600ms, {}, 1.0);
    EXPECT_EQ(simulator->status().pulses, 0u);
    EXPECT_THAT(host({"--address", address, "open"}).output, HasSubstr("already open"));
    EXPECT_EQ(simulator->status().pulses, 0u);
}

// Measured before: one lost poll reply in twenty stopped the roof part-way, and a lost pulse
// reply printed "the roof was not opened" while the roof opened.
TEST_F(HostCli, LostRepliesDoNotStopTheRoof) {
    Faults lossy;
    lossy.dropShare = 0.05;
    startSimulator(3s, lossy);
    const Outcome open = host({"--address", address, "open"});
    EXPECT_EQ(open.exitCode, 0) << open.output;
    EXPECT_THAT(open.output, HasSubstr("roof open after"));

    Faults noPulseReply;
    noPulseReply.losePulseReplies = true;
    simulator->setFaults(noPulseReply);
    const Outcome close = host({"--address", address, "close"});
    EXPECT_EQ(close.exitCode, 0) << close.output;
    EXPECT_THAT(close.output, HasSubstr("roof closed after"));
    EXPECT_EQ(simulator->status().pulses, 2u);
    EXPECT_EQ(simulator->status().position, 0.0);
}

// Each run is a fresh driver: abort reaches the run that moves the roof, and only it.
TEST_F(HostCli, AbortStopsTheMovementThatAnotherRunFollows) {
    startSimulator(60s);
    const Outcome idle = host({"--address", address, "abort"});
    EXPECT_EQ(idle.exitCode, 1);
    EXPECT_THAT(idle.output,
                HasSubstr("nothing is moving the roof on " + address + ". Nothing was sent."));

    Outcome second;
    Outcome abort;
    const Outcome open = host({"--address", address, "open"}, [&](pid_t pid) {
        ASSERT_TRUE(waitForPulses(1));
        second = host({"--address", address, "close"}, nullptr, "second.txt");
        abort = host({"--address", address, "abort"}, nullptr, "abort.txt");
        (void)pid;
    });
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_THAT(second.output, HasSubstr(") is moving it; wait for it"));
    EXPECT_THAT(second.output, HasSubstr("(process "));
    EXPECT_EQ(abort.exitCode, 0) << abort.output;
    EXPECT_THAT(abort.output, HasSubstr("stopped"));
    EXPECT_EQ(open.exitCode, 1);
    EXPECT_THAT(open.output,
                HasSubstr("stopped on request from outside ('talvora-host abort', or Stop on the "
                          "observatory page); a stop pulse was sent"));
    EXPECT_EQ(simulator->status().pulses, 2u);
    EXPECT_EQ(simulator->status().travel, Travel::Stopped);
}

// The safe-to-move interlock turns to refuse a moment before the closing roof arrives, with
// every reply of the controller late: the reading that a stop would be decided on is older than
// the arrival, so the roof is let arrive, and no stop pulse starts it again.
TEST_F(HostCli, AnInterlockNearArrivalOnASlowControllerStartsNothing) {
    struct Case {
        std::chrono::milliseconds late;
        double before;  // seconds before the arrival
    };
    for (const Case c : {Case{400ms, 1.4}, Case{400ms, 1.0}, Case{200ms, 0.6}}) {
        SCOPED_TRACE(::testing::Message() << c.late.count() << " ms late, " << c.before << " s");
        Faults late;
        late.late = c.late;
        startSimulator(6s, late, 1.0);
        writeSettings("[Talvora]\nIpAddress=" + address +
                      "\ncheckSafeInput3=1\n[talvora-host]\nTravelSeconds=6\n");
        bool startedNothing = false;
        const Outcome closed = host({"close"}, [&](pid_t) {
            startedNothing =
                talvora::testing::interlockNearArrivalStartsNothing(*simulator, c.before / 6, 20s);
        });
        EXPECT_TRUE(startedNothing) << closed.output;
        EXPECT_EQ(closed.exitCode, 0) << closed.output;
        EXPECT_EQ(simulator->status().position, 0.0) << closed.output;
        EXPECT_EQ(simulator->status().pulses, 1u) << closed.output;
        EXPECT_THAT(closed.output, HasSubstr("it is let arrive")) << closed.output;
    }
}

// The lock file of a run that moves the roof removed or replaced under it: a second run is
// refused all the same, and an abort still stops the first.
TEST_F(HostCli, ALockFileThatGoesUnderAMovingRunLetsNoSecondRunIn) {
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        void (*go)(const std::string& lockFile);
    } cases[] = {
        {"removed", talvora::testing::removeFile},
        {"replaced", talvora::testing::replaceFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startSimulator(60s);
        talvora::LockPaths paths;
        std::string problem;
        ASSERT_TRUE(talvora::MovementLock::pathsFor(address, paths, problem)) << problem;
        Outcome second;
        Outcome abort;
        const Outcome open = host({"--address", address, "open"}, [&](pid_t) {
            ASSERT_TRUE(waitForPulses(1));
            ASSERT_TRUE(fs::exists(paths.lockFile));
            c.go(paths.lockFile);
            second = host({"--address", address, "close"}, nullptr, "second.txt");
            abort = host({"--address", address, "abort"}, nullptr, "abort.txt");
        });
        EXPECT_EQ(second.exitCode, 1) << second.output;
        EXPECT_THAT(second.output, HasSubstr("(process "));
        EXPECT_EQ(abort.exitCode, 0) << abort.output;
        EXPECT_EQ(open.exitCode, 1);
        EXPECT_EQ(simulator->status().pulses, 2u) << "two runs pulsed the roof";
        EXPECT_EQ(simulator->status().travel, Travel::Stopped);
    }
}

TEST_F(HostCli, ScriptsGetJsonVersionsAndEitherOptionForm) {
    startSimulator(600ms);
    const Outcome status = host({"--address=" + address, "status", "--json"});
    EXPECT_EQ(status.exitCode, 0) << status.output;
    EXPECT_EQ(json::parse(status.output)["roof"], "closed");
    EXPECT_EQ(host({"get", "checkSafeInput3"}).output, "checkSafeInput3=0 (default)\n");
    const Outcome unknown = host({"get", "Colour"});
    EXPECT_EQ(unknown.exitCode, 2);  // an unknown key is a usage error
    EXPECT_THAT(unknown.output, HasSubstr("unknown setting 'Colour'"));

    const Outcome version = host({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_THAT(version.output, HasSubstr("talvora-host 1."));
    // A usage error gets a line, --help the whole text.
    const Outcome usage = host({"fly"});
    EXPECT_THAT(usage.output, Not(HasSubstr("commands:")));
    EXPECT_THAT(host({"--help"}).output, HasSubstr("Subcommands:"));
}

// --json gives values of their own types, as the manual's schema says: scripts compare them
// without parsing sentences.
TEST_F(HostCli, JsonValuesAreTyped) {
    startSimulator(600ms, {}, 1.0);
    simulator->setInput(2, 1);  // the safe-to-move interlock refuses
    writeSettings(
        "[Talvora]\ncheckSafeInput3=1\nRelayPulseTime=0,5\n[talvora-host]\n"
        "TravelTimeout=90\n");
    const json linked = json::parse(host({"--address", address, "status", "--json"}).output);
    EXPECT_EQ(linked["linked"], true);
    EXPECT_EQ(linked["port"], 10000);
    EXPECT_EQ(linked["firmware"], "sim-1.0");
    EXPECT_TRUE(linked["error"].is_null());
    EXPECT_TRUE(linked["problem"].is_null());
    EXPECT_EQ(linked["roof"], "open");
    EXPECT_EQ(linked["limits"], json::parse(R"({"open":true,"closed":false})"));
    EXPECT_EQ(linked["interlocks"],
              json::parse(R"({"safeToMove":{"input":2,"enabled":true,"state":"refuses"},)"
                          R"("mountParked":{"input":7,"enabled":false,"state":"allows"}})"));
    EXPECT_EQ(linked["ignoredDatagrams"], 0);

    Faults silent;
    silent.silent = true;
    simulator->setFaults(silent);
    const Outcome lost = host({"--address", address, "status", "--json"});
    EXPECT_EQ(lost.exitCode, 1);
    const json unlinked = json::parse(lost.output.substr(0, lost.output.find('\n')));
    EXPECT_EQ(unlinked["linked"], false);
    EXPECT_EQ(unlinked["error"], 203);
    EXPECT_THAT(unlinked["problem"].get<std::string>(), HasSubstr("no valid answer"));
    EXPECT_TRUE(unlinked["firmware"].is_null());
    EXPECT_EQ(unlinked["roof"], "unknown");
    EXPECT_TRUE(unlinked["limits"]["open"].is_null());
    EXPECT_EQ(unlinked["interlocks"]["safeToMove"]["state"], "no-answer");

    EXPECT_EQ(
        json::parse(host({"get", "--json"}).output),
        json::parse(R"({"IpAddress":{"value":null,"default":true,"refused":null},)"
                    R"("RelayPulseTime":{"value":1,"default":true,"refused":"0,5"},)"
                    R"("checkSafeInput3":{"value":true,"default":false,"refused":null},)"
                    R"("checkSafeInput8":{"value":false,"default":true,"refused":null},)"
                    R"("TravelTimeout":{"value":90,"default":false,"refused":null},)"
                    R"("MountParkWait":{"value":120,"default":true,"refused":null},)"
                    R"("WeatherFile":{"value":null,"default":true,"refused":null},)"
                    R"("WeatherUnsafe":{"value":"rain,wet","default":true,"refused":null},)"
                    R"("WeatherMaxAge":{"value":120,"default":true,"refused":null},)"
                    R"("WeatherSettle":{"value":5,"default":true,"refused":null},)"
                    R"("SafetyMonitorUrl":{"value":null,"default":true,"refused":null},)"
                    R"("WeatherUrl":{"value":null,"default":true,"refused":null},)"
                    R"("ObservingConditionsUrl":{"value":null,"default":true,"refused":null},)"
                    R"("CloudCoverMax":{"value":50,"default":true,"refused":null},)"
                    R"("WindMax":{"value":12,"default":true,"refused":null},)"
                    R"("GustMax":{"value":18,"default":true,"refused":null},)"
                    R"("HumidityMax":{"value":95,"default":true,"refused":null},)"
                    R"("DewMargin":{"value":1,"default":true,"refused":null},)"
                    R"("ClientSilence":{"value":0,"default":true,"refused":null},)"
                    R"("UnsafeDelay":{"value":60,"default":true,"refused":null},)"
                    R"("ReopenHold":{"value":30,"default":true,"refused":null},)"
                    R"("MountUrl":{"value":null,"default":true,"refused":null},)"
                    R"("MqttBroker":{"value":null,"default":true,"refused":null},)"
                    R"("MqttUser":{"value":null,"default":true,"refused":null},)"
                    R"("MqttPasswordFile":{"value":null,"default":true,"refused":null},)"
                    R"("MqttCaFile":{"value":null,"default":true,"refused":null},)"
                    R"("MqttTopic":{"value":"talvora","default":true,"refused":null},)"
                    R"("MqttDiscovery":{"value":"homeassistant","default":true,"refused":null},)"
                    R"("MqttCommands":{"value":"off","default":true,"refused":null}})"));
}

// What the controller says is shown, never obeyed: bytes that are no text, and a terminal's
// escape that would re-title it, come out escaped, in the terminal and in JSON alike.
TEST_F(HostCli, TheControllersTextIsShownEscaped) {
    talvora::testing::FakeController fake(nextLoopbackAddress(), nextLoopbackAddress());
    fake.always("!seletek version#",
                talvora::testing::text("!seletek version:fw-\xff\xfe\x1b]0;owned\x07#"));
    fake.always("!relio sndgrd 0 0#", talvora::testing::text("!relio sndgrd 0 0:0#"));
    fake.always("!relio sndgrd 0 1#", talvora::testing::text("!relio sndgrd 0 1:1#"));
    const Outcome plain = host({"--address", fake.address(), "status"});
    EXPECT_EQ(plain.exitCode, 0) << plain.output;
    EXPECT_THAT(plain.output, HasSubstr("firmware:  fw-\\xff\\xfe\\x1b]0;owned\\x07"));
    EXPECT_EQ(plain.output.find('\x1b'), std::string::npos);
    const Outcome typed = host({"--address", fake.address(), "status", "--json"});
    EXPECT_EQ(typed.exitCode, 0) << typed.output;
    EXPECT_EQ(json::parse(typed.output)["firmware"], "fw-\\xff\\xfe\\x1b]0;owned\\x07");
}

// From part-way a single-button roof may run either way. Measured before: the line said
// "opening" while the roof closed, and after the wrong-way pulse went on from the old start.
TEST_F(HostCli, ProgressSaysMovingUntilTheWayIsKnown) {
    startSimulator(1500ms, {}, 0.5);
    simulator->press();  // opens, and stops part-way: its next pulse closes it
    std::this_thread::sleep_for(100ms);
    simulator->press();
    const Outcome open = host({"--address", address, "open"});
    EXPECT_EQ(open.exitCode, 0) << open.output;
    const std::string& out = open.output;
    const auto turned = out.find("the roof went the wrong way and reached its closed limit");
    ASSERT_NE(turned, std::string::npos) << out;
    EXPECT_EQ(out.find("moving 0 s"), 0u) << out;
    EXPECT_EQ(out.find("opening"), out.find("opening 0 s", turned)) << out;
    EXPECT_EQ(out.find("closing"), std::string::npos) << out;
    // The travel from the wrong-way pulse was a whole one: the next estimate is measured on it.
    const std::string settings = settingsText();
    const auto learned = settings.find("TravelSeconds=");
    ASSERT_NE(learned, std::string::npos) << settings;
    const double seconds = std::stod(settings.substr(learned + 14));
    EXPECT_GE(seconds, 1.4);
    EXPECT_LE(seconds, 2.2);
}

// What the controller is asked before a movement starts, and what a silent or refusing one
// costs. Measured before: open asked for the version twice, status against a silent controller
// waited out two time-outs, and an answer of "error" was reported as no answer at all.
TEST_F(HostCli, EachQuestionOnceAndTheControllersOwnAnswer) {
    startSimulator(600ms);
    ASSERT_EQ(host({"--address", address, "open"}).exitCode, 0);
    // The version once, the limits once for the tool's decision and once by the plug-in's open.
    EXPECT_EQ(
        simulator->status().beforeFirstPulse(),
        (std::vector<std::string>{"!seletek version#", "!relio sndgrd 0 0#", "!relio sndgrd 0 1#",
                                  "!relio sndgrd 0 0#", "!relio sndgrd 0 1#"}));

    Faults silent;
    silent.silent = true;
    startSimulator(600ms, silent);
    EXPECT_EQ(host({"--address", address, "status"}).exitCode, 1);
    EXPECT_EQ(simulator->status().commands, 1u);

    Faults error;
    error.answerError = true;
    startSimulator(600ms, error);
    for (const char* command : {"status", "open"}) {
        const Outcome refused = host({"--address", address, command});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_THAT(
            refused.output,
            HasSubstr("answered the version query with an error ('!seletek version:error')"))
            << command;
        EXPECT_THAT(refused.output, Not(HasSubstr("no valid answer"))) << command;
    }
    EXPECT_EQ(simulator->status().pulses, 0u);
}

// Measured before: goto 1e-320 and sync 10 1e-310 ended in an uncaught exception, "0,5" was
// stored and sent as a 0 ms pulse, "1.5abc" was taken, a newline in an address wrote extra
// keys, and an address with a port was stored and later failed as not resolving.
TEST_F(HostCli, BadInputGetsASentenceAndNothingIsStored) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {{"goto", "1e-320"}, 0, "elevation 0"},
        {{"sync", "10", "1e-310"}, 0, "azimuth 10, elevation 1e-310"},
        {{"goto", "1e999"}, 2, "too large or too small"},
        {{"sync", "10", "nan"}, 2, "is not a number"},
        {{"goto", "400"}, 2, "from 0 up to 360 degrees"},
        {{"sync", "10", "95"}, 2, "an elevation from 0 to 90"},
        // A refused value is a usage error, as a refused option is.
        {{"set", "RelayPulseTime", "0,5"}, 2, "use a decimal point, as in 0.5"},
        {{"set", "RelayPulseTime", "1.5abc"}, 2, "is not a number"},
        {{"set", "RelayPulseTime", "0.01"}, 2, "from 0.05 to 30"},
        {{"set", "RelayPulseTime", "31"}, 2, "from 0.05 to 30"},
        {{"set", "RelayPulseTime", "0.0505"}, 2, "whole milliseconds: give 0.05 or 0.051"},
        {{"set", "TravelTimeout", "0"}, 2, "from 1 to 86400"},
        {{"set", "IpAddress", "10.0.0.1\nchecksafeInput3=1"}, 2, "control character"},
        {{"set", "IpAddress", "10.0.0.1:10000"}, 2, "give '10.0.0.1' alone"},
        {{"set", "IpAddress", "roof controller"}, 2, "holds blanks"},
        {{"set", "IpAddress", "300.1.1.1"}, 2, "not a valid IPv4 address"},
        {{"set", "checkSafeInput3", "yes"}, 2, "is 1 (interlock on) or 0 (off)"},
        {{"--address", "10.0.0.1:10000", "status"}, 2, "carries a port"},
    };
    startSimulator(600ms);
    const std::string stored = "[Talvora]\nRelayPulseTime=0.75\nIpAddress=" + address + "\n";
    writeSettings(stored);
    for (const Case& c : cases) {
        const Outcome outcome = host(c.args);
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.args.back() << ": " << outcome.output;
        EXPECT_THAT(outcome.output, HasSubstr(c.says)) << c.args.back();
    }
    EXPECT_EQ(settingsText(), stored);
}

// Measured before: four 'set' runs at once lost keys in 175 of 200 rounds and left fragments
// in the file.
TEST_F(HostCli, SetRunsAtOnceLoseNothing) {
    const char* keys[] = {"RelayPulseTime", "checkSafeInput3", "checkSafeInput8", "IpAddress"};
    const char* values[] = {"0.5", "1", "1", "127.0.0.9"};
    for (int round = 0; round < 10; ++round) {
        std::remove(settingsPath().c_str());
        // All four are started before any is waited for, from this one thread: a program
        // that starts others from several threads at once can hang under qemu's user mode.
        std::vector<pid_t> runs;
        for (int k = 0; k < 4; ++k) {
            runs.push_back(
                startHost({"set", keys[k], values[k]}, "set" + std::to_string(k) + ".txt"));
            ASSERT_NE(runs.back(), 0);
        }
        for (const pid_t run : runs) {
            int status = 0;
            ::waitpid(run, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        const std::string text = settingsText();
        for (int k = 0; k < 4; ++k) {
            EXPECT_THAT(text, HasSubstr(std::string(keys[k]) + "=" + values[k] + "\n"))
                << "round " << round << ":\n"
                << text;
        }
        ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
    }
    // No temporary file is left behind.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        files += entry.path().filename().string().rfind("settings.ini.", 0) == 0 &&
                 entry.path().extension() != ".lock";
    }
    EXPECT_EQ(files, 0u);
}

// Measured before: an unreadable file showed "(not set)" and was overwritten by the next
// 'set' with one key; comments and lines before the first section vanished on every save.
TEST_F(HostCli, TheSettingsFileKeepsWhatItDoesNotChange) {
    const std::string kept =
        "\xEF\xBB\xBF; written by hand\nowner=me\n\n[Other]\nColour = red ; mine\n"
        "[Talvora]\n# our roof\nRelayPulseTime = 2\n\n[Last]\nx=1";
    writeSettings(kept);
    EXPECT_EQ(host({"get", "RelayPulseTime"}).output, "RelayPulseTime=2\n");
    EXPECT_EQ(host({"set", "RelayPulseTime", "0.5"}).exitCode, 0);
    EXPECT_EQ(host({"set", "checkSafeInput3", "1"}).exitCode, 0);
    EXPECT_EQ(settingsText(),
              "\xEF\xBB\xBF; written by hand\nowner=me\n\n[Other]\nColour = red ; mine\n"
              "[Talvora]\n# our roof\nRelayPulseTime=0.5\ncheckSafeInput3=1\n\n[Last]\nx=1");

    // A file that is not a settings file is never written over, and every command says so.
    const std::string garbage = "[Talvora]\nIpAddress=" + address + "\nthis is not a setting\n";
    writeSettings(garbage);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"get"}, {"set", "RelayPulseTime", "0.5"}, {"status"}}) {
        const Outcome outcome = host(args);
        EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
        EXPECT_THAT(outcome.output, HasSubstr("line 3 is neither a [section]"));
    }
    EXPECT_EQ(settingsText(), garbage);

    // One that cannot be read says the system's reason.
    std::filesystem::remove(settingsPath());
    std::filesystem::create_directory(settingsPath());
    const Outcome unreadable = host({"set", "RelayPulseTime", "0.5"});
    EXPECT_EQ(unreadable.exitCode, 1);
    EXPECT_THAT(unreadable.output, HasSubstr("Is a directory"));
    std::filesystem::remove(settingsPath());

    // Nor does a write fail without saying why.
    writeSettings("");
    std::vector<std::string> command = hostCommand();
    command.insert(command.end(), {"--settings", settingsPath() + "/sub/settings.ini", "set",
                                   "checkSafeInput3", "1"});
    const Outcome cannot = runProgram(command, folder.path() + "/output.txt");
    EXPECT_EQ(cannot.exitCode, 1);
    EXPECT_THAT(cannot.output, HasSubstr("Not a directory"));
}

// The travel time of a whole movement is learned for the next progress bar.
TEST_F(HostCli, TheTravelTimeIsLearnedInTheToolsOwnSection) {
    startSimulator(600ms);
    EXPECT_EQ(host({"--address", address, "open"}).exitCode, 0);
    EXPECT_THAT(settingsText(), HasSubstr("[talvora-host]\nTravelSeconds="));
    EXPECT_THAT(host({"get"}).output, Not(HasSubstr("TravelSeconds")));
}

// Measured before: a mistyped --settings path fell back to the defaults, and with no address
// given or stored, status linked to the X2 plug-in's default address.
TEST_F(HostCli, ALinkingCommandNeedsAnAddressAndAGivenSettingsFileMustExist) {
    // A plug-in that cannot load: should the check be missing, the run still sends nothing.
    const std::string missing = folder.path() + "/no-such-settings.ini";
    std::vector<std::string> run = hostCommand();
    run.insert(run.end(), {"--plugin", folder.path() + "/none.so", "--settings", missing});
    for (const char* verb : {"status", "open", "get"}) {
        std::vector<std::string> argv = run;
        argv.push_back(verb);
        const Outcome o = talvora::testing::runProgram(argv, folder.path() + "/o.txt", nullptr, {});
        EXPECT_EQ(o.exitCode, 1) << verb;
        EXPECT_THAT(o.output, HasSubstr("the settings file " + missing + " does not exist"))
            << verb;
    }
    std::vector<std::string> set = run;
    set.insert(set.end(), {"set", "RelayPulseTime", "0.5"});
    EXPECT_EQ(talvora::testing::runProgram(set, folder.path() + "/o.txt", nullptr, {}).exitCode, 0);

    run = hostCommand();
    run.insert(run.end(), {"--plugin", folder.path() + "/none.so", "--settings", settingsPath()});
    for (const char* verb : {"status", "open", "close", "pulse", "abort", "goto"}) {
        std::vector<std::string> argv = run;
        argv.push_back(verb);
        if (std::string(verb) == "goto") {
            argv.push_back("10");
        }
        const Outcome o = talvora::testing::runProgram(argv, folder.path() + "/o.txt", nullptr, {});
        EXPECT_EQ(o.exitCode, 1) << verb;
        EXPECT_THAT(o.output, HasSubstr("no controller address: give --address")) << verb;
    }
}

// A dropped ssh session used to end the run at once (exit 129) and abandon the movement.
TEST_F(HostCli, AHangUpDoesNotAbandonAMovement) {
    startSimulator(1500ms);
    const Outcome open = host({"--address", address, "open"}, [&](pid_t pid) {
        ASSERT_TRUE(waitForPulses(1));
        ::kill(pid, SIGHUP);
    });
    EXPECT_EQ(open.exitCode, 0) << open.output;
    EXPECT_THAT(open.output, HasSubstr("roof open after"));
}

// The roof's own button: one pulse, on purpose, and never while another program moves it.
TEST_F(HostCli, PulseSendsExactlyOnePulse) {
    startSimulator(60s);
    Outcome pulse = host({"--address", address, "pulse"});
    EXPECT_EQ(pulse.exitCode, 0) << pulse.output;
    EXPECT_THAT(pulse.output, HasSubstr("one pulse sent"));
    EXPECT_EQ(simulator->status().pulses, 1u);
    EXPECT_EQ(simulator->status().travel, Travel::Opening);
    // Part-way and moving: the pulse stops it, whatever the interlocks say.
    simulator->setInput(2, 1);
    writeSettings("[Talvora]\ncheckSafeInput3=1\n");
    pulse = host({"--address", address, "pulse"});
    EXPECT_EQ(pulse.exitCode, 0) << pulse.output;
    EXPECT_EQ(simulator->status().travel, Travel::Stopped);

    // At a limit it would start the roof: the interlocks decide.
    startSimulator(60s);
    simulator->setInput(2, 1);
    pulse = host({"--address", address, "pulse"});
    EXPECT_EQ(pulse.exitCode, 1);
    EXPECT_THAT(pulse.output, HasSubstr("the safe-to-move interlock (input 2) refuses; nothing "
                                        "was sent"));
    simulator->setInput(2, 0);
    writeSettings("");
    Outcome during;
    host({"--address", address, "open"}, [&](pid_t) {
        ASSERT_TRUE(waitForPulses(1));
        during = host({"--address", address, "pulse"}, nullptr, "pulse.txt");
        host({"--address", address, "abort"}, nullptr, "abort.txt");
    });
    EXPECT_EQ(during.exitCode, 1);
    EXPECT_THAT(during.output, HasSubstr("talvora-host (process "));
    EXPECT_EQ(simulator->status().pulses, 2u);  // the open's and the abort's
}

// The plug-in takes part in the roof's lock, as the host application runs it beside our other
// programs: while talvora-host moves the roof, the application's open and close are refused
// and its abort asks talvora-host to stop (measured before: both pulsed under it, and the roof
// ended the wrong way); while the plug-in moves the roof, talvora-host is refused and names the
// application, and its abort is made at the plug-in's next completion poll.
TEST_F(HostCli, ThePluginTakesPartInTheRoofsLock) {
    startSimulator(60s);
    talvora::testing::PluginLibrary plugin;
    talvora::testing::HostServices services;
    services.settings->strings["Talvora/IpAddress"] = address;
    talvora::testing::HostDriver application(plugin, services);
    ASSERT_EQ(application->establishLink(), 0);

    const Outcome open = host({"--address", address, "open"}, [&](pid_t) {
        ASSERT_TRUE(waitForPulses(1));
        EXPECT_EQ(application->dapiClose(), 206);
        EXPECT_EQ(application->dapiOpen(), 206);
        EXPECT_EQ(simulator->status().pulses, 1u) << "the plug-in pulsed under talvora-host";
        EXPECT_EQ(application->dapiAbort(), 0);
    });
    EXPECT_EQ(open.exitCode, 1) << open.output;
    EXPECT_THAT(open.output, HasSubstr("stopped on request from outside"));
    EXPECT_EQ(simulator->status().pulses, 2u);  // talvora-host's open and its stop

    // Half open, so that the plug-in's close is under way for as long as this takes, however
    // slowly it runs (under an emulator, too).
    startSimulator(60s, {}, 0.5);
    ASSERT_EQ(application->dapiClose(), 0);
    ASSERT_TRUE(waitForPulses(1));
    const Outcome refused = host({"--address", address, "open"}, nullptr, "refused.txt");
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    // Named after the program that loaded it: this test (or the emulator that runs it).
    std::string program;
    std::getline(std::ifstream("/proc/self/comm"), program);
    EXPECT_THAT(refused.output,
                HasSubstr(program + "'s Talvora plug-in (process " + std::to_string(::getpid())));
    // The host application polls while talvora-host asks for the stop, from this thread: no
    // program is started while another thread of ours runs (under an emulator the child could
    // hang before it runs).
    const Outcome abort = host(
        {"--address", address, "abort"},
        [&](pid_t) {
            for (int polls = 0; polls < 200 && simulator->status().pulses < 2; ++polls) {
                bool complete = false;
                application->dapiIsCloseComplete(&complete);
                std::this_thread::sleep_for(50ms);
            }
        },
        "abort.txt");
    EXPECT_EQ(abort.exitCode, 0) << abort.output;
    EXPECT_EQ(simulator->status().pulses, 2u);  // the plug-in's close and its stop
    EXPECT_EQ(simulator->status().travel, Travel::Stopped);
    // Stopped, the plug-in holds the lock no more.
    EXPECT_FALSE(talvora::MovementLock::holderOf(address).held);
}

// The lock file removed while the plug-in moves the roof: another program is refused all the
// same (the plug-in still listens), and the plug-in's next completion poll says it, once.
TEST_F(HostCli, ALockFileRemovedUnderThePluginIsSaidAtItsNextPoll) {
    startSimulator(60s, {}, 0.5);
    talvora::testing::PluginLibrary plugin;
    talvora::testing::HostServices services;
    services.settings->strings["Talvora/IpAddress"] = address;
    talvora::testing::HostDriver application(plugin, services);
    ASSERT_EQ(application->establishLink(), 0);
    ASSERT_EQ(application->dapiClose(), 0);
    ASSERT_TRUE(waitForPulses(1));
    talvora::LockPaths paths;
    std::string problem;
    ASSERT_TRUE(talvora::lockPaths(address, paths, problem)) << problem;
    ASSERT_TRUE(std::filesystem::remove(paths.lockFile));

    const Outcome refused = host({"--address", address, "open"}, nullptr, "refused.txt");
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    // Its name was in the file; the kernel still says which process it is.
    EXPECT_THAT(refused.output, HasSubstr("(process " + std::to_string(::getpid())));
    EXPECT_EQ(simulator->status().pulses, 1u) << "two programs pulsed the roof";
    ::testing::internal::CaptureStderr();
    for (int polls = 0; polls < 3; ++polls) {
        bool complete = false;
        EXPECT_EQ(application->dapiIsCloseComplete(&complete), 0);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::string sentence = "the roof's lock file " + paths.lockFile +
                                 " was removed or replaced while this movement held it";
    EXPECT_THAT(said, HasSubstr(sentence));
    EXPECT_EQ(said.find(sentence), said.rfind(sentence)) << said;
    EXPECT_EQ(application->dapiAbort(), 0);
    EXPECT_EQ(simulator->status().pulses, 2u);
}

// Only the roof's users share its lock: another account of the roof's group is refused while
// root moves the roof, and may stop it; an account outside the group can neither take the lock
// (measured before: any account could, and so keep the roof from closing) nor reach its holder.
TEST_F(HostCli, OnlyTheRoofsUsersShareItsLock) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as other users: run it as root "
                        "(sudo build/tests/host_cli_test), as a root login's ./run-tests does";
    }
    startSimulator(60s);
    packagedLockFolder();
    const std::vector<std::string> member = memberOfTheRoof(65534);
    const std::vector<std::string> outsider = {"setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};
    // An outsider takes no lock, so it holds none that would keep the roof from moving.
    asOther = copiedHost();
    runAs = outsider;
    const Outcome squat = host({"--address", address, "open"}, nullptr, "squat.txt");
    runAs.clear();
    asOther.clear();
    EXPECT_EQ(squat.exitCode, 1) << squat.output;
    EXPECT_THAT(squat.output, HasSubstr("Permission denied"));
    EXPECT_EQ(simulator->status().pulses, 0u);

    Outcome second;
    Outcome outsiders;
    Outcome abort;
    const Outcome open = host({"--address", address, "open"}, [&](pid_t) {
        ASSERT_TRUE(waitForPulses(1));
        asOther = copiedHost();
        runAs = member;
        second = host({"--address", address, "close"}, nullptr, "second.txt");
        runAs = outsider;
        outsiders = host({"--address", address, "abort"}, nullptr, "outsider.txt");
        EXPECT_EQ(simulator->status().pulses, 1u) << "the outsider's abort reached the roof";
        runAs = member;
        abort = host({"--address", address, "abort"}, nullptr, "abort.txt");
        runAs.clear();
        asOther.clear();
    });
    // Only a member may set the guard aside: the folder's rules.
    asOther = copiedHost();
    runAs = outsider;
    const Outcome asideByOutsider =
        host({"--address", address, "guard", "off", "--for", "1h"}, nullptr, "aside1.txt");
    runAs = member;
    const Outcome asideByMember =
        host({"--address", address, "guard", "off", "--for", "1h"}, nullptr, "aside2.txt");
    runAs.clear();
    asOther.clear();
    EXPECT_EQ(asideByOutsider.exitCode, 1) << asideByOutsider.output;
    EXPECT_THAT(asideByOutsider.output, HasSubstr("was not changed"));
    EXPECT_EQ(asideByMember.exitCode, 0) << asideByMember.output;
    EXPECT_TRUE(talvora::guardAsideOf(address).aside);
    EXPECT_EQ(second.exitCode, 1) << second.output;
    EXPECT_THAT(second.output, HasSubstr("talvora-host (process "));
    EXPECT_THAT(second.output, HasSubstr(", user root) is moving it; wait for it"));
    EXPECT_EQ(outsiders.exitCode, 1) << outsiders.output;
    EXPECT_THAT(outsiders.output, HasSubstr("Permission denied"));
    EXPECT_EQ(abort.exitCode, 0) << abort.output;
    EXPECT_EQ(open.exitCode, 1);
    EXPECT_THAT(open.output, HasSubstr("stopped on request from outside"));
    EXPECT_EQ(simulator->status().pulses, 2u);
    EXPECT_EQ(simulator->status().travel, Travel::Stopped);
}

// In the packages' sticky folder, what a member's run leaves behind is its own: a run killed
// in travel leaves its socket, which another member may not remove, and the guard set aside by
// one member is another's to end (measured before: the second member could take no lock,
// "Address already in use", and could not end the aside, "Operation not permitted"). Nobody
// removes the lock file of another.
TEST_F(HostCli, AMembersRunThatDiedLeavesNothingThatStopsAnother) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as other users: run it as root "
                        "(sudo build/tests/host_cli_test), as a root login's ./run-tests does";
    }
    startSimulator(1500ms);
    packagedLockFolder();
    asOther = copiedHost();
    runAs = memberOfTheRoof(65534);
    const Outcome aside =
        host({"--address", address, "guard", "off", "--for", "1h"}, nullptr, "aside.txt");
    const Outcome killed = host({"--address", address, "open"}, [&](pid_t pid) {
        ASSERT_TRUE(waitForPulses(1));
        ::kill(pid, SIGKILL);
    });
    ASSERT_EQ(aside.exitCode, 0) << aside.output;
    ASSERT_NE(killed.exitCode, 0);
    ASSERT_TRUE(
        talvora::testing::eventually([&] { return simulator->status().position >= 1.0; }, 10s));

    runAs = memberOfTheRoof(65533);
    talvora::LockPaths paths;
    std::string problem;
    ASSERT_TRUE(talvora::lockPaths(address, paths, problem)) << problem;
    std::vector<std::string> remove = runAs;
    remove.insert(remove.end(), {"rm", "-f", paths.lockFile});
    const Outcome removed = runProgram(remove, folder.path() + "/rm.txt", nullptr, {});
    const Outcome watched = host({"--address", address, "guard", "on"}, nullptr, "on.txt");
    const Outcome close = host({"--address", address, "close"}, nullptr, "close.txt");
    runAs.clear();
    asOther.clear();
    EXPECT_NE(removed.exitCode, 0) << "a member removed another's lock file";
    EXPECT_TRUE(std::filesystem::exists(paths.lockFile));
    EXPECT_EQ(watched.exitCode, 0) << watched.output;
    EXPECT_FALSE(talvora::guardAsideOf(address).aside);
    EXPECT_EQ(close.exitCode, 0) << close.output;
    EXPECT_EQ(simulator->status().pulses, 2u);
    EXPECT_EQ(simulator->status().position, 0.0);
}

namespace {

std::string myUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "uid " + std::to_string(::geteuid());
}

}  // namespace

// No lock operation blocks. A local user who holds the roof's lock name and never answers, with
// its backlog full, is refused at once and named; the name a holder gives is shown beside the
// process and user the kernel gives; silent clients of the lock do not hold up a stop.
TEST_F(HostCli, TheMovementLockNeverHangsAndNamesItsHolder) {
    startSimulator(60s);
    runAs = {"timeout", "20"};  // a hang shows as exit 124, not as a test that never ends
    {
        const auto squatter = talvora::testing::lockSocket(address, 0);
        const auto queued = talvora::testing::silentLockClients(address, 64);
        for (const char* verb : {"open", "pulse", "abort"}) {
            const Outcome o = host({"--address", address, verb});
            EXPECT_EQ(o.exitCode, 1) << verb << ": " << o.output;
            EXPECT_THAT(o.output, HasSubstr("answers nothing")) << verb;
        }
        EXPECT_EQ(simulator->status().pulses, 0u);
    }
    {
        // A forged name: whoever it claims to be, the kernel says who it is.
        const auto holder = talvora::testing::lockSocket(address, 4, "indi_talvora_roof");
        const Outcome o = host({"--address", address, "close"});
        EXPECT_EQ(o.exitCode, 1) << o.output;
        EXPECT_THAT(o.output, HasSubstr("indi_talvora_roof (process " + std::to_string(::getpid()) +
                                        ", user " + myUser() + ")"));
    }
    // Forty silent clients while talvora-host moves the roof: its stop is still asked and made.
    Outcome abort;
    const Outcome open = host({"--address", address, "open"}, [&](pid_t) {
        ASSERT_TRUE(waitForPulses(1));
        const auto silent = talvora::testing::silentLockClients(address, 40);
        EXPECT_EQ(silent.size(), 40u);
        abort = host({"--address", address, "abort"}, nullptr, "abort.txt");
    });
    EXPECT_EQ(abort.exitCode, 0) << abort.output;
    EXPECT_EQ(open.exitCode, 1) << open.output;
    EXPECT_EQ(simulator->status().pulses, 2u);
}
