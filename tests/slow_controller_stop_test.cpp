// The safe-to-move interlock turns to refuse just before a closing roof arrives, on a controller
// whose every reply comes late: the worker with the real controller client against the
// simulator on loopback, the roof travelling in real time. Every case of the table runs at
// once, each with its own controller and worker, while the test watches each roof's position.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "fakecontroller.h"
#include "roofworker.h"
#include "simulator.h"
#include "testutil.h"

using namespace talvora;
using namespace talvora::service;
using namespace std::chrono_literals;
using sim::ControllerModel;
using sim::SimulatorServer;
using sim::Travel;
using talvora::testing::eventually;
using talvora::testing::nextLoopbackAddress;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr auto kTravel = 6s;

struct Case {
    std::chrono::milliseconds late;
    double before;  // seconds before the closing roof arrives that the interlock turns

    std::unique_ptr<SimulatorServer> server{};
    std::unique_ptr<RoofWorker> worker{};
    unsigned close = 0;
    bool turned = false;
    double lowest = 1.0;
    bool ranBack = false;
    std::string log{};
};

void takeLog(Case& c) {
    for (const Message& m : c.worker->takeMessages()) {
        c.log += m.text + "\n";
    }
}

// Opens each case's roof (the worker learns the travel) and waits until all are open.
void openAll(std::vector<Case>& cases, SteadyClock& clock) {
    for (Case& c : cases) {
        const std::string address = nextLoopbackAddress();
        c.server = std::make_unique<SimulatorServer>(
            address, std::make_unique<ControllerModel>(clock, kTravel, 0.0), nextLoopbackAddress());
        c.server->setFaults({false, 0.0, c.late});
        RoofSettings settings;
        settings.address = address;
        settings.checkSafe = true;
        c.worker = std::make_unique<RoofWorker>("slow_controller_stop_test");
        c.worker->configure(settings);
        c.worker->request(Request::Link);
        c.worker->request(Request::Open);
    }
    for (Case& c : cases) {
        ASSERT_TRUE(eventually([&] { return c.worker->snapshot().wholeTravels == 1; }, 20s))
            << c.late.count() << " ms: the roof did not open";
    }
}

}  // namespace

TEST(SlowControllerStop, NoStopStartsAClosingRoofAgain) {
    SteadyClock clock;  // outlives the simulators, which read it
    std::vector<Case> cases;
    for (const auto late : {0ms, 200ms, 400ms}) {
        for (const double before : {4.0, 1.4, 1.0, 0.7, 0.4, 0.15}) {
            cases.push_back({late, before});
        }
    }
    openAll(cases, clock);
    for (Case& c : cases) {
        c.close = c.worker->request(Request::Close);
    }
    // Each roof's interlock turns at its moment; from then on its roof must only go down.
    const auto bound = std::chrono::steady_clock::now() + 3 * kTravel;
    for (bool busy = true; busy && std::chrono::steady_clock::now() < bound;) {
        busy = false;
        for (Case& c : cases) {
            const sim::Status s = c.server->status();
            const double until = c.before / std::chrono::duration<double>(kTravel).count();
            if (!c.turned && s.travel == Travel::Closing && s.position <= until) {
                c.server->setInput(2, 1);
                c.turned = true;
            }
            if (c.turned) {
                c.ranBack |= s.position > c.lowest + 0.01;
                c.lowest = std::min(c.lowest, s.position);
            }
            const RoofSnapshot snap = c.worker->snapshot();
            busy |= !c.turned || snap.handled < c.close || snap.moving;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Long enough after for a roof that a stop started again to show it.
    std::this_thread::sleep_for(kTravel / 3);
    for (Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "replies " << c.late.count() << " ms late, "
                                          << c.before << " s before arrival");
        takeLog(c);
        const sim::Status s = c.server->status();
        EXPECT_TRUE(c.turned);
        EXPECT_FALSE(c.ranBack) << c.log;
        EXPECT_EQ(s.travel, Travel::Stopped) << c.log;
        EXPECT_LE(s.position, c.lowest + 0.01) << c.log;
        EXPECT_THAT(c.log, Not(HasSubstr("after the stop pulse"))) << c.log;
        if (c.before >= 4.0) {
            EXPECT_EQ(s.pulses, 3u) << "far from its limit, the roof is stopped\n" << c.log;
        }
        if (c.before <= 0.4) {
            EXPECT_EQ(s.pulses, 2u) << "a roof about to arrive is let arrive\n" << c.log;
            EXPECT_EQ(s.position, 0.0) << c.log;
        }
    }
}

// A roof that our stop left part-way and that is then seen at the other limit within a travel
// (its button pressed; or the stop pulse met it as it arrived) is said as an error.
TEST(SlowControllerStop, ARoofSeenAtTheOtherLimitAfterOurStopIsSaid) {
    SteadyClock clock;  // outlives the simulators, which read it
    std::vector<Case> cases(1);
    cases[0].late = 0ms;
    openAll(cases, clock);
    Case& c = cases[0];
    c.close = c.worker->request(Request::Close);
    ASSERT_TRUE(eventually([&] { return c.server->status().position < 0.8; }, 10s));
    const unsigned stop = c.worker->request(Request::Abort);
    ASSERT_TRUE(eventually([&] {
        const RoofSnapshot s = c.worker->snapshot();
        return s.handled >= stop && !s.moving;
    }));
    ASSERT_EQ(c.server->status().pulses, 3u);
    c.server->press();  // it runs open again
    ASSERT_TRUE(eventually(
        [&] {
            takeLog(c);
            return c.log.find("after the stop pulse") != std::string::npos;
        },
        2 * kTravel));
    EXPECT_THAT(c.log, HasSubstr("the roof reached its open limit"));
    // The snapshot is published after the messages of the same reading.
    EXPECT_TRUE(eventually([&] {
        return c.worker->snapshot().lastError.find("may have met the roof as it arrived") !=
               std::string::npos;
    })) << c.worker->snapshot().lastError;
}
