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

#include "alpacafixture.h"
#include "reopenhold.h"
#include "timetext.h"

using namespace std::chrono_literals;
using nlohmann::json;
using talvora::testing::http;
using talvora::testing::HttpAnswer;
using talvora::testing::nextLoopbackAddress;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A calm night, or one with the rain flag up, dated now as a sensor's program dates it (local
// time); `since` is the sensor's own age of its data.
std::string weather(bool rain, long since = 2) {
    const std::tm t = talvora::localParts(std::chrono::system_clock::now());
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S.00", &t);
    return std::string(stamp) + " C K -28.5 8.7 9.5 3.0 75 4.3 3 " + (rain ? "2" : "0") + " 0 " +
           std::to_string(since) + " 046382.0932 1 1 " + (rain ? "3" : "1") + " 1 0 0\n";
}

// Another program's Alpaca devices: SafetyMonitor 0 and Telescope 0, on the test's own address.
class AlpacaPeers {
public:
    explicit AlpacaPeers(const std::string& address) : address_(address) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(kPort);
        inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, kPort, nullptr, nullptr,
                                   &AlpacaPeers::handle, this, MHD_OPTION_SOCK_ADDR, &where,
                                   MHD_OPTION_END);
    }
    ~AlpacaPeers() {
        if (daemon_ != nullptr) {
            MHD_stop_daemon(daemon_);
        }
    }
    bool up() const { return daemon_ != nullptr; }
    std::string url(const std::string& type) const {
        return "http://" + address_ + ":" + std::to_string(kPort) + "/api/v1/" + type + "/0";
    }

    std::atomic<bool> safe{true};
    std::atomic<bool> answers{true};
    std::atomic<bool> parks{true};  // a Park ends at its limit after parkTime
    std::chrono::milliseconds parkTime{1500};
    std::function<void()> onParked;  // once, as the mount reaches its park position
    std::atomic<int> parkCalls{0};
    std::atomic<bool> parked{false};

private:
    static constexpr unsigned short kPort = 11311;

    static MHD_Result handle(void* self, MHD_Connection* c, const char* url, const char* method,
                             const char*, const char*, size_t* size, void** state) {
        auto& peers = *static_cast<AlpacaPeers*>(self);
        if (*state == nullptr) {
            *state = &peers;  // the body arrives next; it is not read
            return MHD_YES;
        }
        if (*size != 0) {
            *size = 0;
            return MHD_YES;
        }
        if (!peers.answers) {
            return MHD_NO;  // the connection is dropped: unreachable
        }
        const std::string path = url;
        const bool put = std::strcmp(method, "PUT") == 0;
        json j = {{"ErrorNumber", 0},
                  {"ErrorMessage", ""},
                  {"ClientTransactionID", 0},
                  {"ServerTransactionID", 0}};
        {
            std::lock_guard<std::mutex> lock(peers.mutex_);
            if (path == "/api/v1/safetymonitor/0/issafe") {
                j["Value"] = peers.safe.load();
            } else if (path == "/api/v1/telescope/0/park" && put) {
                ++peers.parkCalls;
                peers.parkAsked_ = std::chrono::steady_clock::now();
            } else if (path == "/api/v1/telescope/0/atpark") {
                const bool now =
                    peers.parks && peers.parkAsked_ &&
                    std::chrono::steady_clock::now() - *peers.parkAsked_ >= peers.parkTime;
                if (now && !peers.parked.exchange(true) && peers.onParked) {
                    peers.onParked();
                }
                j["Value"] = peers.parked.load();
            } else if (!(path.size() > 10 && path.substr(path.size() - 10) == "/connected")) {
                j["ErrorNumber"] = 0x400;
            }
        }
        const std::string body = j.dump();
        MHD_Response* r =
            MHD_create_response_from_buffer(body.size(), (void*)body.data(), MHD_RESPMEM_MUST_COPY);
        MHD_add_response_header(r, "Content-Type", "application/json");
        const MHD_Result queued = MHD_queue_response(c, 200, r);
        MHD_destroy_response(r);
        return queued;
    }

    std::string address_;
    MHD_Daemon* daemon_ = nullptr;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> parkAsked_;
};

class Guard : public talvora::testing::AlpacaRoof {
public:
    Guard() {
        // A hold a run before left for this address is not this test's.
        std::string ignored;
        talvora::endReopenHold(address, ignored);
    }
    ~Guard() override {
        stopServer();
        std::string ignored;
        talvora::endReopenHold(address, ignored);
    }
    std::string weatherPath() const { return folder.path() + "/weather.txt"; }
    void writeWeather(const std::string& text) {
        // Written beside it and renamed, as sensors' programs do.
        const std::string next = weatherPath() + ".new";
        std::ofstream(next) << text;
        std::rename(next.c_str(), weatherPath().c_str());
    }
    // An open roof of `travel`, guarded by `guard` (the lines of [talvora-host]).
    void startGuarded(const std::string& guard, std::chrono::milliseconds travel = 1000ms) {
        startSimulator(travel, 1.0);
        writeSettings("[talvora-host]\n" + guard);
        startServer();
    }
    json roof() {
        const HttpAnswer a = http(listen, 11111, "GET", "/roofs.json");
        return a.status == 200 ? json::parse(a.body)["roofs"][0] : json{};
    }
    std::string guardSays() {
        const json r = roof();
        return r.contains("guard") && r["guard"].is_object() ? r["guard"]["says"].get<std::string>()
                                                             : "";
    }
    bool eventually(const std::function<bool()>& met, std::chrono::milliseconds bound = 15s) {
        for (auto waited = 0ms; waited < bound; waited += 50ms) {
            if (met()) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return met();
    }
    bool closed() { return simulator->status().position <= 0.0; }
    json put(const std::string& path, const std::string& form) {
        const HttpAnswer a =
            http(listen, 11111, "PUT", path, form + "&ClientID=7&ClientTransactionID=1");
        return a.status == 200 ? json::parse(a.body) : json{};
    }
    json get(const std::string& path) {
        const HttpAnswer a = http(listen, 11111, "GET", path + "?ClientID=7&ClientTransactionID=2");
        return a.status == 200 ? json::parse(a.body) : json{};
    }
    std::string journal() const {
        return talvora::testing::fileText(folder.path() + "/journal.jsonl");
    }
};

}  // namespace

TEST_F(Guard, RainInTheWeatherFileClosesTheRoofOnceAndEveryProgramsOpenIsHeldBack) {
    writeWeather(weather(false));
    startGuarded("WeatherFile=" + weatherPath() +
                 "\nWeatherUnsafe=rain\nUnsafeDelay=1\nReopenHold=1\n");
    // Watched with nobody connected: linked and read for the guard alone.
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe" && roof()["linked"] == true; }))
        << log();
    ASSERT_EQ(put("/api/v1/safetymonitor/0/connected", "Connected=true")["ErrorNumber"], 0);
    EXPECT_EQ(get("/api/v1/safetymonitor/0/issafe")["Value"], true);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(pulses(), 0u);

    writeWeather(weather(true));
    ASSERT_TRUE(eventually([&] { return guardSays().find("unsafe: rain flag") == 0; })) << log();
    EXPECT_EQ(get("/api/v1/safetymonitor/0/issafe")["Value"], false);
    ASSERT_TRUE(eventually([&] { return closed(); })) << log();
    EXPECT_EQ(pulsesOnceAt(1), 1u);
    ASSERT_TRUE(eventually([&] {
        return guardSays().find("closed by the guard at") != std::string::npos;
    })) << guardSays();
    EXPECT_THAT(log(), HasSubstr("the guard: closing the roof."));

    // Held back for everyone while it rains: the page's client, another Alpaca client, and
    // talvora-host, each with the reason.
    ASSERT_EQ(put("/api/v1/dome/0/connected", "Connected=true")["ErrorNumber"], 0);
    const json refused = put("/api/v1/dome/0/openshutter", "");
    EXPECT_EQ(refused["ErrorNumber"], 0x40B);
    EXPECT_THAT(refused["ErrorMessage"].get<std::string>(),
                HasSubstr("the roof was not opened: the roof was closed by the guard at "));
    EXPECT_THAT(refused["ErrorMessage"].get<std::string>(), HasSubstr("the sky is still unsafe"));

    // Safe again: still held for ReopenHold, with the time left.
    writeWeather(weather(false));
    ASSERT_TRUE(eventually([&] { return guardSays().find("safe;") == 0; })) << guardSays();
    // A minute at most; "1 min" or "59 s" as the second falls.
    EXPECT_THAT(guardSays(), ContainsRegex("opens are refused for (1 min|[1-5]?[0-9] s) more"));
    // The hold kept for the other programs ends when the guard's does, not later.
    const talvora::ReopenHold kept = talvora::reopenHoldOf(address);
    EXPECT_TRUE(kept.held);
    EXPECT_FALSE(kept.stillUnsafe);
    EXPECT_LE(kept.secondsLeft, 60);
    const json held = put("/api/v1/dome/0/openshutter", "");
    EXPECT_EQ(held["ErrorNumber"], 0x40B);
    EXPECT_THAT(
        held["ErrorMessage"].get<std::string>(),
        ContainsRegex("safe for a while: (1 min|[1-5]?[0-9] s) more; nothing was sent\\.$"));
    std::vector<std::string> argv = talvora::testing::emulated(TALVORA_EMULATOR, TALVORA_HOST_PATH);
    argv.insert(argv.end(), {"--settings", settingsPath(), "open"});
    const talvora::testing::Outcome viaHost =
        talvora::testing::runProgram(argv, folder.path() + "/host.log");
    EXPECT_EQ(viaHost.exitCode, 1) << viaHost.output;
    EXPECT_THAT(viaHost.output, HasSubstr("closed by the guard at"));
    EXPECT_THAT(viaHost.output, HasSubstr("more; nothing was sent."));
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
    EXPECT_THAT(printed.output, HasSubstr("  Dome 0  error: Alpaca client 127."));
    const HttpAnswer page = http(listen, 11111, "GET", "/journal.json?roof=0");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("closed by the guard at"));
}

TEST_F(Guard, AWeatherFileThatCannotBeTrustedClosesTheRoof) {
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
             std::remove(g.weatherPath().c_str());
             ::mkdir(g.weatherPath().c_str(), 0700);
         },
         "is no plain file"},
        {"half-written", [](Guard& g) { g.writeWeather(weather(false).substr(0, 50)); },
         "fields, not the 21"},
        {"garbage", [](Guard& g) { g.writeWeather("\x1b]0;owned\x07 not weather at all\n"); },
         "fields, not the 21"},
    };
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
    writeSettings("[talvora-host]\nSafetyMonitorUrl=http://" + listen +
                  ":11111/api/v1/safetymonitor/0\nUnsafeDelay=0\n");
    startServer();
    ASSERT_TRUE(eventually([&] {
        return log().find("the guard asks no SafetyMonitor of this server's own") !=
               std::string::npos;
    })) << log();
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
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
    const auto setup = [&](int n, const std::string& form) {
        const std::string page = http(listen, 11111, "GET", "/setup/v1/dome/0/setup").body;
        const auto at = page.find("name=\"token\" value=\"");
        const std::string token = at == std::string::npos ? "" : page.substr(at + 20, 32);
        return http(listen, 11111, "POST", "/setup/v1/dome/" + std::to_string(n) + "/setup",
                    "token=" + token + "&" + form)
            .status;
    };
    const auto linkedThroughout = [&](std::chrono::milliseconds span) {
        for (auto waited = 0ms; waited < span; waited += 50ms) {
            if (roof()["linked"] != true) {
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    };
    ASSERT_EQ(
        setup(1, "IpAddress=" + nextLoopbackAddress() + "&RelayPulseTime=1&TravelTimeout=120"),
        200);
    EXPECT_TRUE(linkedThroughout(1500ms)) << log();
    // Its own pulse changed: linked again for the new settings, without waiting for a client.
    ASSERT_EQ(setup(0, "IpAddress=" + address + "&RelayPulseTime=0.5&TravelTimeout=120"), 200);
    EXPECT_TRUE(eventually([&] { return roof()["linked"] == true; }, 3s)) << log();
    EXPECT_TRUE(linkedThroughout(1000ms)) << log();
}
