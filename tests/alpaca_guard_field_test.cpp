// The guard as observatories run it: the weather file written by each kind of sensor program
// (truncated and written again, in pieces, renamed into place, copied, deleted and made again,
// saved by an editor, through a symbolic link), the person at the roof who stops the guard's
// close while it waits for the mount, the close sequence that ASCOM's clients run, a dashboard
// that polls another device, and another program's SafetyMonitor that answers errors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>

#include "guardfixture.h"

using namespace std::chrono_literals;
using nlohmann::json;
using talvora::testing::AlpacaPeers;
using talvora::testing::http;
using talvora::testing::weather;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Writes `text` to `path` the way each kind of program does.
using Writer = std::function<void(const std::string& path, const std::string& text)>;

// Opened with O_TRUNC, as a shell's `>` and most programs do; `pause` between the two pieces.
void truncateThenWrite(const std::string& path, const std::string& text,
                       std::chrono::milliseconds pause, std::size_t firstPiece) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    std::this_thread::sleep_for(pause);
    ASSERT_EQ(::write(fd, text.data(), firstPiece), static_cast<ssize_t>(firstPiece));
    std::this_thread::sleep_for(pause);
    const std::size_t rest = text.size() - firstPiece;
    ASSERT_EQ(::write(fd, text.data() + firstPiece, rest), static_cast<ssize_t>(rest));
    ::close(fd);
}

void writeWhole(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

struct Way {
    const char* name;
    Writer write;
};

std::vector<Way> ways() {
    return {
        {"truncate, then write 50 ms later",
         [](const std::string& p, const std::string& t) { truncateThenWrite(p, t, 50ms, 0); }},
        {"write in two pieces",
         [](const std::string& p, const std::string& t) {
             truncateThenWrite(p, t, 30ms, t.size() / 2);
         }},
        {"a temporary file renamed into place",
         [](const std::string& p, const std::string& t) {
             writeWhole(p + ".tmp", t);
             std::rename((p + ".tmp").c_str(), p.c_str());
         }},
        {"cp",
         [](const std::string& p, const std::string& t) {
             writeWhole(p + ".src", t);
             const int code = std::system(("cp '" + p + ".src' '" + p + "'").c_str());
             ASSERT_EQ(code, 0);
         }},
        {"deleted and made again",
         [](const std::string& p, const std::string& t) {
             ::unlink(p.c_str());
             std::this_thread::sleep_for(20ms);
             writeWhole(p, t);
         }},
        {"an editor's save (the old file renamed away)",
         [](const std::string& p, const std::string& t) {
             std::rename(p.c_str(), (p + "~").c_str());
             writeWhole(p, t);
         }},
        {"CRLF line ends and trailing blanks",
         [](const std::string& p, const std::string& t) {
             truncateThenWrite(p, t.substr(0, t.size() - 1) + "  \r\n", 20ms, 0);
         }},
    };
}

class GuardInTheField : public talvora::testing::GuardedRoof {
public:
    // Rewrites the weather file `times` at `every`, the way `write` does, safe or rainy.
    void rewrite(const Writer& write, const std::string& path, bool rain, int times,
                 std::chrono::milliseconds every) {
        for (int i = 0; i < times; ++i) {
            write(path, weather(rain));
            std::this_thread::sleep_for(every);
        }
    }
    // talvora-host with the roof's settings; its output.
    talvora::testing::Outcome host(std::vector<std::string> words) {
        std::vector<std::string> argv =
            talvora::testing::emulated(TALVORA_EMULATOR, TALVORA_HOST_PATH);
        argv.insert(argv.end(), {"--settings", settingsPath()});
        argv.insert(argv.end(), words.begin(), words.end());
        return talvora::testing::runProgram(argv, folder.path() + "/host.log");
    }
    // Whether the journal says the guard found the sky unsafe.
    bool journalSaysUnsafe() const { return journal().find("unsafe:") != std::string::npos; }
};

}  // namespace

// A safe night, the file rewritten by each kind of program in turn: no journal line, no hold,
// no pulse; then rain written by each closes the roof once, within the delay and a little.
TEST_F(GuardInTheField, EveryWayAWeatherFileIsWrittenIsReadAsTheSkyNotAsTheWrite) {
    writeWeather(weather(false));
    startGuarded("WeatherFile=" + weatherPath() + "\nUnsafeDelay=2\nReopenHold=0.25\n");
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe" && roof()["linked"] == true; }))
        << log();
    const std::size_t linesBefore = journal().size();
    for (const Way& way : ways()) {
        SCOPED_TRACE(way.name);
        rewrite(way.write, weatherPath(), false, 12, 250ms);
        EXPECT_FALSE(journalSaysUnsafe()) << journal();
        EXPECT_FALSE(talvora::reopenHoldOf(address).held);
        EXPECT_EQ(pulses(), 0u);
    }
    EXPECT_EQ(journal().size(), linesBefore);  // nothing at all to say of a safe night
    // Nothing was held: the owner's close and open go at once.
    ASSERT_EQ(put("/api/v1/dome/0/connected", "Connected=true")["ErrorNumber"], 0);
    ASSERT_EQ(put("/api/v1/dome/0/closeshutter", "")["ErrorNumber"], 0);
    ASSERT_TRUE(eventually([&] { return get("/api/v1/dome/0/shutterstatus")["Value"] == 1; }))
        << log();
    const json opened = put("/api/v1/dome/0/openshutter", "");
    EXPECT_EQ(opened["ErrorNumber"], 0) << opened.dump();

    for (const Way& way : ways()) {
        SCOPED_TRACE(way.name);
        stopServer();
        std::string ignored;
        talvora::endReopenHold(address, ignored);
        writeWeather(weather(false));
        startGuarded("WeatherFile=" + weatherPath() + "\nUnsafeDelay=2\nReopenHold=0.25\n");
        ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
        const auto first = std::chrono::steady_clock::now();
        std::thread sensor([&] { rewrite(way.write, weatherPath(), true, 16, 250ms); });
        const bool shut = eventually([&] { return closed(); }, 10s);
        const auto took = std::chrono::steady_clock::now() - first;
        sensor.join();
        ASSERT_TRUE(shut) << log();
        EXPECT_LT(took, 2s + 3s + 1s);  // the delay, a travel of 1 s, and a little
        EXPECT_EQ(pulsesOnceAt(1), 1u);
        EXPECT_THAT(guardSays(), HasSubstr("rain flag in the weather file"));
    }
}

// The sensor's program writes in a folder of its own, the guard is given a link to it (a share
// mounted elsewhere, a link its installer made): rain in the target is seen at once, and a link
// pointed at another file is followed.
TEST_F(GuardInTheField, AWeatherFileThatIsASymbolicLinkIsWatchedWhereItLeads) {
    const std::string sensorFolder = folder.path() + "/sensor";
    const std::string otherFolder = folder.path() + "/other";
    ::mkdir(sensorFolder.c_str(), 0755);
    ::mkdir(otherFolder.c_str(), 0755);
    const std::string target = sensorFolder + "/boltwood.txt";
    writeWhole(target, weather(false));
    std::filesystem::create_symlink(target, weatherPath());
    // WeatherMaxAge long: only a change in the target could tell the rain in time.
    startGuarded("WeatherFile=" + weatherPath() + "\nUnsafeDelay=1\nWeatherMaxAge=600\n");
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
    truncateThenWrite(target, weather(true), 20ms, 0);
    ASSERT_TRUE(eventually([&] { return closed(); }, 5s)) << log();
    EXPECT_EQ(pulsesOnceAt(1), 1u);

    // Safe again; then the link is pointed at another sensor's file, as `ln -sfn` does it.
    stopServer();
    std::string ignored;
    talvora::endReopenHold(address, ignored);
    writeWhole(target, weather(false));
    startGuarded("WeatherFile=" + weatherPath() + "\nUnsafeDelay=1\nWeatherMaxAge=600\n");
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
    const std::string other = otherFolder + "/boltwood.txt";
    writeWhole(other, weather(false));
    std::filesystem::create_symlink(other, weatherPath() + ".new");
    std::rename((weatherPath() + ".new").c_str(), weatherPath().c_str());
    std::this_thread::sleep_for(500ms);
    truncateThenWrite(other, weather(true), 20ms, 0);
    ASSERT_TRUE(eventually([&] { return closed(); }, 5s)) << log();

    // A file in a folder that is itself a link (a share mounted elsewhere).
    stopServer();
    talvora::endReopenHold(address, ignored);
    const std::string linkedFolder = folder.path() + "/weather-folder";
    std::filesystem::create_directory_symlink(sensorFolder, linkedFolder);
    writeWhole(target, weather(false));
    startGuarded("WeatherFile=" + linkedFolder +
                 "/boltwood.txt\nUnsafeDelay=1\nWeatherMaxAge=600\n");
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
    truncateThenWrite(target, weather(true), 20ms, 0);
    ASSERT_TRUE(eventually([&] { return closed(); }, 5s)) << log();
}

// The guard waits for the mount to park before it closes; a person presses Stop meanwhile: the
// wait ends, the Stop is answered as one, nothing moves, the journal says so, and the guard
// tries again only after its pause. ASCOM's clients see the wait as a close under way.
TEST_F(GuardInTheField, APersonsStopWhileTheGuardWaitsForTheMountWins) {
    AlpacaPeers peers(talvora::testing::nextLoopbackAddress());
    ASSERT_TRUE(peers.up());
    peers.parks = false;  // a mount that takes its time
    writeWeather(weather(false));
    startGuarded("MountParkWait=60\nWeatherFile=" + weatherPath() +
                 "\nUnsafeDelay=1\nMountUrl=" + peers.url("telescope") + "\n");
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
    ASSERT_EQ(put("/api/v1/dome/0/connected", "Connected=true")["ErrorNumber"], 0);
    writeWeather(weather(true));
    ASSERT_TRUE(eventually([&] { return peers.parkCalls.load() == 1; })) << log();
    ASSERT_TRUE(eventually([&] { return get("/api/v1/dome/0/shutterstatus")["Value"] == 3; }))
        << log();
    EXPECT_EQ(get("/api/v1/dome/0/slewing")["Value"], true);
    const json stop = put("/api/v1/dome/0/abortslew", "");
    EXPECT_EQ(stop["ErrorNumber"], 0) << stop.dump();
    ASSERT_TRUE(eventually([&] { return get("/api/v1/dome/0/shutterstatus")["Value"] == 0; }))
        << log();
    EXPECT_EQ(get("/api/v1/dome/0/slewing")["Value"], false);
    ASSERT_TRUE(eventually([&] {
        return log().find(
                   "the guard's close was stopped before the roof was closed; while it is "
                   "unsafe the guard tries again in 10 s.") != std::string::npos;
    })) << log();
    // The worker's own line, which it says after the guard's: it may reach the journal later.
    EXPECT_TRUE(eventually([&] {
        return journal().find("called off by a stop") != std::string::npos;
    })) << journal();
    EXPECT_EQ(pulses(), 0u);
    // Within its pause the guard asks nothing of the mount and moves nothing.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(peers.parkCalls.load(), 1);
    EXPECT_EQ(pulses(), 0u);
    // After it, the guard tries again; the mount parks this time, and the roof closes.
    peers.parks = true;
    ASSERT_TRUE(eventually([&] { return closed(); }, 20s)) << log();
    EXPECT_EQ(pulsesOnceAt(1), 1u);
}

// The sky turns safe while the guard waits for the mount: nothing needs closing, the wait ends,
// and the page shows the sky as it is.
TEST_F(GuardInTheField, SafeAgainWhileTheMountParksEndsTheWait) {
    AlpacaPeers peers(talvora::testing::nextLoopbackAddress());
    ASSERT_TRUE(peers.up());
    peers.parks = false;
    writeWeather(weather(false));
    startGuarded("MountParkWait=60\nWeatherFile=" + weatherPath() +
                 "\nUnsafeDelay=1\nMountUrl=" + peers.url("telescope") + "\n");
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
    writeWeather(weather(true));
    ASSERT_TRUE(eventually([&] { return peers.parkCalls.load() == 1; })) << log();
    EXPECT_THAT(roof()["stateText"].get<std::string>(), HasSubstr("waiting for the mount"));
    writeWeather(weather(false));
    ASSERT_TRUE(eventually([&] { return guardSays().rfind("safe", 0) == 0; }, 5s))
        << guardSays() << log();
    ASSERT_TRUE(eventually([&] {
        return log().find(
                   "the guard called off its close that waited for the mount: it is safe "
                   "again, and nothing was sent.") != std::string::npos;
    })) << log();
    peers.parks = true;  // a park that ends later starts nothing
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(pulses(), 0u);
    EXPECT_FALSE(closed());
}

// NINA's "close roof" step and ASCOM's CloseShutterAsync: CloseShutter, then ShutterStatus polled
// while it says Closing. A close that waits for the mount-parked interlock says Closing all the
// while, and ends Closed, the mount parked first.
TEST_F(GuardInTheField, AnAscomClientsCloseSequenceEndsClosedThroughTheMountsWait) {
    startSimulator(1000ms, 1.0);
    simulator->setInput(7, 1);  // the mount is not parked yet
    writeSettings("checkSafeInput8=1\n[talvora-host]\nMountParkWait=20\n");
    startServer();
    ASSERT_EQ(put("/api/v1/dome/0/connected", "Connected=true")["ErrorNumber"], 0);
    ASSERT_TRUE(eventually([&] { return get("/api/v1/dome/0/shutterstatus")["Value"] == 0; }));
    std::thread mount([&] {
        std::this_thread::sleep_for(2s);
        simulator->setInput(7, 0);  // parked
    });
    ASSERT_EQ(put("/api/v1/dome/0/closeshutter", "")["ErrorNumber"], 0);
    std::vector<int> seen;
    for (int i = 0; i < 400; ++i) {
        const json s = get("/api/v1/dome/0/shutterstatus");
        const int status = s.value("Value", -1);
        if (seen.empty() || seen.back() != status) {
            seen.push_back(status);
        }
        if (status != 3) {
            break;  // the client's close is over
        }
        std::this_thread::sleep_for(50ms);
    }
    mount.join();
    EXPECT_THAT(seen, ::testing::ElementsAre(3, 1)) << log();
    EXPECT_TRUE(closed());
}

// A dashboard that polls another device of this server keeps no roof open: the silence of the
// roof's own clients counts.
TEST_F(GuardInTheField, ClientSilenceCountsOnlyTheRoofsOwnDevices) {
    startGuarded("ClientSilence=0.05\nUnsafeDelay=0\n");  // 3 s of silence
    ASSERT_TRUE(eventually([&] { return roof()["linked"] == true; })) << log();
    std::atomic<bool> polling{true};
    std::thread dashboard([&] {
        while (polling) {
            get("/api/v1/telescope/0/connected");
            get("/api/v1/dome/7/connected");
            std::this_thread::sleep_for(300ms);
        }
    });
    const bool shut = eventually([&] { return closed(); }, 10s);
    polling = false;
    dashboard.join();
    ASSERT_TRUE(shut) << log();
    EXPECT_EQ(pulsesOnceAt(1), 1u);
}

// Another program's SafetyMonitor that answers, but no good answer, vouches for nothing: the
// roof closes after the delay, not after WeatherMaxAge.
TEST_F(GuardInTheField, ASafetyMonitorThatAnswersErrorsIsUnsafeAtOnce) {
    AlpacaPeers peers(talvora::testing::nextLoopbackAddress());
    ASSERT_TRUE(peers.up());
    const struct {
        AlpacaPeers::Answer answer;
        const char* says;
    } cases[] = {
        {AlpacaPeers::Answer::HttpError, "answered HTTP 500"},
        {AlpacaPeers::Answer::AscomError, "answered error 1280"},
        {AlpacaPeers::Answer::NotJson, "answered no Alpaca JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        peers.monitorAnswers = AlpacaPeers::Answer::Value;
        stopServer();
        startGuarded("SafetyMonitorUrl=" + peers.url("safetymonitor") +
                     "\nUnsafeDelay=1\nWeatherMaxAge=3600\n");
        ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
        peers.monitorAnswers = c.answer;
        ASSERT_TRUE(eventually([&] { return closed(); }, 15s)) << log();
        EXPECT_THAT(guardSays(), HasSubstr(c.says));
        EXPECT_THAT(log(), Not(HasSubstr("has not answered")));
    }
}

namespace {

// The Solo's page now, each key as given.
std::string stationPage(const std::map<std::string, std::string>& changes = {}) {
    return talvora::testing::soloPage(std::chrono::system_clock::now(), changes);
}

// A clear, calm, dry night, as an ObservingConditions device reports it.
std::map<std::string, double> clearNight() {
    return {{"rainrate", 0},  {"cloudcover", 10}, {"windspeed", 3}, {"windgust", 5},
            {"humidity", 60}, {"temperature", 8}, {"dewpoint", 1},  {"timesincelastupdate", 4}};
}

}  // namespace

// The Solo's page, turned unsafe by each of its verdicts, garbled, and silent: each closes the
// roof; a clear page leaves it open.
TEST_F(GuardInTheField, AWeatherStationsPageClosesTheRoofOnEachOfItsVerdicts) {
    AlpacaPeers peers(talvora::testing::nextLoopbackAddress());
    ASSERT_TRUE(peers.up());
    const struct {
        const char* what;
        std::string page;
        bool answers;
        const char* says;
    } cases[] = {
        {"safe=0", stationPage({{"safe", "0"}}), true, "says unsafe (safe=0)"},
        {"rain", stationPage({{"rainSafe", "0"}}), true, "rainSafe=0 in the weather page"},
        {"clouds", stationPage({{"cloudsSafe", "0"}}), true, "cloudsSafe=0"},
        {"garbled", "<html>\x1b]0;owned\x07</html>", true, "cgiLastData)"},
        {"silent", stationPage(), false, "no answer from"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peers.setStation(c.page);
        peers.answers = c.answers;
        stopServer();
        std::string ignored;
        talvora::endReopenHold(address, ignored);
        startGuarded("WeatherUrl=" + peers.stationUrl() +
                     "\nWeatherUnsafe=rain,cloudy\nUnsafeDelay=1\nWeatherSettle=2\n");
        ASSERT_TRUE(eventually([&] { return closed(); }, 15s)) << log();
        EXPECT_EQ(pulsesOnceAt(1), 1u);
        EXPECT_THAT(guardSays(), HasSubstr(c.says));
        EXPECT_THAT(log(), Not(HasSubstr("owned\x07")));
    }
    peers.answers = true;
    peers.setStation(stationPage());
    stopServer();
    startGuarded("WeatherUrl=" + peers.stationUrl() + "\nUnsafeDelay=1\n");
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(pulses(), 0u);
    EXPECT_THAT(roof()["guard"].dump(), HasSubstr("cloudsSafe"));  // its values shown
}

// Another program's ObservingConditions, past each of its limits, slow beyond the bound, and
// answering for only some of its sensors.
TEST_F(GuardInTheField, AnObservingConditionsDevicePastAnyLimitClosesTheRoof) {
    AlpacaPeers peers(talvora::testing::nextLoopbackAddress());
    ASSERT_TRUE(peers.up());
    const auto with = [](const char* key, double value) {
        std::map<std::string, double> night = clearNight();
        night[key] = value;
        return night;
    };
    const struct {
        const char* what;
        std::map<std::string, double> values;
        const char* says;
    } cases[] = {
        {"rain", with("rainrate", 0.4), "rain in the observing conditions"},
        {"clouds", with("cloudcover", 80), "cloud cover 80 % (more than 50 %)"},
        {"wind", with("windspeed", 14), "wind 14 m/s (more than 12 m/s)"},
        {"gusts", with("windgust", 20), "gusts 20 m/s"},
        {"humidity", with("humidity", 97), "humidity 97 %"},
        {"dew", with("dewpoint", 7.5), "dew: the temperature 8"},
        {"stale", with("timesincelastupdate", 900), "data is 900 s old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peers.setConditions(c.values);
        stopServer();
        std::string ignored;
        talvora::endReopenHold(address, ignored);
        startGuarded("ObservingConditionsUrl=" + peers.url("observingconditions") +
                     "\nUnsafeDelay=1\n");
        ASSERT_TRUE(eventually([&] { return closed(); }, 10s)) << log();
        EXPECT_EQ(pulsesOnceAt(1), 1u);
        EXPECT_THAT(guardSays(), HasSubstr(c.says));
    }
    // Only some sensors, the others not implemented: what it has counts, and is safe.
    peers.setConditions({{"cloudcover", 10}, {"humidity", 50}});
    stopServer();
    startGuarded("ObservingConditionsUrl=" + peers.url("observingconditions") +
                 "\nUnsafeDelay=1\nWeatherMaxAge=10\n");
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
    // Slower than the bound: silent, so unsafe once silent for WeatherMaxAge.
    peers.slowness = 3500;
    ASSERT_TRUE(eventually([&] { return closed(); }, 30s)) << log();
    peers.slowness = 0;
    EXPECT_THAT(guardSays(), HasSubstr("have not answered for"));
}

// The owner sets the guard aside from each of its three doors (talvora-host, the
// SafetyMonitor's GuardOverride action, the page's button): rain then closes nothing, the
// SafetyMonitor says unsafe, the journal says who; it ends by itself or when asked, and the
// guard closes the roof for the rain it sees then.
TEST_F(GuardInTheField, TheOwnerSetsTheGuardAsideFromEachDoorForAWhile) {
    writeWeather(weather(false));
    startGuarded("WeatherFile=" + weatherPath() + "\nUnsafeDelay=1\nReopenHold=0.1\n");
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
    ASSERT_EQ(put("/api/v1/safetymonitor/0/connected", "Connected=true")["ErrorNumber"], 0);
    const json actions = get("/api/v1/safetymonitor/0/supportedactions");
    EXPECT_EQ(actions["Value"], json::array({"GuardView", "GuardOverride"}));

    // talvora-host: a time of at most 12 h, never for ever.
    EXPECT_EQ(host({"guard", "off", "--for", "13h"}).exitCode, 2);
    const talvora::testing::Outcome off = host({"guard", "off", "--for", "1m"});
    ASSERT_EQ(off.exitCode, 0) << off.output;
    EXPECT_THAT(off.output, HasSubstr("is set aside for 1 min"));
    ASSERT_TRUE(eventually([&] { return roof()["guard"]["aside"] == true; })) << log();
    EXPECT_EQ(get("/api/v1/safetymonitor/0/issafe")["Value"], false);
    writeWeather(weather(true));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(pulses(), 0u);
    EXPECT_THAT(guardSays(), HasSubstr("set aside by talvora-host ("));
    EXPECT_THAT(guardSays(), HasSubstr("(unsafe: rain flag in the weather file)"));
    EXPECT_FALSE(talvora::reopenHoldOf(address).held);  // it holds nothing either
    const talvora::testing::Outcome shown = host({"guard"});
    EXPECT_EQ(shown.exitCode, 0) << shown.output;
    EXPECT_THAT(shown.output, HasSubstr("Dome 0 (" + address + "): set aside by"));
    EXPECT_THAT(shown.output, HasSubstr("the weather file " + weatherPath() + ": unsafe"));
    EXPECT_THAT(host({"status"}).output, HasSubstr("guard:     set aside by"));
    EXPECT_THAT(journal(), HasSubstr("the guard is set aside by talvora-host ("));

    // Ended: the guard sees the rain and closes the roof.
    ASSERT_EQ(host({"guard", "on"}).exitCode, 0);
    ASSERT_TRUE(eventually([&] { return closed(); }, 10s)) << log();
    EXPECT_EQ(pulsesOnceAt(1), 1u);
    EXPECT_THAT(journal(), HasSubstr("the guard watches again"));

    // The SafetyMonitor's action, and the guard's view through it.
    const json view = put("/api/v1/safetymonitor/0/action", "Action=GuardView&Parameters=");
    ASSERT_EQ(view["ErrorNumber"], 0) << view.dump();
    EXPECT_THAT(view["Value"].get<std::string>(), HasSubstr("\"sources\""));
    EXPECT_EQ(
        put("/api/v1/safetymonitor/0/action", "Action=GuardOverride&Parameters=900")["ErrorNumber"],
        0x401);
    const json aside = put("/api/v1/safetymonitor/0/action", "Action=GuardOverride&Parameters=5");
    ASSERT_EQ(aside["ErrorNumber"], 0) << aside.dump();
    ASSERT_TRUE(eventually([&] { return roof()["guard"]["aside"] == true; })) << log();
    EXPECT_THAT(journal(), HasSubstr("set aside by Alpaca client "));
    EXPECT_EQ(
        put("/api/v1/safetymonitor/0/action", "Action=GuardOverride&Parameters=0")["ErrorNumber"],
        0);
    ASSERT_TRUE(eventually([&] { return roof()["guard"]["aside"] == false; })) << log();

    // The page's button, with the page's own token.
    const std::string page = http(listen, 11111, "GET", "/setup/v1/dome/0/setup").body;
    const auto at = page.find("name=\"token\" value=\"");
    ASSERT_NE(at, std::string::npos);
    const std::string token = page.substr(at + 20, 32);
    const talvora::testing::HttpAnswer pressed =
        http(listen, 11111, "POST", "/roof/0/aside", "", 5s, "application/x-www-form-urlencoded",
             "X-Talvora-Token: " + token + "\r\n");
    EXPECT_THAT(pressed.body, HasSubstr("\"ok\":true")) << pressed.body;
    ASSERT_TRUE(eventually([&] { return roof()["guard"]["aside"] == true; })) << log();
    EXPECT_THAT(journal(), HasSubstr("set aside by the page"));
}

// What every program did to the roof is in one journal: talvora-host's close, beside the
// server's own entries, on the page and in talvora-host journal, each with who asked.
TEST_F(GuardInTheField, EveryProgramsMovementsAreInTheRoofsJournal) {
    writeWeather(weather(false));
    startGuarded("WeatherFile=" + weatherPath() + "\nUnsafeDelay=60\n");
    ASSERT_TRUE(eventually([&] { return guardSays() == "safe"; })) << log();
    const talvora::testing::Outcome closing = host({"close"});
    ASSERT_EQ(closing.exitCode, 0) << closing.output;
    ASSERT_TRUE(closed());
    const auto shown = [&] { return http(listen, 11111, "GET", "/journal.json?roof=0").body; };
    ASSERT_TRUE(eventually([&] {
        return shown().find("\"program\":\"talvora-host\"") != std::string::npos;
    })) << shown();
    EXPECT_THAT(shown(), HasSubstr("talvora-host ("));
    EXPECT_THAT(shown(), HasSubstr("the guard watches"));  // and the server's own
    const talvora::testing::Outcome printed = host({"journal", "--roof", "0"});
    EXPECT_EQ(printed.exitCode, 0) << printed.output;
    EXPECT_THAT(printed.output, HasSubstr("Dome 0  (talvora-host) talvora-host ("));
    EXPECT_THAT(printed.output, HasSubstr("the guard watches"));

    // The host application's plug-in keeps no journal: its movement is said as its lock shows
    // it, while the page looks.
    {
        const auto plugin = talvora::testing::lockSocket(
            address, 4, "TheSkyX Professional Edition's Talvora plug-in");
        ASSERT_TRUE(eventually([&] {
            http(listen, 11111, "GET", "/roofs.json");
            return journal().find("Talvora plug-in") != std::string::npos;
        })) << journal();
    }
    EXPECT_TRUE(eventually([&] {
        http(listen, 11111, "GET", "/roofs.json");
        return journal().find("has let the roof go.") != std::string::npos;
    })) << journal();
    EXPECT_THAT(shown(), HasSubstr("Talvora plug-in"));
}
