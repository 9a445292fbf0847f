// The INDI driver as INDI users run it: indiserver starting indi_talvora_roof, INDI's own
// command-line clients, and the controller simulator on the test's loopback block. Each test
// has its own HOME (INDI keeps its config and park files there), server port and local socket.

#include <gmock/gmock.h>

#include "indifixture.h"
#include "journal.h"
#include "manpage.h"

extern char** environ;

using namespace talvora::sim;
using namespace std::chrono_literals;
using talvora::testing::nextLoopbackAddress;
using talvora::testing::Outcome;
using talvora::testing::runProgram;
using talvora::testing::Stopwatch;
using talvora::testing::TempFolder;
using ::testing::HasSubstr;

using talvora::testing::IndiRoof;

TEST_F(IndiRoof, OpensAndClosesAndTheParkStateFollowsTheLimits) {
    startSimulator(1500ms);
    startServer();
    connect();
    EXPECT_EQ(value("ROOF_FIRMWARE.VERSION"), "sim-1.0");
    EXPECT_TRUE(waitFor("\"@DOME_PARK.PARK\"==1 && \"@DOME_PARK._STATE\"==1"));

    set("DOME_PARK.UNPARK=On");
    EXPECT_TRUE(waitFor("\"@DOME_PARK._STATE\"==2"));
    ASSERT_TRUE(
        waitFor("\"@DOME_PARK.UNPARK\"==1 && \"@DOME_PARK._STATE\"==1 && "
                "\"@ROOF_STATUS.OPENED\"==1"))
        << serverLog();
    EXPECT_EQ(pulses(), 1u);

    set("DOME_MOTION.DOME_CCW=On");
    ASSERT_TRUE(
        waitFor("\"@DOME_PARK.PARK\"==1 && \"@DOME_PARK._STATE\"==1 && "
                "\"@DOME_MOTION._STATE\"==1"));
    EXPECT_EQ(pulses(), 2u);
    EXPECT_TRUE(logSays("roof closed after"));
    // Each movement in the roof's journal beside its lock, which every program shares.
    std::vector<std::string> said;
    for (const talvora::JournalEntry& e : talvora::readJournal(
             talvora::roofJournalPath(address), std::chrono::system_clock::now() - 1h, -1)) {
        if (e.address == address) {
            EXPECT_EQ(e.program, "indi_talvora_roof") << e.text;
            said.push_back(e.who + ": " + e.text);
        }
    }
    EXPECT_THAT(said, ::testing::Contains(HasSubstr("an INDI client: opening the roof")));
    EXPECT_THAT(said, ::testing::Contains(HasSubstr("roof closed after")));
}

// On a single-button drive a pulse to a roof at its limit would move it away.
TEST_F(IndiRoof, AskingForTheStateTheRoofIsInSendsNothing) {
    startSimulator(1500ms);
    startServer();
    connect();
    set("DOME_PARK.PARK=On");
    EXPECT_TRUE(waitFor("\"@DOME_PARK.PARK\"==1 && \"@DOME_PARK._STATE\"==1", 2));
    set("DOME_MOTION.DOME_CCW=On");
    std::this_thread::sleep_for(700ms);  // what the worker might have sent by now
    EXPECT_EQ(pulses(), 0u);
    EXPECT_TRUE(logSays("already closed; nothing was sent"));

    startSimulator(1500ms, {}, 1.0);
    ASSERT_TRUE(waitFor("\"@DOME_PARK.UNPARK\"==1"));
    set("DOME_PARK.UNPARK=On");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(pulses(), 0u);
}

// Two ABORTs from INDI's own client against a slow controller are one stop: one stop pulse,
// and the switch ends Ok for both rather than Busy for ever.
TEST_F(IndiRoof, TwoAbortsAreOneStop) {
    Faults slow;
    slow.late = 200ms;
    startSimulator(30s, slow);
    startServer();
    connect();
    set("DOME_PARK.UNPARK=On");
    ASSERT_TRUE(waitFor("\"@ROOF_STATUS.MOVING\"==2"));
    std::this_thread::sleep_for(1500ms);  // off its closed limit
    set("DOME_ABORT_MOTION.ABORT=On");
    set("DOME_ABORT_MOTION.ABORT=On");
    EXPECT_TRUE(waitFor("\"@DOME_ABORT_MOTION._STATE\"==1 && \"@ROOF_STATUS.MOVING\"==0", 10))
        << serverLog();
    EXPECT_EQ(pulses(), 2u);
    EXPECT_EQ(simulator->status().travel, Travel::Stopped);
}

// The other way while moving would only stop the roof; abort stops it part-way, and the park
// state then says neither, in Alert, until it is closed.
TEST_F(IndiRoof, TheOtherWayIsRefusedWhileMovingAndAbortStopsPartWay) {
    startSimulator(30s);
    startServer();
    connect();
    set("DOME_PARK.UNPARK=On");
    ASSERT_TRUE(waitFor("\"@ROOF_STATUS.MOVING\"==2"));
    set("DOME_PARK.PARK=On");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(pulses(), 1u);
    EXPECT_EQ(simulator->status().travel, Travel::Opening);
    EXPECT_TRUE(logSays("the roof is opening; stop it first"));

    set("DOME_ABORT_MOTION.ABORT=On");
    ASSERT_TRUE(waitFor("\"@ROOF_STATUS.MOVING\"==0"));
    EXPECT_EQ(pulses(), 2u);
    EXPECT_EQ(simulator->status().travel, Travel::Stopped);
    EXPECT_TRUE(
        waitFor("\"@DOME_PARK.PARK\"==0 && \"@DOME_PARK.UNPARK\"==0 && "
                "\"@DOME_PARK._STATE\"==3"));

    // From part-way the single-button drive closes, as it last opened.
    set("DOME_PARK.PARK=On");
    EXPECT_TRUE(waitFor("\"@DOME_PARK.PARK\"==1 && \"@DOME_PARK._STATE\"==1", 15));
    EXPECT_EQ(pulses(), 3u);
}

TEST_F(IndiRoof, InterlocksRefuseAndSayWhich) {
    startSimulator(1500ms);
    simulator->setInput(2, 1);
    startServer();
    set("ROOF_INTERLOCKS.CHECK_SAFE_TO_MOVE=On");
    set("ROOF_MOUNT_PARK_WAIT.MOUNT_PARK_WAIT=0");  // a close refused at once
    connect();
    EXPECT_TRUE(waitFor("\"@ROOF_STATUS.SAFE_TO_MOVE\"==3"));
    set("DOME_PARK.UNPARK=On");
    EXPECT_TRUE(waitFor("\"@DOME_PARK._STATE\"==3 && \"@DOME_PARK.PARK\"==1"));
    EXPECT_TRUE(
        logSays("the safe-to-move interlock (input 2) refuses (it does "
                "not read 0); nothing was sent"));

    // The other way, and the other interlock.
    startSimulator(1500ms, {}, 1.0);
    simulator->setInput(7, 1);
    set("ROOF_INTERLOCKS.CHECK_SAFE_TO_MOVE=Off");
    set("ROOF_INTERLOCKS.CHECK_MOUNT_PARKED=On");
    ASSERT_TRUE(waitFor("\"@DOME_PARK.UNPARK\"==1 && \"@ROOF_STATUS.MOUNT_PARKED\"==3"));
    set("DOME_MOTION.DOME_CCW=On");
    EXPECT_TRUE(waitFor("\"@DOME_MOTION._STATE\"==3"));
    EXPECT_TRUE(logSays("the mount-parked interlock (input 7) refuses"));
    EXPECT_EQ(pulses(), 0u);
}

// A park file that says parked, and a roof moved by hand, never mislead a client.
TEST_F(IndiRoof, TheParkStateComesFromTheLimitsNotFromMemory) {
    std::filesystem::create_directories(home.path() + "/.indi");
    std::ofstream(home.path() + "/.indi/ParkData.xml")
        << "<parkdata><device name=\"Talvora Roof\"><parkstatus>true</parkstatus>"
           "</device></parkdata>\n";
    startSimulator(1500ms, {}, 1.0);
    startServer();
    connect();
    EXPECT_TRUE(
        waitFor("\"@DOME_PARK.UNPARK\"==1 && \"@DOME_PARK.PARK\"==0 && "
                "\"@DOME_PARK._STATE\"==1"));
    simulator->press();  // by hand, at the roof
    EXPECT_TRUE(waitFor("\"@DOME_PARK.PARK\"==1 && \"@DOME_PARK._STATE\"==1", 10));
    EXPECT_EQ(pulses(), 0u);
}

TEST_F(IndiRoof, ASilentControllerIsAFailedConnection) {
    Faults silent;
    silent.silent = true;
    startSimulator(1500ms, silent);
    startServer();
    set("DEVICE_ADDRESS.ADDRESS=" + address);
    set("CONNECTION.CONNECT=On");
    EXPECT_TRUE(waitFor("\"@CONNECTION._STATE\"==3 && \"@CONNECTION.CONNECT\"==0"));
    EXPECT_TRUE(logSays("no valid answer from " + address + ":10000"));
}

// INDI serves every client from one thread, which must never wait for the controller: with a
// controller that answers 450 ms late, a property is still read in less than one exchange.
TEST_F(IndiRoof, ASlowControllerNeverHoldsTheEventLoop) {
    Faults slow;
    slow.late = 450ms;
    startSimulator(20s, slow);
    startServer();
    connect();
    set("DOME_PARK.UNPARK=On");
    ASSERT_TRUE(waitFor("\"@ROOF_STATUS.MOVING\"==2"));
    // Each new setting goes round the driver's event loop and back. Spread over a few seconds,
    // so that a loop that waited for exchanges would be caught waiting.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(170ms);
        const std::string seconds = std::to_string(100 + i);
        const Stopwatch watch;
        set("ROOF_TRAVEL_TIMEOUT.TRAVEL_TIMEOUT=" + seconds);
        EXPECT_TRUE(waitFor("\"@ROOF_TRAVEL_TIMEOUT.TRAVEL_TIMEOUT\"==" + seconds, 5));
        EXPECT_LT(watch.elapsed().count(), 400) << "milliseconds for setting " << seconds;
        EXPECT_EQ(value("DOME_PARK._STATE"), "Busy");
    }
}

// The voluntary context switches of one thread of `pid` so far: how often it slept and woke.
long wakes(pid_t pid, pid_t thread) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) +
                         "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

// The driver of indiserver `server`: its one child.
pid_t driverOf(pid_t server) {
    std::ifstream children("/proc/" + std::to_string(server) + "/task/" + std::to_string(server) +
                           "/children");
    pid_t driver = 0;
    children >> driver;
    return driver;
}

// An idle roof costs nothing: INDI's thread sleeps until there is news, and the controller is
// read at the polling period the user set. Measured before: the INDI thread woke five times a
// second on a timer, and the roof was read twice a second whatever the period.
TEST_F(IndiRoof, AnIdleRoofIsReadAtThePollingPeriodAndWakesNobody) {
    startSimulator(20s);
    startServer();
    set("POLLING_PERIOD.PERIOD_MS=2000");
    connect();
    const pid_t driver = driverOf(server);
    ASSERT_GT(driver, 0);
    std::this_thread::sleep_for(500ms);
    const long before = wakes(driver, driver);
    const std::size_t asked = simulator->status().commands;
    std::this_thread::sleep_for(4100ms);
    // Two readings of both limits, give or take one at either end.
    const std::size_t readings = (simulator->status().commands - asked) / 2;
    EXPECT_GE(readings, 1u);
    EXPECT_LE(readings, 3u);
    EXPECT_LE(wakes(driver, driver) - before, 2) << "wakes of the INDI thread in 4 s";
}

TEST_F(IndiRoof, ATravelTimeOutSendsNothingAndEndsInAlert) {
    startSimulator(30s);
    startServer();
    set("ROOF_TRAVEL_TIMEOUT.TRAVEL_TIMEOUT=1");
    connect();
    set("DOME_PARK.UNPARK=On");
    ASSERT_TRUE(waitFor("\"@DOME_PARK._STATE\"==3 && \"@ROOF_STATUS.MOVING\"==0", 10));
    EXPECT_EQ(pulses(), 1u);
    EXPECT_EQ(simulator->status().travel, Travel::Opening);
    EXPECT_TRUE(
        logSays("did not reach its open limit within 1 s; it may still be "
                "moving, or stand part-way. Nothing was sent"));
}

// A single-button drive started from part-way runs the other way; one more pulse at that limit
// sends it the right way.
TEST_F(IndiRoof, AWrongDirectionIsPulsedOnceMoreAndLostRepliesDoNotStopIt) {
    Faults lossy;
    lossy.dropShare = 0.1;
    startSimulator(1500ms, lossy, 0.5);  // found part-way: its first pulse opens it
    startServer();
    connect();
    set("DOME_PARK.PARK=On");
    ASSERT_TRUE(waitFor("\"@DOME_PARK.PARK\"==1 && \"@DOME_PARK._STATE\"==1", 20)) << serverLog();
    EXPECT_EQ(pulses(), 2u);
    EXPECT_TRUE(logSays("went the wrong way and reached its open limit"));

    // A standing roof whose readings get lost now and then: only the status lights say so.
    Faults lossier;
    lossier.dropShare = 0.3;
    simulator->setFaults(lossier);
    EXPECT_TRUE(waitFor("\"@ROOF_STATUS._STATE\"==3", 10));
    EXPECT_FALSE(waitFor("\"@DOME_PARK._STATE\"!=1 || \"@DOME_PARK.PARK\"!=1", 4));
    EXPECT_EQ(pulses(), 2u);
}

TEST_F(IndiRoof, SettingsSurviveARestartAndTheAddressWaitsForADisconnect) {
    startSimulator(1500ms);
    startServer();
    set("RELAY_PULSE.PULSE_SECONDS=0.5");
    set("ROOF_INTERLOCKS.CHECK_MOUNT_PARKED=On");
    set("ROOF_TRAVEL_TIMEOUT.TRAVEL_TIMEOUT=45");
    set("POLLING_PERIOD.PERIOD_MS=700");
    connect();
    set("DEVICE_ADDRESS.ADDRESS=127.0.0.9");
    EXPECT_TRUE(waitFor("\"@DEVICE_ADDRESS._STATE\"==3"));
    EXPECT_EQ(value("DEVICE_ADDRESS.ADDRESS"), address);
    stopServer();

    startServer();
    EXPECT_EQ(value("DEVICE_ADDRESS.ADDRESS"), address);
    EXPECT_EQ(value("RELAY_PULSE.PULSE_SECONDS"), "0.5");
    EXPECT_EQ(value("ROOF_INTERLOCKS.CHECK_MOUNT_PARKED"), "On");
    EXPECT_EQ(value("ROOF_TRAVEL_TIMEOUT.TRAVEL_TIMEOUT"), "45");
    EXPECT_EQ(value("POLLING_PERIOD.PERIOD_MS"), "700");
    connect();
    set("DOME_PARK.UNPARK=On");
    ASSERT_TRUE(waitFor("\"@DOME_PARK.UNPARK\"==1 && \"@DOME_PARK._STATE\"==1"));
    EXPECT_EQ(simulator->status().lastPulse, "!relio rlpulse 0 0 500#");
}

// Stopping the server, or closing the driver's standard input, ends the driver within a second
// and starts nothing.
TEST_F(IndiRoof, ShutdownIsQuickAndSendsNothing) {
    startSimulator(1500ms);
    startServer();
    connect();
    stopServer();
    EXPECT_EQ(pulses(), 0u);

    // The driver alone, as indiserver runs it, with its standard input closed.
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(TALVORA_INDI_DRIVER), nullptr};
    pid_t driver = 0;
    std::vector<std::string> variables{"HOME=" + home.path()};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("HOME=", 0) != 0) {
            variables.push_back(*e);
        }
    }
    std::vector<char*> envp;
    for (auto& v : variables) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&driver, TALVORA_INDI_DRIVER, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    const std::string hello = "<getProperties version='1.7'/>\n";
    ASSERT_EQ(::write(in[1], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    std::this_thread::sleep_for(300ms);
    const Stopwatch closing;
    ::close(in[1]);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(driver, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(closing.elapsed(), 1000ms);
    if (::waitpid(driver, &status, WNOHANG) == 0) {
        ::kill(driver, SIGKILL);
        ::waitpid(driver, &status, 0);
    }
    EXPECT_EQ(pulses(), 0u);
}

// The manual describes every property and element the driver has, linked or not.
TEST_F(IndiRoof, TheManualDescribesEveryProperty) {
    startSimulator(20s);
    startServer();
    connect();
    const std::string properties =
        talvora::testing::section(talvora::testing::render("indi_talvora_roof").text, "PROPERTIES");
    ASSERT_FALSE(properties.empty());
    std::istringstream listed(get("*.*").output);
    std::size_t seen = 0;
    for (std::string line; std::getline(listed, line);) {
        // "Talvora Roof.PROPERTY.ELEMENT=value"
        const auto first = line.find('.');
        const auto second = line.find('.', first + 1);
        const auto equals = line.find('=', second);
        if (first == std::string::npos || second == std::string::npos ||
            equals == std::string::npos) {
            continue;
        }
        ++seen;
        const std::string property = line.substr(first + 1, second - first - 1);
        const std::string element = line.substr(second + 1, equals - second - 1);
        EXPECT_TRUE(talvora::testing::tagged(properties, property)) << property;
        EXPECT_TRUE(talvora::testing::tagged(properties, element)) << property << "." << element;
    }
    EXPECT_GE(seen, 25u);
}
