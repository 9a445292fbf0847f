// The guard's pure parts: the weather data file's line, when it makes the sky unsafe, the
// policy over whole sequences on a clock of the test's own, the journal and the reopen hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "boltwood.h"
#include "guardpolicy.h"
#include "journal.h"
#include "journalcommand.h"
#include "reopenhold.h"
#include "testutil.h"
#include "timetext.h"

using namespace std::chrono_literals;
using namespace talvora::guard;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// A calm, clear, dark night; `rain` and `wet` are the flags, then the four conditions and the
// roof-close and alert flags.
std::string line(int rainFlag = 0, int wetFlag = 0, int cloud = 1, int wind = 1, int rain = 1,
                 int daylight = 1, int close = 0, int alert = 0, long since = 4) {
    return "2026-12-26 02:14:07.00 C K -28.5 8.7 9.5 3.0 75 4.3 3 " + std::to_string(rainFlag) +
           " " + std::to_string(wetFlag) + " " + std::to_string(since) + " 046382.0932 " +
           std::to_string(cloud) + " " + std::to_string(wind) + " " + std::to_string(rain) + " " +
           std::to_string(daylight) + " " + std::to_string(close) + " " + std::to_string(alert) +
           "\n";
}

std::string verdict(const std::string& text, const std::string& unsafe, double age = 5) {
    std::string problem;
    const auto w = parseWeatherLine(text, problem);
    if (!w) {
        return "unreadable: " + problem;
    }
    std::vector<Condition> conditions;
    EXPECT_TRUE(parseConditions(unsafe, conditions, problem)) << problem;
    return weatherUnsafe(*w, conditions, age, 120);
}

}  // namespace

TEST(Weather, EachFlagConditionAndAgeAsTheOwnerSetIt) {
    const struct {
        std::string text;
        std::string unsafe;  // WeatherUnsafe
        double age;
        std::string says;  // empty: safe
    } cases[] = {
        {line(), "", 5, ""},
        {line(), "rain,wet,cloudy,windy,light", 5, ""},
        {line(0, 0, 1, 1, 1, 1, 1), "", 5, "roof-close flag in the weather file"},
        {line(0, 0, 1, 1, 1, 1, 0, 1), "", 5, "alert flag in the weather file"},
        // Rain alone is the owner's call: unsafe only when listed.
        {line(2, 0, 1, 1, 3), "", 5, ""},
        {line(2, 0, 1, 1, 3), "rain", 5, "rain flag in the weather file"},
        {line(0, 0, 1, 1, 3), "rain", 5, "rain in the weather file"},
        {line(0, 1, 1, 1, 2), "rain", 5, ""},
        {line(0, 1, 1, 1, 2), "wet", 5, "wet flag in the weather file"},
        {line(0, 0, 2), "cloudy", 5, "cloudy in the weather file"},
        {line(0, 0, 2), "verycloudy", 5, ""},
        {line(0, 0, 3), "verycloudy", 5, "very cloudy in the weather file"},
        {line(0, 0, 1, 3), "windy", 5, "very windy in the weather file"},
        {line(0, 0, 1, 1, 1, 2), "light", 5, "daylight in the weather file"},
        // A condition the sensor does not know is one it cannot vouch for.
        {line(0, 0, 0), "cloudy", 5, "clouds unknown in the weather file"},
        {line(0, 0, 0), "", 5, ""},
        {line(), "", 121, "the weather file's data is 121 s old (more than 120 s)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(c.text, c.unsafe, c.age), c.says) << c.text << " / " << c.unsafe;
    }
}

TEST(Weather, ALineThatIsNotWholeIsUnreadable) {
    const std::string whole = line();
    std::string badScale = whole;
    badScale.replace(badScale.find(" C K "), 5, " C Q ");
    std::string badNumber = whole;
    badNumber.replace(badNumber.find("-28.5"), 5, "-28,5");
    const std::vector<std::string> bad = {
        "",
        whole.substr(0, whole.size() / 2),
        whole.substr(0, whole.size() - 3),
        whole + whole,
        "Date Time T V SkyT AmbT SenT Wind Hum DewPt Hea R W Since Now c w r d C A",
        badScale,
        badNumber,
        line(3),
        line(0, 0, 4),
        line(0, 0, 1, 1, 1, 1, 2),
        std::string(500, '1')};
    for (const std::string& bad : bad) {
        EXPECT_THAT(verdict(bad, ""), HasSubstr("unreadable: ")) << bad;
    }
    std::vector<Condition> conditions;
    std::string problem;
    EXPECT_FALSE(parseConditions("rain,snow", conditions, problem));
    EXPECT_THAT(problem, HasSubstr("'snow' is none of them"));
}

namespace {

// The policy on a clock that the test moves.
class Night {
public:
    explicit Night(GuardSettings settings = {}) : policy(settings) {
        facts.now = SteadyTime{} + 1000h;
        facts.wallNow = WallTime{} + 500000h;
        facts.lastClientRequest = facts.now;
        facts.linked = true;
        facts.closed = false;
    }
    GuardStep pass(std::chrono::seconds span) {
        facts.now += span;
        facts.wallNow += span;
        return policy.look(facts);
    }
    // Looks every second for `span`; how many closes it began.
    int closesOver(std::chrono::seconds span) {
        int closes = 0;
        for (auto t = 0s; t < span; t += 1s) {
            closes += pass(1s).close ? 1 : 0;
            if (facts.fate == CloseFate::Closed || facts.fate == CloseFate::Stopped ||
                facts.fate == CloseFate::Failed) {
                facts.fate = CloseFate::None;  // told once, as the guard's thread tells it
            }
        }
        return closes;
    }
    std::string says() { return guardSentence(policy.view(), facts.now, facts.wallNow); }
    GuardPolicy policy;
    GuardFacts facts;
};

}  // namespace

TEST(GuardPolicy, UnsafeForItsDelayClosesOnceThenHoldsOpensBackUntilSafeForTheHold) {
    Night n;
    EXPECT_EQ(n.closesOver(10s), 0);
    EXPECT_EQ(n.says(), "safe");
    n.facts.skyUnsafe = "rain flag in the weather file";
    GuardStep first = n.pass(1s);
    EXPECT_FALSE(first.close);
    ASSERT_EQ(first.notes.size(), 1u);
    EXPECT_TRUE(first.notes[0].error);
    EXPECT_THAT(first.notes[0].text, HasSubstr("closes the roof in 1 min unless"));
    EXPECT_EQ(n.pass(15s).close, false);
    EXPECT_EQ(n.says(), "unsafe: rain flag in the weather file; closing in 45 s");
    EXPECT_EQ(first.nextLook, n.facts.now - 15s + 60s);  // woken for its deadline, not polled
    EXPECT_EQ(n.closesOver(45s), 1);
    n.facts.fate = CloseFate::Underway;
    EXPECT_EQ(n.closesOver(20s), 0);  // one close at a time
    EXPECT_EQ(n.says(), "unsafe: rain flag in the weather file; the guard is closing the roof");
    n.facts.fate = CloseFate::Closed;
    n.facts.closed = true;
    const GuardStep closed = n.pass(1s);
    ASSERT_FALSE(closed.notes.empty());
    EXPECT_THAT(closed.notes[0].text, HasSubstr("closed by the guard at "));
    EXPECT_THAT(closed.notes[0].text, HasSubstr(" for rain flag in the weather file."));
    n.facts.fate = CloseFate::None;
    EXPECT_EQ(n.closesOver(600s), 0);  // closed: nothing more to do
    ASSERT_TRUE(n.policy.view().holdUntil);
    EXPECT_THAT(n.policy.view().holdReason, HasSubstr("the roof was closed by the guard at "));

    // Safe again: the hold runs from that moment for ReopenHold, then ends.
    n.facts.skyUnsafe.clear();
    n.pass(1s);
    const WallTime safeAt = n.facts.wallNow;
    ASSERT_TRUE(n.policy.view().holdUntil);
    EXPECT_EQ(*n.policy.view().holdUntil, safeAt + 30min);
    EXPECT_THAT(n.says(), HasSubstr("opens are refused for 30 min more"));
    n.pass(29min);
    EXPECT_TRUE(n.policy.view().holdUntil);
    n.pass(61s);
    EXPECT_FALSE(n.policy.view().holdUntil);
}

TEST(GuardPolicy, ASequenceOfShowersPersonsStopsAndFailures) {
    GuardSettings settings;
    settings.unsafeDelaySeconds = 30;
    {
        // A shower shorter than the delay moves nothing, but still holds opens back.
        Night n(settings);
        n.facts.skyUnsafe = "rain flag in the weather file";
        EXPECT_EQ(n.closesOver(29s), 0);
        n.facts.skyUnsafe.clear();
        const GuardStep safe = n.pass(1s);
        ASSERT_EQ(safe.notes.size(), 1u);
        EXPECT_EQ(safe.notes[0].text, "safe again; the guard moved nothing.");
        EXPECT_EQ(n.closesOver(300s), 0);
        EXPECT_TRUE(n.policy.view().holdUntil);
        // A second shower counts its delay afresh.
        n.facts.skyUnsafe = "cloudy in the weather file";
        EXPECT_EQ(n.closesOver(29s), 0);
        EXPECT_EQ(n.closesOver(2s), 1);
    }
    {
        // A person stops the guard's close: obeyed, said, and tried again after the delay.
        Night n(settings);
        n.facts.skyUnsafe = "alert flag in the weather file";
        EXPECT_EQ(n.closesOver(31s), 1);
        n.facts.fate = CloseFate::Stopped;
        const GuardStep stopped = n.pass(1s);
        ASSERT_FALSE(stopped.notes.empty());
        EXPECT_THAT(stopped.notes[0].text,
                    HasSubstr("stopped short of the closed limit; while it is unsafe the guard "
                              "tries again in 30 s."));
        n.facts.fate = CloseFate::None;
        EXPECT_EQ(n.closesOver(28s), 0);
        EXPECT_EQ(n.closesOver(3s), 1);
        // It cannot close (the mount never parked): said as an error at every try.
        n.facts.fate = CloseFate::Failed;
        n.facts.fateWhy = "the mount did not park within 120 s";
        const GuardStep failed = n.pass(1s);
        ASSERT_FALSE(failed.notes.empty());
        EXPECT_TRUE(failed.notes[0].error);
        EXPECT_THAT(n.says(), HasSubstr("the guard could not close the roof: the mount did not "
                                        "park within 120 s; it tries again in"));
        n.facts.fate = CloseFate::None;
        EXPECT_EQ(n.closesOver(31s), 1);
        // The roof reaches its limit by other means (a person closed it): the failure ends.
        n.facts.fate = CloseFate::Closed;
        n.facts.closed = true;
        n.pass(1s);
        EXPECT_THAT(n.says(), HasSubstr("unsafe: alert flag"));
        EXPECT_THAT(n.says(), ::testing::Not(HasSubstr("could not")));
    }
}

TEST(GuardPolicy, ClientSilenceClosesOnlyAnOpenRoofAndHoldsNothingBack) {
    GuardSettings settings;
    settings.clientSilenceMinutes = 20;
    settings.unsafeDelaySeconds = 0;
    Night n(settings);
    n.facts.closed = true;
    EXPECT_EQ(n.closesOver(30min), 0);  // a closed roof needs no client
    n.facts.closed = false;
    n.facts.lastClientRequest = n.facts.now;
    EXPECT_EQ(n.closesOver(19min), 0);
    n.facts.lastClientRequest = n.facts.now;  // the client asked: the silence starts again
    EXPECT_EQ(n.closesOver(19min), 0);
    EXPECT_EQ(n.closesOver(62s), 1);
    EXPECT_THAT(n.policy.view().why, HasSubstr("no Alpaca client has asked anything for 20 min"));
    n.facts.fate = CloseFate::Closed;
    n.facts.closed = true;
    n.pass(1s);
    EXPECT_FALSE(n.policy.view().unsafe);
    EXPECT_FALSE(n.policy.view().holdUntil);  // the sky was never unsafe
}

TEST(Journal, EachEntryIsOneLineReadBackAcrossItsRotationAndALineCutShortIsSkipped) {
    talvora::testing::TempFolder folder;
    const std::string path = folder.path() + "/journal.jsonl";
    Journal journal(path, 300);
    const auto t0 = std::chrono::system_clock::from_time_t(1798250000);
    std::string problem;
    for (int i = 0; i < 8; ++i) {
        JournalEntry e;
        e.time = t0 + std::chrono::minutes(i);
        e.roof = i % 2;
        e.error = i == 3;
        e.who = i == 2 ? "the guard" : "Alpaca client 127.0.0.1";
        e.text = "entry " + std::to_string(i) + (i == 5 ? " \x1b]0;owned\x07\xff" : "");
        ASSERT_TRUE(journal.write(e, problem)) << problem;
    }
    // A line from before the clock's time began, edited by hand; a power cut in the middle of
    // a line.
    std::ofstream(path, std::ios::app) << R"({"time":"1013-12-26T02:14:07Z","roof":0,"text":"x"})"
                                       << "\n"
                                       << R"({"time":"2026-12-26T02:14:07Z","roof":0,"te)";
    const std::vector<JournalEntry> all = readJournal(path, t0, -1);
    ASSERT_GE(all.size(), 4u);
    EXPECT_LT(all.size(), 8u);  // the oldest went with the rotation
    EXPECT_EQ(all.back().text.substr(0, 7), "entry 7");
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_LT(all[i - 1].time, all[i].time);
    }
    const std::vector<JournalEntry> roof1 = readJournal(path, t0 + 5min, 1);
    ASSERT_EQ(roof1.size(), 2u);
    EXPECT_EQ(roof1[0].text.substr(0, 7), "entry 5");
    EXPECT_EQ(roof1[0].roof, 1);

    const auto now = std::chrono::system_clock::now();
    EXPECT_EQ(talvora::host::readSince("8h", now), now - 8h);
    EXPECT_EQ(talvora::host::readSince("90m", now), now - 90min);
    const auto at = talvora::host::readSince("23:59", now);
    ASSERT_TRUE(at);
    EXPECT_LE(*at, now);
    EXPECT_GT(*at, now - 24h);
    for (const char* bad :
         {"", "tonight", "25:00", "2026-13-01", "8x", "-3h", "12:5", "1013-12-26", "9999-01-01"}) {
        EXPECT_FALSE(talvora::host::readSince(bad, now)) << bad;
    }
}

// The server's threads read the journal and word moments at once: local time is asked from
// several threads, each getting the answer one thread alone gets.
TEST(Journal, LocalTimeFromManyThreadsAtOnce) {
    const auto now = std::chrono::system_clock::now();
    const auto night = talvora::guard::lastNightStart(now);
    const std::string words = talvora::localTimeText(now, "%H:%M:%S");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                wrong += talvora::guard::lastNightStart(now) != night;
                wrong += talvora::localTimeText(now, "%H:%M:%S") != words;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong, 0);
}

TEST(ReopenHold, HeldUntilItsEndForEveryReaderAndGoneWhenEnded) {
    talvora::testing::TempFolder folder;
    ::setenv("TALVORA_LOCK_DIR", folder.path().c_str(), 1);
    const auto now = std::chrono::system_clock::now();
    std::string problem;
    EXPECT_FALSE(talvora::reopenHoldOf("127.0.0.9", now).held);
    ASSERT_TRUE(talvora::holdReopen("127.0.0.9", now + 90s, "rain\nand \x1b more", false, problem))
        << problem;
    const talvora::ReopenHold hold = talvora::reopenHoldOf("127.0.0.9", now);
    EXPECT_TRUE(hold.held);
    EXPECT_NEAR(hold.secondsLeft, 90, 1);
    EXPECT_EQ(hold.reason, "rain and   more");                    // one printable line
    EXPECT_FALSE(talvora::reopenHoldOf("127.0.0.10", now).held);  // another roof's is its own
    EXPECT_FALSE(talvora::reopenHoldOf("127.0.0.9", now + 91s).held);
    ASSERT_TRUE(talvora::endReopenHold("127.0.0.9", problem));
    EXPECT_FALSE(talvora::reopenHoldOf("127.0.0.9", now).held);
    ::unsetenv("TALVORA_LOCK_DIR");
}
