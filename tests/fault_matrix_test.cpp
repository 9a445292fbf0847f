// One table of controller misbehaviours against linking, opening and polling through the
// loaded plug-in: the host's result, the commands on the wire, no pulse after a failed
// reading, and a bound on how long the host's thread is held.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "pluginfixture.h"
#include "testutil.h"
#include "wire.h"

using namespace talvora::testing;
using namespace talvora::testing::wire;
using namespace std::chrono_literals;

namespace {

// Thirty datagrams that never answer the question. The row that uses them expects the same results
// and the same bound as for a silent controller, so foreign traffic may neither pass as a reply
// nor stretch the wait.
Reply flood() {
    Reply noise;
    for (int i = 0; i < 30; ++i) {
        noise.push_back(Datagram{"noise:1#", 40ms, true});
    }
    return noise;
}

// What one call must give: its exact return value, the commands in exactly this order with none
// extra, and the longest time it may take, the bound itself included.
struct Expected {
    int result;
    std::vector<std::string> sent;
    std::chrono::milliseconds bound;
};

// `misbehave` runs three times for each row, on a new controller each time. `open` and `poll`
// follow a good link, so their command lists hold no version query.
struct Row {
    const char* name;
    std::function<void(FakeController&)> misbehave;
    Expected link;
    Expected open;
    Expected poll;
};

}  // namespace

class FaultMatrix : public PluginTest {
protected:
    // A fresh controller and driver; `linkFirst` links while the controller still behaves.
    void start(bool linkFirst) {
        // The old driver goes first, while the controller and host services it was built on still
        // exist.
        driver.reset();
        controller = std::make_unique<FakeController>(nextLoopbackAddress(), nextLoopbackAddress());
        HostServices* host = new HostServices;
        owned.reset(host);
        // Turns the interlock on, so that an open has to read the safe input before it may pulse.
        host->settings->ints["Talvora/checkSafeInput3"] = 1;
        host->settings->strings["Talvora/IpAddress"] = controller->address();
        driver = std::make_unique<HostDriver>(plugin, *host);
        if (linkFirst) {
            ASSERT_EQ(driver->dome().establishLink(), 0);
            // Drops the version query of the good link; the lists compared later begin with the
            // operation under test.
            controller->clearCommands();
        }
    }
    void check(const char* row, const char* operation, const Expected& expected,
               const std::function<int()>& call) {
        Stopwatch watch;
        const int result = call();
        // Taken before the expectations, so that reporting a failure does not count as time the
        // host was held.
        const auto took = watch.elapsed();
        EXPECT_EQ(result, expected.result) << row << ": " << operation;
        EXPECT_EQ(controller->commands(), expected.sent) << row << ": " << operation;
        EXPECT_LE(took, expected.bound) << row << ": " << operation;
    }
    std::unique_ptr<HostServices> owned;
};

TEST_F(FaultMatrix, EveryMisbehaviourEndsInTimeWithTheRightAnswer) {
    const auto one = 900ms;  // one reply time-out and a margin
    // For calls where no reply is waited out: a bad answer that has arrived must be dealt with at
    // once.
    const auto none = 300ms;
    // Both limits read and no pulse. A poll that succeeds sends the same two commands, so some
    // rows pair this list with result 0.
    const std::vector<std::string> refused{kOpen, kClosed};
    const std::vector<std::string> opened{kOpen, kClosed, kSafe, kPulse};
    // A lost limit reading ends the call there: with every second reply lost, the open limit is
    // answered, the closed one is not, and no pulse follows. 4294967296 is 2^32, which cut to 32
    // bits would be 0, the value that lets the interlock pass; the expected 206 without a pulse
    // rules that out.
    const Row rows[] = {
        {"silent",
         [](FakeController& c) { c.answerEverything(silent()); },
         {203, {kVersion}, one},
         {206, {kOpen}, one},
         {206, {kOpen}, one}},
        {"half a reply, then silence",
         [](FakeController& c) { c.answerEverything(text("x:1")); },
         {203, {kVersion}, one},
         {206, {kOpen}, one},
         {206, {kOpen}, one}},
        {"every second reply lost",
         [](FakeController& c) { c.loseEverySecondReply(); },
         {0, {kVersion}, none},
         {206, refused, one},
         {206, refused, one}},
        {"later than the time-out",
         [](FakeController& c) {
             // Well formed but late. 700 ms still lies within the 900 ms bound, so it is the
             // result, not the bound, that shows the reply was not accepted.
             c.answerEverything({Datagram{"x:0#", 700ms}});
         },
         {203, {kVersion}, one},
         {206, {kOpen}, one},
         {206, {kOpen}, one}},
        {"a stream from another address",
         [](FakeController& c) { c.answerEverything(flood()); },
         {203, {kVersion}, one},
         {206, {kOpen}, one},
         {206, {kOpen}, one}},
        {"an oversized datagram",
         [](FakeController& c) { c.answerEverything(text(std::string(5000, '1') + "#")); },
         {203, {kVersion}, one},
         {206, {kOpen}, one},
         {206, {kOpen}, one}},
        {"a NUL inside the reply",
         [](FakeController& c) { c.answerEverything(text(std::string("x:0\0:1#", 7))); },
         {0, {kVersion}, none},
         {0, opened, none},
         {0, refused, none}},
        {"error in field 1",
         [](FakeController& c) { c.answerEverything(text("x:error#")); },
         {203, {kVersion}, none},
         {206, {kOpen}, none},
         {206, {kOpen}, none}},
        {"the terminator alone",
         [](FakeController& c) { c.answerEverything(text("#")); },
         {203, {kVersion}, none},
         {206, {kOpen}, none},
         {206, {kOpen}, none}},
        // Not a number: the roof reads unknown and the interlock refuses.
        {"a malformed number",
         [](FakeController& c) { c.answerEverything(text("x:one#")); },
         {0, {kVersion}, none},
         {206, {kOpen, kClosed, kSafe}, none},
         {0, refused, none}},
        {"an out-of-range number",
         [](FakeController& c) { c.answerEverything(text("x:4294967296#")); },
         {0, {kVersion}, none},
         {206, {kOpen, kClosed, kSafe}, none},
         {0, refused, none}},
    };
    for (const Row& row : rows) {
        // Not linked beforehand: here the link itself must meet the misbehaviour.
        start(false);
        row.misbehave(*controller);
        check(row.name, "establishLink", row.link, [&] { return driver->dome().establishLink(); });

        start(true);
        row.misbehave(*controller);
        check(row.name, "dapiOpen", row.open, [&] { return driver->dome().dapiOpen(); });

        start(true);
        row.misbehave(*controller);
        // Starts as true, so that the check below fails unless the poll itself writes false, even
        // when it returns an error.
        bool complete = true;
        check(row.name, "dapiIsOpenComplete", row.poll,
              [&] { return driver->dome().dapiIsOpenComplete(&complete); });
        EXPECT_FALSE(complete) << row.name;
    }
}
