// The guard's pure parts: the weather data file's line, when it makes the sky unsafe, the
// policy over whole sequences on a clock of the test's own, and the reopen hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "boltwood.h"
#include "guardpolicy.h"
#include "lockfolder.h"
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

std::string verdict(const std::string& text, const std::string& unsafe) {
    std::string problem;
    const auto w = parseWeatherLine(text, problem);
    if (!w) {
        return "unreadable: " + problem;
    }
    std::vector<Condition> conditions;
    EXPECT_TRUE(parseConditions(unsafe, conditions, problem)) << problem;
    return weatherUnsafe(*w, conditions);
}

}  // namespace

TEST(Weather, EachFlagAndConditionAsTheOwnerSetIt) {
    std::string crlf = line();
    crlf.insert(crlf.size() - 1, "\r");
    const std::string padded = std::string(64, '\0') + line() + std::string(200, '\0');
    const struct {
        std::string text;
        std::string unsafe;  // WeatherUnsafe
        std::string says;    // empty: safe
    } cases[] = {
        {line(), "", ""},
        {line(), "rain,wet,cloudy,windy,light", ""},
        {line(0, 0, 1, 1, 1, 1, 1), "none", "roof-close flag in the weather file"},
        {line(0, 0, 1, 1, 1, 1, 0, 1), "none", "alert flag in the weather file"},
        // Rain and wet count unless the owner says none: a roof is not left open in rain
        // for want of a setting.
        {line(2, 0, 1, 1, 3), "", "rain flag in the weather file"},
        {line(0, 1, 1, 1, 2), "", "wet flag in the weather file"},
        {line(2, 0, 1, 1, 3), "none", ""},
        {line(2, 0, 1, 1, 3), "rain", "rain flag in the weather file"},
        {line(0, 0, 1, 1, 3), "rain", "rain in the weather file"},
        {line(0, 1, 1, 1, 2), "rain", ""},
        {line(0, 1, 1, 1, 2), "wet", "wet flag in the weather file"},
        {line(0, 0, 2), "cloudy", "cloudy in the weather file"},
        {line(0, 0, 2), "verycloudy", ""},
        {line(0, 0, 3), "verycloudy", "very cloudy in the weather file"},
        {line(0, 0, 1, 3), "windy", "very windy in the weather file"},
        {line(0, 0, 1, 1, 1, 2), "light", "daylight in the weather file"},
        // A condition the sensor does not know is one it cannot vouch for.
        {line(0, 0, 0), "cloudy", "clouds unknown in the weather file"},
        {line(0, 0, 0), "", ""},
        // How writers end their line, and a file truncated under a writer that kept its place.
        {crlf, "", ""},
        {line() + "  \t \n\n", "", ""},
        {padded, "", ""},
        {std::string(64, '\0') + line(2), "", "rain flag in the weather file"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(c.text, c.unsafe), c.says) << c.text << " / " << c.unsafe;
    }
}

TEST(Weather, ALineThatIsNotWholeIsUnreadable) {
    const std::string whole = line();
    std::string badScale = whole;
    badScale.replace(badScale.find(" C K "), 5, " C Q ");
    std::string badNumber = whole;
    badNumber.replace(badNumber.find("-28.5"), 5, "-28,5");
    const std::vector<std::string> bad = {
        "", whole.substr(0, whole.size() / 2), whole.substr(0, whole.size() - 3), whole + whole,
        "Date Time T V SkyT AmbT SenT Wind Hum DewPt Hea R W Since Now c w r d C A", badScale,
        badNumber, line(3), line(0, 0, 4), line(0, 0, 1, 1, 1, 1, 2), std::string(500, '1'),
        // A year beyond what the clock's time points hold (the fuzzer's find).
        "3692" + line().substr(4)};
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
        GuardStep step = policy.look(facts);
        for (const GuardNote& n : step.notes) {
            said.push_back(n.text);
        }
        return step;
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
    std::string says() { return guardSentence(policy.view(), facts.now); }
    // Every note since the last call.
    std::vector<std::string> notes() { return std::exchange(said, {}); }
    GuardPolicy policy;
    GuardFacts facts;
    std::vector<std::string> said;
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
    const SteadyTime safeAt = n.facts.now;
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
        EXPECT_EQ(n.closesOver(300s), 0);
        // Said once, within a delay of the line before.
        EXPECT_THAT(n.notes(), ::testing::ElementsAre(HasSubstr("unsafe: rain flag"),
                                                      "safe again; the guard moved nothing."));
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
                    HasSubstr("stopped before the roof was closed; while it is unsafe the guard "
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

// A cloud sensor at its threshold flips every few seconds all night: the journal has a line
// per delay at most, each saying how many changes it stands for, and nothing closes that never
// lasted the delay.
TEST(GuardPolicy, AFlappingSourceIsFoldedIntoALinePerDelay) {
    GuardSettings settings;
    settings.unsafeDelaySeconds = 30;
    Night n(settings);
    for (int i = 0; i < 300; ++i) {  // 10 min, a change every 2 s
        n.facts.skyUnsafe = i % 2 == 0 ? "cloudy in the weather file" : "";
        EXPECT_FALSE(n.pass(2s).close);
    }
    const std::vector<std::string> lines = n.notes();
    EXPECT_LE(lines.size(), 21u);
    EXPECT_GE(lines.size(), 10u);
    EXPECT_THAT(lines.back(), HasSubstr("changes since the last line are folded into this one"));
}

// The guard cannot see the sky (the file unreadable, its data stale, a monitor answering
// errors): that closes the roof like rain, but holds opens back only once it has lasted the
// delay; a blip holds nothing.
TEST(GuardPolicy, NotSeeingTheSkyHoldsOpensOnlyOnceItHasLasted) {
    GuardSettings settings;
    settings.unsafeDelaySeconds = 30;
    Night n(settings);
    n.facts.skyBlind = "the weather file is empty (/w)";
    EXPECT_EQ(n.closesOver(20s), 0);
    EXPECT_FALSE(n.policy.view().holdUntil);
    n.facts.skyBlind.clear();
    n.pass(1s);
    EXPECT_FALSE(n.policy.view().holdUntil);
    n.facts.skyBlind = "the weather file's data is 130 s old (more than 120 s)";
    EXPECT_EQ(n.closesOver(31s), 1);
    EXPECT_TRUE(n.policy.view().holdUntil);
    EXPECT_THAT(n.policy.view().holdReason, HasSubstr("the guard could not see the sky"));
}

// With no delay and a close that cannot be done for five minutes (an interlock refuses), the
// guard tries with a growing pause and says so a few times, not a thousand times a second.
TEST(GuardPolicy, AFailingCloseIsTriedWithAGrowingPauseAndSaidOnce) {
    GuardSettings settings;
    settings.unsafeDelaySeconds = 0;
    Night n(settings);
    n.facts.skyUnsafe = "rain flag in the weather file";
    int tries = 0;
    for (auto t = 0s; t < 5min; t += 1s) {
        if (n.pass(1s).close) {
            ++tries;
            n.facts.fate = CloseFate::Failed;
            n.facts.fateWhy = "the safe-to-move interlock refuses";
            n.pass(0s);
            n.facts.fate = CloseFate::None;
        }
    }
    EXPECT_GE(tries, 4);
    EXPECT_LE(tries, 6);  // at 0, 10, 30, 70, 150 and 310 s
    const std::vector<std::string> lines = n.notes();
    EXPECT_LE(lines.size(), 4u);
    EXPECT_THAT(n.says(), HasSubstr("it tries again in"));
    // Once it is safe, the pauses begin afresh.
    n.facts.skyUnsafe.clear();
    n.pass(1s);
    n.facts.skyUnsafe = "rain flag in the weather file";
    EXPECT_TRUE(n.pass(1s).close);
}

// The guard's close waits for the mount to park; the sky turns safe meanwhile: the close is
// called off, since nothing has moved, and nothing is held longer than the shower.
TEST(GuardPolicy, SafeAgainWhileTheMountParksCallsTheCloseOff) {
    GuardSettings settings;
    settings.unsafeDelaySeconds = 10;
    Night n(settings);
    n.facts.skyUnsafe = "rain flag in the weather file";
    EXPECT_EQ(n.closesOver(11s), 1);
    n.facts.fate = CloseFate::Underway;
    n.facts.waitingForMount = true;
    EXPECT_FALSE(n.pass(5s).callOff);  // still unsafe: it waits on
    n.facts.skyUnsafe.clear();
    const GuardStep safe = n.pass(1s);
    EXPECT_TRUE(safe.callOff);
    EXPECT_FALSE(n.policy.view().closing);
    EXPECT_FALSE(n.pass(1s).callOff);  // once
    n.facts.fate = CloseFate::None;
    n.facts.waitingForMount = false;
    n.closesOver(30s);
    EXPECT_THAT(n.notes(), ::testing::Contains("safe again; the guard moved nothing."));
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
    EXPECT_THAT(n.policy.view().why,
                HasSubstr("no Alpaca client has asked this roof anything for 20 min"));
    n.facts.fate = CloseFate::Closed;
    n.facts.closed = true;
    n.pass(1s);
    EXPECT_FALSE(n.policy.view().unsafe);
    EXPECT_FALSE(n.policy.view().holdUntil);  // the sky was never unsafe
}

TEST(ReopenHold, HeldUntilItsEndForEveryReaderAndGoneWhenEnded) {
    talvora::testing::TempFolder folder;
    ::setenv("TALVORA_LOCK_DIR", folder.path().c_str(), 1);
    const talvora::HoldClock now = talvora::HoldClock::now();
    const auto later = [&](std::chrono::seconds wall, std::chrono::seconds steady) {
        return talvora::HoldClock{now.wall + wall, now.steady + steady};
    };
    std::string problem;
    EXPECT_FALSE(talvora::reopenHoldOf("127.0.0.9", now).held);
    ASSERT_TRUE(talvora::holdReopen("127.0.0.9", 90s, "rain\nand \x1b more", false, problem, now))
        << problem;
    const talvora::ReopenHold hold = talvora::reopenHoldOf("127.0.0.9", now);
    EXPECT_TRUE(hold.held);
    EXPECT_NEAR(hold.secondsLeft, 90, 1);
    EXPECT_EQ(hold.reason, "rain and   more");                    // one printable line
    EXPECT_FALSE(talvora::reopenHoldOf("127.0.0.10", now).held);  // another roof's is its own
    EXPECT_FALSE(talvora::reopenHoldOf("127.0.0.9", later(91s, 91s)).held);
    // A step of the wall clock, back or forward by an hour, changes nothing: the hold runs on
    // the steady clock.
    EXPECT_NEAR(talvora::reopenHoldOf("127.0.0.9", later(-3600s, 10s)).secondsLeft, 80, 1);
    EXPECT_TRUE(talvora::reopenHoldOf("127.0.0.9", later(3600s, 10s)).held);
    EXPECT_FALSE(talvora::reopenHoldOf("127.0.0.9", later(-3600s, 91s)).held);
    ASSERT_TRUE(talvora::endReopenHold("127.0.0.9", problem));
    EXPECT_FALSE(talvora::reopenHoldOf("127.0.0.9", now).held);
    ::unsetenv("TALVORA_LOCK_DIR");
}

// A hold written before this boot (or by a program that gave no steady end) counts by the wall
// clock, and never longer than it was set for.
TEST(ReopenHold, AHoldOfAnotherBootCountsByTheWallClockAndNoLongerThanItWasSet) {
    talvora::testing::TempFolder folder;
    ::setenv("TALVORA_LOCK_DIR", folder.path().c_str(), 1);
    talvora::LockPaths paths;
    std::string problem;
    ASSERT_TRUE(talvora::lockPaths("127.0.0.9", paths, problem)) << problem;
    const double wall =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream(paths.holdFile) << "until=" << std::to_string(wall + 3600)
                                  << "\nsteady=5\nboot=another-boot\nlength=60\nreason=rain\n";
    const talvora::ReopenHold hold = talvora::reopenHoldOf("127.0.0.9");
    EXPECT_TRUE(hold.held);
    EXPECT_EQ(hold.secondsLeft, 60);
    ::unsetenv("TALVORA_LOCK_DIR");
}
