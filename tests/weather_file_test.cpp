// The weather data file as the guard reads it over time, on clocks of the test's own: each way
// a sensor's program writes it, reads that find it half written, data that is stale or dated
// ahead, and steps of the wall clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "weatherfile.h"
#include "weatherlines.h"

using namespace std::chrono_literals;
using namespace talvora::guard;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

std::string lineAt(WallTime at, bool rain = false, long since = 2) {
    return talvora::testing::boltwoodLine(at, rain, since);
}

// The file and the two clocks, moved by the test.
class Sensor {
public:
    Sensor() : weather("/srv/weather.txt", defaultConditions(), 120, 5) {}
    // The guard reads the file as it is now.
    void read() { weather.take(file, now, wallNow); }
    // A writer puts `text` in the file now.
    void write(const std::string& text) {
        file.opened = true;
        file.text = text;
        file.modified = wallNow;
    }
    void gone() {
        file = {};
        file.problem = "cannot read the weather file /srv/weather.txt: No such file or directory";
    }
    void pass(std::chrono::milliseconds span) {
        now += span;
        wallNow += span;
    }
    WeatherVerdict verdict() const { return weather.verdict(now); }

    WeatherFile weather;
    FileRead file;
    SteadyTime now = SteadyTime{} + 1000h;
    WallTime wallNow = std::chrono::system_clock::now();
};

}  // namespace

// Every way a writer is seen in the middle of its write, read at each step as an inotify event
// would have it read: none is the sky, none lasts, none says anything.
TEST(WeatherFile, AWriteSeenHalfDoneIsNotTheSky) {
    const struct {
        const char* writer;
        // The steps of one rewrite: what the file holds (nullptr: no file), then the pause.
        std::vector<std::pair<const char*, std::chrono::milliseconds>> steps;
    } writers[] = {
        {"truncate, then write 50 ms later", {{"", 50ms}, {"whole", 0ms}}},
        {"truncate, then write 2 s later", {{"", 2000ms}, {"whole", 0ms}}},
        {"write in two pieces", {{"", 5ms}, {"half", 30ms}, {"whole", 0ms}}},
        {"delete and create again", {{nullptr, 200ms}, {"", 10ms}, {"whole", 0ms}}},
        {"a file padded with NUL bytes", {{"nul", 0ms}}},
    };
    for (const auto& w : writers) {
        Sensor s;
        s.write(lineAt(s.wallNow));
        s.read();
        for (int rewrite = 0; rewrite < 30; ++rewrite) {
            s.pass(2s);
            for (const auto& [what, pause] : w.steps) {
                const std::string whole = lineAt(s.wallNow);
                if (what == nullptr) {
                    s.gone();
                } else if (std::string(what) == "whole") {
                    s.write(whole);
                } else if (std::string(what) == "half") {
                    s.write(whole.substr(0, whole.size() / 2));
                } else if (std::string(what) == "nul") {
                    s.write(std::string(whole.size(), '\0') + whole);
                } else {
                    s.write(what);
                }
                s.read();
                const WeatherVerdict v = s.verdict();
                EXPECT_THAT(v.blind, IsEmpty()) << w.writer;
                EXPECT_THAT(v.unsafe, IsEmpty()) << w.writer;
                s.pass(pause);
            }
        }
    }
}

TEST(WeatherFile, ABadReadThatLastsCountsAndTheLastLineStandsUntilThen) {
    Sensor s;
    s.write(lineAt(s.wallNow, true));
    s.read();
    EXPECT_EQ(s.verdict().unsafe, "rain flag in the weather file");
    s.write("");
    s.read();
    // The rain line stands while the empty file may be a write under way: a shower is not
    // hidden by a sensor program's truncation either.
    EXPECT_EQ(s.verdict().unsafe, "rain flag in the weather file");
    ASSERT_TRUE(s.verdict().changesAt);
    EXPECT_EQ(*s.verdict().changesAt, s.now + 5s);
    s.pass(5s);
    s.read();
    EXPECT_THAT(s.verdict().blind, HasSubstr("the weather file is empty"));
    EXPECT_THAT(s.verdict().unsafe, IsEmpty());
    s.gone();
    s.read();
    EXPECT_THAT(s.verdict().blind, HasSubstr("No such file"));
    s.write(lineAt(s.wallNow));
    s.read();
    EXPECT_THAT(s.verdict().blind, IsEmpty());
}

// Stale data is stale whichever clock says so, and a clock ahead of ours is never fresh.
TEST(WeatherFile, TheDataIsAsOldAsTheOldestOfItsLineItsSensorAndItsFile) {
    const struct {
        const char* what;
        std::chrono::seconds lineBack;  // the line's date before now
        std::chrono::seconds fileBack;  // the file's last write before now
        long since;                     // the sensor's own seconds since its data
        const char* says;               // blind, or empty
    } cases[] = {
        {"fresh", 3s, 1s, 2, ""},
        {"a dead sensor's line renewed by a copy job", 4h, 1s, 2, "data is 1440"},
        {"a line six years old", 6 * 365 * 24h, 1s, 2, "s old (more than 120 s)"},
        {"the sensor's own age", 3s, 1s, 500, "data is 50"},
        {"a file not written for long", 3s, 300s, 2, "data is 302 s old"},
        {"a line dated an hour ahead", -3600s, 1s, 2, "clock is ahead by 3"},
        {"a file written an hour ahead", 3s, -3600s, 2, "clock is ahead by 3600 s"},
        {"a line a little ahead (clocks apart)", -60s, 1s, 2, ""},
    };
    for (const auto& c : cases) {
        Sensor s;
        s.write(lineAt(s.wallNow - c.lineBack, false, c.since));
        s.file.modified = s.wallNow - c.fileBack;
        s.read();
        const WeatherVerdict v = s.verdict();
        if (*c.says == '\0') {
            EXPECT_THAT(v.blind, IsEmpty()) << c.what;
        } else {
            EXPECT_THAT(v.blind, HasSubstr(c.says)) << c.what;
        }
    }
}

TEST(WeatherFile, FreshDataGoesStaleOnTheSteadyClockWhateverTheWallClockDoes) {
    for (const std::chrono::seconds step : {3600s, -3600s}) {
        Sensor s;
        s.write(lineAt(s.wallNow));
        s.read();
        ASSERT_THAT(s.verdict().blind, IsEmpty());
        // The server's clock steps; the file is read again (an attribute changed), unchanged.
        s.wallNow += step;
        s.read();
        EXPECT_THAT(s.verdict().blind, IsEmpty()) << step.count();
        // The sensor writes on, by the new clock: fresh.
        s.pass(10s);
        s.write(lineAt(s.wallNow));
        s.read();
        EXPECT_THAT(s.verdict().blind, IsEmpty()) << step.count();
        // The sensor dies: stale when its data is 120 s old by the steady clock.
        ASSERT_TRUE(s.verdict().changesAt);
        s.pass(117s);
        EXPECT_THAT(s.verdict().blind, IsEmpty()) << step.count();
        s.pass(2s);
        EXPECT_THAT(s.verdict().blind, HasSubstr("s old")) << step.count();
    }
    // Stale data stays stale when the clock steps back and the file is read again.
    Sensor s;
    s.write(lineAt(s.wallNow - 200s));
    s.file.modified = s.wallNow - 200s;
    s.read();
    s.wallNow -= 3600s;
    s.read();
    EXPECT_THAT(s.verdict().blind, HasSubstr("s old"));
}

namespace {

std::vector<Condition> conditionsOf(const std::string& list) {
    std::vector<Condition> conditions;
    std::string problem;
    EXPECT_TRUE(parseConditions(list, conditions, problem)) << problem;
    return conditions;
}

}  // namespace

// A station's page of key=value lines, from a local file or its web page: its own verdict, and
// each verdict of a condition the owner names.
TEST(WeatherFile, APageOfKeysSaysUnsafeByItsVerdictsAndIsAsOldAsItsTime) {
    const struct {
        const char* what;
        std::map<std::string, std::string> changes;
        std::string unsafe;  // WeatherUnsafe
        std::chrono::seconds back;
        const char* says;   // unsafe, or empty
        const char* blind;  // or empty
    } cases[] = {
        {"a clear night", {}, "", 5s, "", ""},
        {"the station's own verdict", {{"safe", "0"}}, "none", 5s, "says unsafe (safe=0)", ""},
        {"rain", {{"rainSafe", "0"}}, "", 5s, "rainSafe=0 in the weather file", ""},
        {"rain the owner does not count", {{"rainSafe", "0"}}, "none", 5s, "", ""},
        {"clouds", {{"cloudsSafe", "0"}}, "cloudy", 5s, "cloudsSafe=0", ""},
        {"wind", {{"windSafe", "0"}}, "windy", 5s, "windSafe=0", ""},
        {"humidity", {{"humSafe", "0"}}, "humid", 5s, "humSafe=0", ""},
        {"daylight", {{"lightSafe", "0"}}, "daylight", 5s, "lightSafe=0", ""},
        {"an old page", {}, "", 600s, "", "data is 60"},
        {"a page dated ahead", {}, "", -3600s, "", "clock is ahead by 3"},
        {"a verdict that is none", {{"safe", "x"}}, "", 5s, "says unsafe (safe=x)", ""},
    };
    for (const auto& c : cases) {
        Sensor s;
        s.weather = WeatherFile("/srv/weather.txt", conditionsOf(c.unsafe), 120, 5);
        s.write(talvora::testing::soloPage(s.wallNow - c.back, c.changes));
        s.read();
        const WeatherVerdict v = s.verdict();
        EXPECT_EQ(v.unsafe.empty(), *c.says == '\0') << c.what << ": " << v.unsafe;
        EXPECT_THAT(v.unsafe, HasSubstr(c.says)) << c.what;
        EXPECT_EQ(v.blind.empty(), *c.blind == '\0') << c.what << ": " << v.blind;
        EXPECT_THAT(v.blind, HasSubstr(c.blind)) << c.what;
    }
    // Keys with no verdict at all, and lines that are no keys, are no station's page.
    for (const char* bad : {"clouds=-17.3\nhum=57\n", "safe=1\nthis is no key\n"}) {
        Sensor s;
        s.write(bad);
        s.read();
        s.pass(6s);
        s.read();
        EXPECT_THAT(s.verdict().blind, Not(IsEmpty())) << bad;
    }
}
