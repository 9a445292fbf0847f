// The roof's guard in talvora-alpaca, against the controller simulator: a weather data file the
// test writes, a small Alpaca SafetyMonitor and a small Alpaca Telescope that the test serves,
// and the mount-parked interlock following that telescope. On every path the roof closes with
// one pulse, never before the mount is parked; a return to safe within the delay moves nothing;
// the reopen hold refuses every program's open with its time; a person's stop is obeyed.

#include <arpa/inet.h>
#include <microhttpd.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "guardfixture.h"

using namespace std::chrono_literals;
using nlohmann::json;
using talvora::testing::http;
using talvora::testing::HttpAnswer;
using talvora::testing::nextLoopbackAddress;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

using talvora::testing::AlpacaPeers;
using talvora::testing::weather;
using Guard = talvora::testing::GuardedRoof;

TEST_F(Guard, RainInTheWeatherFileClosesTheRoofOnceAndEveryProgramsOpenIsHeldBack) {
    writeWeather(weather(false));
    // The calm weather is written before the server starts, so that the guard's first reading
    // finds a file. From the words checked below, UnsafeDelay counts seconds and ReopenHold
    // minutes.
    startGuarded("WeatherFile=" + weatherPath() +
                 "\nWeatherUnsafe=rain\nUnsafeDelay=1\nReopenHold=1\n");
    // Watched with nobody connected: linked and read for the guard alone.
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe" && roof()["linked"] == true; }))
        << log();
    ASSERT_EQ(put("/api/v1/safetymonitor/0/connected", "Connected=true")["ErrorNumber"], 0);
    EXPECT_EQ(get("/api/v1/safetymonitor/0/issafe")["Value"], true);
    // Time for a wrong pulse to show itself; without the wait, the count would be read before the
    // guard could err.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(pulses(), 0u);

    writeWeather(weather(true));
    ASSERT_TRUE(eventually([&] { return guardSays().find("unsafe: rain flag") == 0; })) << log();
    EXPECT_EQ(get("/api/v1/safetymonitor/0/issafe")["Value"], false);
    ASSERT_TRUE(eventually([&] { return closed(); })) << log();
    EXPECT_EQ(pulsesOnceAt(1), 1u);
    // Waited for separately, because the roof can reach its limit before the guard has seen that
    // and changed its words.
    ASSERT_TRUE(eventually([&] {
        return guardSays().find("closed by the guard at") != std::string::npos;
    })) << guardSays();
    EXPECT_THAT(log(), HasSubstr("the guard: closing the roof."));

    // Held back for everyone while it rains: the page's client, another Alpaca client, and
    // talvora-host, each with the reason.
    ASSERT_EQ(put("/api/v1/dome/0/connected", "Connected=true")["ErrorNumber"], 0);
    const json refused = put("/api/v1/dome/0/openshutter", "");
    // Alpaca's "invalid operation": the device is connected and knows the command, but refuses it
    // now.
    EXPECT_EQ(refused["ErrorNumber"], 0x40B);
    EXPECT_THAT(refused["ErrorMessage"].get<std::string>(),
                HasSubstr("the roof was not opened: the roof was closed by the guard at "));
    EXPECT_THAT(refused["ErrorMessage"].get<std::string>(), HasSubstr("the sky is still unsafe"));

    // Safe again: still held for ReopenHold, with the time left.
    writeWeather(weather(false));
    // The semicolon matters: plain "safe" is what the guard says with no hold, and here the rest
    // of the hold follows it.
    ASSERT_TRUE(eventually([&] { return guardSays().find("safe;") == 0; })) << guardSays();
    // A minute at most; "1 min" or "59 s" as the second falls.
    EXPECT_THAT(guardSays(), ContainsRegex("opens are refused for (1 min|[1-5]?[0-9] s) more"));
    // The hold kept for the other programs ends when the guard's does, not later.
    const talvora::ReopenHold kept = talvora::reopenHoldOf(address);
    // Read in the test's own process, not through the server: the hold is kept where other
    // programs can find it by the roof's address.
    EXPECT_TRUE(kept.held);
    EXPECT_FALSE(kept.stillUnsafe);
    EXPECT_LE(kept.secondsLeft, 60);
    const json held = put("/api/v1/dome/0/openshutter", "");
    EXPECT_EQ(held["ErrorNumber"], 0x40B);
    EXPECT_THAT(
        held["ErrorMessage"].get<std::string>(),
        ContainsRegex("safe for a while: (1 min|[1-5]?[0-9] s) more; nothing was sent\\.$"));
    std::vector<std::string> argv = talvora::testing::emulated(TALVORA_EMULATOR, TALVORA_HOST_PATH);
    // talvora-host runs as a process of its own and sends its open without the Alpaca server, so
    // its refusal shows that the shared hold is heeded there too.
    argv.insert(argv.end(), {"--settings", settingsPath(), "open"});
    const talvora::testing::Outcome viaHost =
        talvora::testing::runProgram(argv, folder.path() + "/host.log");
    EXPECT_EQ(viaHost.exitCode, 1) << viaHost.output;
    EXPECT_THAT(viaHost.output, HasSubstr("closed by the guard at"));
    EXPECT_THAT(viaHost.output, HasSubstr("more; nothing was sent."));
    // Three opens were refused by now, two over Alpaca and one by talvora-host; the only pulse is
    // still the guard's close.
    EXPECT_EQ(pulses(), 1u);

    // The journal tells the night: the guard's decisions with the values behind them, its
    // close, and each refused open with who asked.
    const std::string night = journal();
    EXPECT_THAT(night, HasSubstr(R"("rainFlag":2)"));
    EXPECT_THAT(night, HasSubstr(R"("text":"closing the roof.","time")"));
    EXPECT_THAT(night, HasSubstr(R"("who":"the guard")"));
    EXPECT_THAT(night, HasSubstr(R"("who":"Alpaca client )"));
    std::vector<std::string> journalArgv =
        talvora::testing::emulated(TALVORA_EMULATOR, TALVORA_HOST_PATH);
    journalArgv.insert(journalArgv.end(), {"--settings", settingsPath(), "journal", "--roof", "0"});
    const talvora::testing::Outcome printed =
        talvora::testing::runProgram(journalArgv, folder.path() + "/journal.log");
    EXPECT_EQ(printed.exitCode, 0) << printed.output;
    EXPECT_THAT(printed.output, HasSubstr("  Dome 0  the guard: closing the roof.\n"));
    // The client is named by its address, and everything here runs on loopback, hence the 127 at
    // the start.
    EXPECT_THAT(printed.output, HasSubstr("  Dome 0  error: Alpaca client 127."));
    const HttpAnswer page = http(listen, 11111, "GET", "/journal.json?roof=0");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("closed by the guard at"));
}

TEST_F(Guard, AWeatherFileThatCannotBeTrustedClosesTheRoof) {
    // Each case spoils a file the guard has already called safe, so the close can only come from
    // that change. WeatherUnsafe is left out of the settings: the roof closes over the state of
    // the file, not over a reading in it. In the stale case, 500 s exceeds the limit of 120 s
    // named in the message.
    const struct {
        const char* what;
        std::function<void(Guard&)> write;
        const char* says;
    } cases[] = {
        {"stale", [](Guard& g) { g.writeWeather(weather(false, 500)); }, "s old (more than 120 s)"},
        {"missing", [](Guard& g) { std::remove(g.weatherPath().c_str()); },
         "cannot read the weather file"},
        {"a folder",
         [](Guard& g) {
             // A folder cannot be made where a file of that name exists, so the file goes first.
             std::remove(g.weatherPath().c_str());
             ::mkdir(g.weatherPath().c_str(), 0700);
         },
         "is no plain file"},
        {"half-written", [](Guard& g) { g.writeWeather(weather(false).substr(0, 50)); },
         "fields, not the 21"},
        {"garbage", [](Guard& g) { g.writeWeather("\x1b]0;owned\x07 not weather at all\n"); },
         "fields, not the 21"},
    };
    // The folder case leaves a folder behind, and a rename cannot put a file in place of it. So
    // each round begins by removing one; where there is none, rmdir fails without effect.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::rmdir(weatherPath().c_str());
        writeWeather(weather(false));
        stopServer();
        startGuarded("WeatherFile=" + weatherPath() + "\nUnsafeDelay=1\n");
        ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
        c.write(*this);
        ASSERT_TRUE(eventually([&] { return closed(); })) << log();
        EXPECT_EQ(pulsesOnceAt(1), 1u);
        EXPECT_THAT(guardSays(), HasSubstr(c.says));
        // The garbage holds control characters that a terminal would act on; the one after "owned"
        // must not reach the log as it was read.
        EXPECT_THAT(log(), Not(HasSubstr("owned\x07")));
    }
}

TEST_F(Guard, AShowerShorterThanTheDelayMovesNothingButTheStatusFileSaysClosedMeanwhile) {
    writeWeather(weather(false));
    startSimulator(1000ms, 1.0);
    writeSettings("StatusFile=roof.txt\n[talvora-host]\nWeatherFile=" + weatherPath() +
                  "\nWeatherUnsafe=rain\nUnsafeDelay=4\n");
    startServer();
    const std::string status = folder.path() + "/status/roof.txt";
    const auto says = [&](const char* word) {
        return talvora::testing::fileText(status).rfind(std::string("Roof Status: ") + word, 0) ==
               0;
    };
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe" && says("OPEN"); })) << log();
    writeWeather(weather(true));
    ASSERT_TRUE(eventually([&] { return guardSays().find("; closing in ") != std::string::npos; }))
        << guardSays();
    // Not safe for imaging while unsafe, open as the roof still is.
    EXPECT_TRUE(eventually([&] { return says("CLOSED"); }, 2s));
    std::this_thread::sleep_for(1500ms);
    writeWeather(weather(false));
    ASSERT_TRUE(eventually([&] { return guardSays().find("safe") == 0; })) << guardSays();
    // Said once the line before it is 10 s old: a sky that flips is not a line a flip.
    EXPECT_TRUE(eventually([&] {
        return log().find("safe again; the guard moved nothing.") != std::string::npos;
    })) << log();
    EXPECT_EQ(pulses(), 0u);
    EXPECT_TRUE(says("OPEN"));
}

TEST_F(Guard, AnotherProgramsSafetyMonitorAndItsSilence) {
    AlpacaPeers peers(nextLoopbackAddress());
    ASSERT_TRUE(peers.up());
    // The first round has the monitor answer "not safe", the second has it drop every connection.
    // The peers live through both, so their flags are set back before each server starts.
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "unsafe");
        peers.safe = true;
        peers.answers = true;
        stopServer();
        startGuarded("SafetyMonitorUrl=" + peers.url("safetymonitor") +
                     "\nUnsafeDelay=1\nWeatherMaxAge=10\n");
        ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
        std::this_thread::sleep_for(1000ms);
        EXPECT_EQ(pulses(), 0u);
        (silent ? peers.answers : peers.safe) = false;
        // The bound is doubled for the silent round, where the guard first has to find the last
        // answer too old under WeatherMaxAge=10 before the delay and the travel begin.
        ASSERT_TRUE(eventually([&] { return closed(); }, 30s)) << log();
        EXPECT_EQ(pulsesOnceAt(1), 1u);
        EXPECT_THAT(guardSays(), HasSubstr(silent ? "the safety monitor has not answered for"
                                                  : "the safety monitor at http://"));
    }
}

TEST_F(Guard, TheMountIsParkedBeforeTheRoofClosesAndAMountThatNeverParksIsSaidLoudly) {
    AlpacaPeers peers(nextLoopbackAddress());
    ASSERT_TRUE(peers.up());
    writeWeather(weather(false));
    startSimulator(1000ms, 1.0);
    simulator->setInput(7, 1);  // the mount-parked interlock: not parked
    std::atomic<long> pulsesWhenParked{-1};
    peers.onParked = [&] {
        pulsesWhenParked = static_cast<long>(simulator->status().pulses);
        simulator->setInput(7, 0);
    };
    writeSettings("checkSafeInput8=1\n[talvora-host]\nWeatherFile=" + weatherPath() +
                  "\nWeatherUnsafe=rain\nUnsafeDelay=1\nMountUrl=" + peers.url("telescope") + "\n");
    startServer();
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
    writeWeather(weather(true));
    ASSERT_TRUE(eventually([&] { return closed(); })) << log();
    EXPECT_EQ(peers.parkCalls.load(), 1);
    EXPECT_EQ(pulsesWhenParked.load(), 0);  // nothing moved before the mount was parked
    EXPECT_EQ(pulsesOnceAt(1), 1u);
    EXPECT_THAT(log(), HasSubstr("the guard asked the mount to park"));

    // A mount that never parks: the roof stays open, and everyone hears why.
    stopServer();
    peers.parks = false;
    peers.parked = false;
    writeWeather(weather(false));
    startSimulator(1000ms, 1.0);
    simulator->setInput(7, 1);
    writeSettings(
        "checkSafeInput8=1\n[talvora-host]\nMountParkWait=2\nWeatherFile=" + weatherPath() +
        "\nWeatherUnsafe=rain\nUnsafeDelay=1\nMountUrl=" + peers.url("telescope") + "\n");
    startServer();
    ASSERT_EQ(put("/api/v1/safetymonitor/0/connected", "Connected=true")["ErrorNumber"], 0);
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
    writeWeather(weather(true));
    ASSERT_TRUE(eventually([&] {
        return guardSays().find("the guard could not close the roof: ") == 0 &&
               guardSays().find("the mount did not park within 2 s") != std::string::npos;
    })) << guardSays()
        << log();
    EXPECT_EQ(get("/api/v1/safetymonitor/0/issafe")["Value"], false);
    EXPECT_EQ(roof()["guard"]["unsafe"], true);
    EXPECT_THAT(log(), ContainsRegex("error: the guard could not close the roof: [^\n]*the mount "
                                     "did not park within 2 s"));
    EXPECT_THAT(journal(),
                HasSubstr(R"("level":"error","roof":0,"text":"the guard could not close)"));
    // Tried again after a pause of at least 10 s, and not said again.
    ASSERT_TRUE(eventually([&] { return peers.parkCalls.load() >= 2; }, 20s)) << log();
    EXPECT_EQ(pulses(), 0u);
    EXPECT_FALSE(closed());
}

TEST_F(Guard, APersonsStopOfTheGuardsCloseIsObeyedAndTheGuardTriesAgain) {
    writeWeather(weather(false));
    startGuarded("WeatherFile=" + weatherPath() + "\nWeatherUnsafe=rain\nUnsafeDelay=2\n", 8000ms);
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
    ASSERT_EQ(put("/api/v1/dome/0/connected", "Connected=true")["ErrorNumber"], 0);
    writeWeather(weather(true));
    ASSERT_TRUE(eventually([&] { return get("/api/v1/dome/0/shutterstatus")["Value"] == 3; }))
        << log();
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(put("/api/v1/dome/0/abortslew", "")["ErrorNumber"], 0);
    ASSERT_TRUE(eventually([&] {
        return log().find(
                   "stopped before the roof was closed; while it is unsafe the guard tries again "
                   "in 10 s.") != std::string::npos;
    })) << log();
    const std::size_t afterStop = pulses();
    EXPECT_EQ(afterStop, 2u);  // the close and the person's stop
    EXPECT_FALSE(closed());
    ASSERT_TRUE(eventually([&] { return closed(); }, 25s)) << log();
    EXPECT_GT(pulses(), afterStop);
}

TEST_F(Guard, AnOpenRoofWhoseClientFellSilentIsClosed) {
    startGuarded("ClientSilence=0.05\nUnsafeDelay=0\n");  // 3 s of silence
    ASSERT_TRUE(eventually([&] { return roof()["linked"] == true; })) << log();
    for (int i = 0; i < 10; ++i) {  // a client that keeps asking
        get("/api/v1/dome/0/connected");
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(pulses(), 0u);
    ASSERT_TRUE(eventually([&] { return closed(); })) << log();
    EXPECT_EQ(pulsesOnceAt(1), 1u);
    EXPECT_THAT(log(),
                HasSubstr("no Alpaca client has asked this roof anything for 0.05 min while the "
                          "roof is open"));
}

// The server's own SafetyMonitor would answer what the guard says: it is never asked, and the
// server says so and goes on serving.
TEST_F(Guard, ItsOwnSafetyMonitorIsNeverAsked) {
    startSimulator(1000ms, 1.0);
    // The address is the server's own, the same host and port that http() uses in these tests.
    writeSettings("[talvora-host]\nSafetyMonitorUrl=http://" + listen +
                  ":11111/api/v1/safetymonitor/0\nUnsafeDelay=0\n");
    startServer();
    ASSERT_TRUE(eventually([&] {
        return log().find("the guard asks no SafetyMonitor of this server's own") !=
               std::string::npos;
    })) << log();
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
    // With a delay of 0 a guard that took the refused source for unsafe would close at once, so
    // 1.5 s is enough to show it does not.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(pulses(), 0u);
}

// A guarded roof is linked for its guard: another roof added on the setup page leaves its link
// alone, and a change of its own settings links it again at once.
TEST_F(Guard, AChangeOfTheSettingsLeavesAGuardedRoofLinked) {
    writeWeather(weather(false));
    startGuarded("WeatherFile=" + weatherPath() + "\nUnsafeDelay=60\n");
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe" && roof()["linked"] == true; }))
        << log();
    // Posts a setup form as a browser would: it loads a page first and sends back the token found
    // in it. The page of roof 0 supplies the token for any roof n.
    const auto setup = [&](int n, const std::string& form) {
        const std::string page = http(listen, 11111, "GET", "/setup/v1/dome/0/setup").body;
        const auto at = page.find("name=\"token\" value=\"");
        // 20 is the length of the text searched for, and the token is the 32 characters after it.
        // Without the npos case, the addition would wrap round and cut a piece from the top of the
        // page.
        const std::string token = at == std::string::npos ? "" : page.substr(at + 20, 32);
        return http(listen, 11111, "POST", "/setup/v1/dome/" + std::to_string(n) + "/setup",
                    "token=" + token + "&" + form)
            .status;
    };
    // The reverse of eventually(): one look that finds the roof unlinked fails it. It looks every
    // 50 ms, so a shorter gap can pass unseen.
    const auto linkedThroughout = [&](std::chrono::milliseconds span) {
        for (auto waited = 0ms; waited < span; waited += 50ms) {
            if (roof()["linked"] != true) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    };
    // Roof 1 does not exist yet; posting its form adds it, with an address of its own so that it
    // shares no controller with roof 0.
    ASSERT_EQ(
        setup(1, "IpAddress=" + nextLoopbackAddress() + "&RelayPulseTime=1&TravelTimeout=120"),
        200);
    EXPECT_TRUE(linkedThroughout(1500ms)) << log();
    // Its own pulse changed: linked again for the new settings, without waiting for a client.
    ASSERT_EQ(setup(0, "IpAddress=" + address + "&RelayPulseTime=0.5&TravelTimeout=120"), 200);
    EXPECT_TRUE(eventually([&] { return roof()["linked"] == true; }, 3s)) << log();
    EXPECT_TRUE(linkedThroughout(1000ms)) << log();
}
