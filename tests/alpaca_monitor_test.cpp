// The roof as a safety monitor: talvora-alpaca's SafetyMonitor and its roof status file, against
// the controller simulator (or the fake controller) on the test's loopback block, read as NINA
// and a hosting site's file reader read them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "alpacafixture.h"
#include "wire.h"

using namespace talvora::sim;
using namespace std::chrono_literals;
using nlohmann::json;
using talvora::testing::http;
using talvora::testing::HttpAnswer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

class SafetyMonitor : public talvora::testing::AlpacaRoof {
protected:
    json call(const std::string& method, const std::string& device, const std::string& member,
              const std::string& form = "") {
        const HttpAnswer a =
            http(listen, 11111, method, "/api/v1/" + device + "/0/" + member, form);
        EXPECT_EQ(a.status, 200) << device << " " << member << ": " << a.body;
        return a.status == 200 ? json::parse(a.body) : json{};
    }
    json monitor(const std::string& member) { return call("GET", "safetymonitor", member); }
    json dome(const std::string& member) { return call("GET", "dome", member); }
    void connect(const std::string& device) {
        const json j = call("PUT", device, "connected", "Connected=true");
        ASSERT_EQ(j["ErrorNumber"], 0) << j.dump() << log();
    }
    void disconnect(const std::string& device) {
        EXPECT_EQ(call("PUT", device, "connected", "Connected=false")["ErrorNumber"], 0);
    }
    bool isSafe() { return monitor("issafe").value("Value", false); }
    bool waitForSafe(bool safe, std::chrono::milliseconds bound = 10s) {
        for (auto waited = 0ms; waited < bound; waited += 20ms) {
            if (isSafe() == safe) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string statusPath() const { return folder.path() + "/status/roof.txt"; }
    std::string statusLine() const {
        const std::string text = talvora::testing::fileText(statusPath());
        return text.substr(0, text.find('\n'));
    }
    bool waitForStatus(const std::string& line, std::chrono::milliseconds bound = 5s) {
        for (auto waited = 0ms; waited < bound; waited += 50ms) {
            if (statusLine() == line) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

// Through a whole open and close: unsafe until the roof stands at its open limit, safe there,
// unsafe the moment the close starts; the status file says the same, and the monitor never
// moved the roof.
TEST_F(SafetyMonitor, IsSafeOnlyAtTheOpenLimitThroughAWholeOpenAndClose) {
    startSimulator(1500ms);
    writeSettings("StatusFile=roof.txt\n");
    startServer();
    ASSERT_TRUE(waitForStatus("Roof Status: CLOSED")) << log();
    connect("safetymonitor");
    EXPECT_EQ(monitor("connected")["Value"], true);
    EXPECT_EQ(dome("connected")["Value"], false);  // the Dome is its own clients' to connect
    EXPECT_FALSE(isSafe());
    connect("dome");
    EXPECT_EQ(call("PUT", "dome", "openshutter")["ErrorNumber"], 0);
    EXPECT_EQ(dome("shutterstatus")["Value"], 2);
    EXPECT_FALSE(isSafe());
    EXPECT_EQ(statusLine(), "Roof Status: CLOSED");
    ASSERT_TRUE(waitForSafe(true));
    EXPECT_EQ(dome("shutterstatus")["Value"], 0);
    EXPECT_TRUE(waitForStatus("Roof Status: OPEN"));
    const json state = monitor("devicestate")["Value"];
    EXPECT_EQ(state[0], (json{{"Name", "IsSafe"}, {"Value", true}}));
    // The time of the writing, on the second line.
    const std::string text = talvora::testing::fileText(statusPath());
    EXPECT_THAT(text.substr(text.find('\n') + 1), ::testing::MatchesRegex("20[0-9-]+T[0-9:]+Z\n"));
    EXPECT_THAT(log(), HasSubstr("Safe for imaging"));

    EXPECT_EQ(call("PUT", "dome", "closeshutter")["ErrorNumber"], 0);
    EXPECT_FALSE(isSafe());
    EXPECT_TRUE(waitForStatus("Roof Status: CLOSED"));
    EXPECT_TRUE(waitForSafe(false));
    EXPECT_EQ(simulator->status().pulses, 2u);
    // The page says it in the same words.
    const json page = json::parse(http(listen, 11111, "GET", "/status.json").body);
    EXPECT_THAT(page["safety"].get<std::string>(), StartsWith("Not safe for imaging: the roof"));
    // Once the server is gone nobody watches: the file says so.
    EXPECT_EQ(stopServer(), 0);
    EXPECT_EQ(statusLine(), "Roof Status: CLOSED");
}

// The monitor watches the roof on its own: it links it, keeps it linked when the Dome lets go,
// and unlinks it when nobody wants it; none of that sends a pulse.
TEST_F(SafetyMonitor, ConnectsAndDisconnectsWithoutEverMovingTheRoof) {
    startSimulator(1500ms, 1.0);
    writeSettings();
    startServer();
    EXPECT_EQ(monitor("issafe")["ErrorNumber"], 0x407);
    connect("safetymonitor");
    EXPECT_TRUE(waitForSafe(true));
    connect("dome");
    disconnect("dome");
    EXPECT_EQ(monitor("connected")["Value"], true);
    EXPECT_TRUE(isSafe());
    // A Dome client that has not connected moves nothing, though the roof is linked.
    EXPECT_EQ(call("PUT", "dome", "closeshutter")["ErrorNumber"], 0x407);
    disconnect("safetymonitor");
    EXPECT_EQ(monitor("connected")["Value"], false);
    EXPECT_EQ(json::parse(http(listen, 11111, "GET", "/status.json").body)["linked"], false);
    EXPECT_EQ(simulator->status().pulses, 0u);
    EXPECT_EQ(simulator->status().travel, Travel::Stopped);
}

// Each condition that makes the roof unsafe, while it stands open.
TEST_F(SafetyMonitor, AnInterlockThatRefusesOrASilentControllerIsUnsafe) {
    startSimulator(1500ms, 1.0);
    writeSettings("checkSafeInput3=1\n");
    startServer();
    connect("safetymonitor");
    ASSERT_TRUE(waitForSafe(true));
    simulator->setInput(2, 1);
    EXPECT_TRUE(waitForSafe(false));
    simulator->setInput(2, 0);
    EXPECT_TRUE(waitForSafe(true));
    Faults silent;
    silent.silent = true;
    simulator->setFaults(silent);
    EXPECT_TRUE(waitForSafe(false));
    EXPECT_EQ(monitor("connected")["Value"], true);
    simulator->setFaults(Faults{});
    EXPECT_TRUE(waitForSafe(true));
}

TEST_F(SafetyMonitor, BothLimitsOnIsUnsafe) {
    talvora::testing::FakeController fake(talvora::testing::nextLoopbackAddress(),
                                          talvora::testing::nextLoopbackAddress());
    fake.always(talvora::testing::wire::kOpen, talvora::testing::text("!relio sndgrd 0 0:1#"));
    fake.always(talvora::testing::wire::kClosed, talvora::testing::text("!relio sndgrd 0 1:1#"));
    address = fake.address();
    writeSettings();
    startServer();
    connect("safetymonitor");
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(isSafe());
    EXPECT_THAT(
        json::parse(http(listen, 11111, "GET", "/status.json").body)["safety"].get<std::string>(),
        HasSubstr("both limit switches"));
}

// A reader of the status file sees a whole file at every moment; a file that cannot be written
// is said once in the log, not at every try.
TEST_F(SafetyMonitor, TheStatusFileIsReplacedWholeAndAFailureIsSaidOnce) {
    startSimulator(300ms, 1.0);
    writeSettings("StatusFile=roof.txt\n");
    startServer();
    connect("dome");
    ASSERT_TRUE(waitForStatus("Roof Status: OPEN"));
    std::atomic<bool> reading{true};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (reading) {
            std::ifstream in(statusPath());
            std::string first;
            std::string second;
            std::getline(in, first);
            std::getline(in, second);
            if (first != "Roof Status: OPEN" && first != "Roof Status: CLOSED") {
                ++torn;
            }
            if (second.size() != 20) {
                ++torn;
            }
            ++reads;
        }
    });
    for (int i = 0; i < 4; ++i) {
        call("PUT", "dome", i % 2 == 0 ? "closeshutter" : "openshutter");
        std::this_thread::sleep_for(700ms);
    }
    reading = false;
    reader.join();
    EXPECT_EQ(torn.load(), 0) << reads.load() << " reads";
    EXPECT_GT(reads.load(), 100);

    // A folder that is a file: each try fails the same way.
    stopServer();
    std::ofstream(folder.path() + "/not-a-folder") << "x";
    std::ofstream(settingsPath(), std::ios::app) << "";
    std::vector<std::string> argv =
        talvora::testing::emulated(TALVORA_EMULATOR, TALVORA_ALPACA_PATH);
    argv.insert(argv.end(), {"--listen", listen + ":11111", "--discovery-port", "0", "--settings",
                             settingsPath(), "--status-dir", folder.path() + "/not-a-folder"});
    server = talvora::testing::startProgram(argv, folder.path() + "/server.log",
                                            {"HOME=" + folder.path()});
    std::this_thread::sleep_for(3500ms);
    const std::string said = log();
    const auto first = said.find("error: the status file");
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("error: the status file", first + 1), std::string::npos) << said;

    // A folder that is missing and cannot be made: the sentence says to make it, and how the
    // packages make theirs.
    stopServer();
    argv.back() = "/proc/talvora-none";
    server = talvora::testing::startProgram(argv, folder.path() + "/missing.log",
                                            {"HOME=" + folder.path()});
    EXPECT_TRUE(talvora::testing::eventually(
        [&] {
            return talvora::testing::fileText(folder.path() + "/missing.log")
                       .find(
                           "No such file or directory (make the folder; the packaged status "
                           "folder /run/talvora/status is made at boot") != std::string::npos;
        },
        10s))
        << talvora::testing::fileText(folder.path() + "/missing.log");
}

// A server killed while the roof is open leaves OPEN in its file, which a generic file monitor
// believes for ever: the unit's ExecStopPost runs the server's --mark-closed, which writes
// CLOSED into every roof's file and serves nothing.
TEST_F(SafetyMonitor, AKilledServersStatusFileIsMarkedClosedAfterIt) {
    startSimulator(300ms, 1.0);
    writeSettings("StatusFile=roof.txt\n");
    startServer();
    connect("dome");
    ASSERT_TRUE(waitForStatus("Roof Status: OPEN"));
    ::kill(server, SIGKILL);
    stopServer();
    EXPECT_TRUE(waitForStatus("Roof Status: OPEN", 500ms));
    std::vector<std::string> argv =
        talvora::testing::emulated(TALVORA_EMULATOR, TALVORA_ALPACA_PATH);
    argv.insert(argv.end(), {"--mark-closed", "--settings", settingsPath()});
    const auto marked = talvora::testing::runProgram(argv, folder.path() + "/mark.txt", nullptr,
                                                     {"HOME=" + folder.path()});
    EXPECT_EQ(marked.exitCode, 0) << marked.output;
    EXPECT_THAT(marked.output, HasSubstr("roof 0: " + statusPath() + " says CLOSED."));
    EXPECT_TRUE(waitForStatus("Roof Status: CLOSED", 500ms));
}

// The setup page names a file in the status folder, never a path elsewhere: anyone who reaches
// the server can post it.
TEST_F(SafetyMonitor, TheSetupPageTakesAStatusFileNameOnly) {
    startSimulator(1500ms, 1.0);
    writeSettings();
    startServer();
    const std::string page = http(listen, 11111, "GET", "/setup/v1/dome/0/setup").body;
    const std::string token = page.substr(page.find("name=\"token\" value=\"") + 20, 32);
    const std::string form =
        "token=" + token + "&IpAddress=" + address + "&RelayPulseTime=1&TravelTimeout=90";
    for (const std::string path : {"%2Fetc%2Fpasswd", "..%2Fsettings.ini", ".hidden", "a%20b"}) {
        EXPECT_EQ(
            http(listen, 11111, "POST", "/setup/v1/dome/0/setup", form + "&StatusFile=" + path)
                .status,
            400)
            << path;
    }
    EXPECT_THAT(settingsText(), ::testing::Not(HasSubstr("StatusFile")));
    EXPECT_EQ(
        http(listen, 11111, "POST", "/setup/v1/dome/0/setup", form + "&StatusFile=roof.txt").status,
        200);
    EXPECT_THAT(settingsText(), HasSubstr("StatusFile=roof.txt"));
    EXPECT_TRUE(waitForStatus("Roof Status: OPEN")) << log();
    // Linked for its status file alone, the roof's settings can still be changed; a file no
    // longer kept says CLOSED, and the roof is let go.
    EXPECT_EQ(http(listen, 11111, "POST", "/setup/v1/dome/0/setup", form + "&StatusFile=").status,
              200);
    EXPECT_EQ(statusLine(), "Roof Status: CLOSED");
    bool unlinked = false;
    for (int i = 0; i < 100 && !unlinked; ++i) {
        unlinked = !json::parse(http(listen, 11111, "GET", "/status.json").body)["linked"];
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(unlinked);
    EXPECT_EQ(simulator->status().pulses, 0u);
}

}  // namespace
