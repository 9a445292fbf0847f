// The roof's worker with the real controller client against the simulator over loopback: the
// pulses it sends are counted by the simulator, the roof's travel runs on the manual clock, so
// a roof stands still until the test moves it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "fakecontroller.h"
#include "movementlock.h"
#include "roofworker.h"
#include "simulator.h"
#include "simulatorwaits.h"
#include "testutil.h"

using namespace talvora;
using namespace talvora::service;
using namespace std::chrono_literals;
using sim::ControllerModel;
using sim::SimulatorServer;
using sim::Travel;
using talvora::testing::nextLoopbackAddress;
using ::testing::HasSubstr;

namespace {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = 5s) {
    return talvora::testing::eventually(condition, bound);
}

class WorkerTest : public ::testing::Test {
protected:
    // A simulator with its roof at `position` (0 closed, 1 open), and a worker linked to it.
    void start(double position, RoofSettings settings = {}, sim::Faults faults = {}) {
        address_ = nextLoopbackAddress();
        const std::string& address = address_;
        server = std::make_unique<SimulatorServer>(
            address, std::make_unique<ControllerModel>(clock, 10s, position),
            nextLoopbackAddress());
        server->setFaults(faults);
        settings.address = address;
        worker = std::make_unique<RoofWorker>("roof_worker_test");
        worker->configure(settings);
        const unsigned link = worker->request(Request::Link);
        ASSERT_TRUE(waitUntil([&] {
            const RoofSnapshot s = worker->snapshot();
            return s.handled >= link && s.linked && s.limits.ok;
        })) << "the worker did not link";
    }
    // Waits until the worker has taken request `number` and no movement is under way.
    bool settled(unsigned number, std::chrono::milliseconds bound = 8s) {
        return waitUntil(
            [&] {
                const RoofSnapshot s = worker->snapshot();
                return s.handled >= number && !s.moving;
            },
            bound);
    }
    // The worker's log so far, one line each.
    std::string log() {
        std::string text;
        for (const Message& m : worker->takeMessages()) {
            text += m.text + "\n";
        }
        return text;
    }
    std::size_t pulses() const { return server->status().pulses; }
    bool heardMore(std::size_t more) const { return talvora::testing::heardMore(*server, more); }

    // The controller's address of the last start().
    const std::string& address() const { return address_; }

    ManualClock clock;
    std::unique_ptr<SimulatorServer> server;
    std::unique_ptr<RoofWorker> worker;
    std::string address_;
};

// A movement that ended without a pulse (here the travel time-out, after the roof's own button
// stopped it part-way) leaves nothing on record: a refused request that follows sends nothing,
// and no interlock rule "stops" the standing roof with a pulse that starts it.
TEST_F(WorkerTest, AMovementThatEndedWithoutAPulseLeavesNothingToStop) {
    RoofSettings settings;
    settings.checkMountParked = true;
    settings.mountParkWaitSeconds = 0;  // a close refused at once
    settings.travelTimeoutSeconds = 1;
    start(0.0, settings);
    const unsigned open = worker->request(Request::Open);
    ASSERT_TRUE(waitUntil([&] { return server->status().travel == Travel::Opening; }));
    clock.advance(3s);
    server->press();  // the roof's own button: it stands part-way
    ASSERT_TRUE(settled(open));
    EXPECT_THAT(worker->snapshot().lastError, HasSubstr("did not reach its open limit"));
    ASSERT_EQ(pulses(), 1u);

    server->setInput(7, 1);  // the mount is no longer parked
    const unsigned close = worker->request(Request::Close);
    ASSERT_TRUE(settled(close));
    ASSERT_TRUE(heardMore(6));  // several readings
    EXPECT_EQ(pulses(), 1u);
    EXPECT_EQ(server->status().travel, Travel::Stopped);
    EXPECT_TRUE(worker->snapshot().lastFailed);
    EXPECT_THAT(worker->snapshot().lastError, HasSubstr("mount-parked interlock"));
}

// A moving roof is read at least every 500 ms, whatever the front-end's period for a standing
// one: the interlocks in travel and the time-out are checked at each reading.
TEST_F(WorkerTest, AMovingRoofIsReadAtLeastTwiceASecond) {
    RoofSettings settings;
    settings.checkSafe = true;
    settings.poll = 5s;
    start(0.0, settings);
    const std::size_t before = server->status().commands;
    worker->request(Request::Open);
    ASSERT_TRUE(waitUntil([&] { return worker->snapshot().moving; }));
    const std::size_t started = server->status().commands;
    // A sleep: how many readings a span of travel holds is what is measured.
    std::this_thread::sleep_for(2000ms);
    // Each reading: both limits and the interlock.
    EXPECT_GE(server->status().commands - started, 3u * 3u) << started - before;
}

// With replies 300 ms late, the open's readings take more than a second before its pulse. An
// abort at any moment of that ends with no pulse at all or with the start and its stop: never
// with a lone pulse that started the roof.
TEST_F(WorkerTest, AnAbortAtAnyMomentOfAnOpenLeavesNoLonePulse) {
    for (const auto after : {0ms, 350ms, 700ms, 950ms, 1050ms, 1150ms, 1250ms, 1600ms}) {
        SCOPED_TRACE("abort " + std::to_string(after.count()) + " ms after the open");
        sim::Faults late;
        late.late = 300ms;
        RoofSettings settings;
        settings.poll = 5s;  // no idle reading in the way of the open
        start(0.5, settings, late);
        worker->request(Request::Open);
        // A sleep: the abort comes at a chosen moment of the open's exchanges.
        std::this_thread::sleep_for(after);
        const unsigned abort = worker->request(Request::Abort);
        ASSERT_TRUE(settled(abort));
        // A sleep: nothing is read for the 5 s of the poll, and a stop that came late, 300 ms
        // after its reading, would come within it.
        std::this_thread::sleep_for(800ms);
        const std::size_t sent = pulses();
        EXPECT_TRUE(sent == 0 || sent == 2) << sent << " pulses";
        EXPECT_EQ(server->status().travel, Travel::Stopped);
        worker.reset();
        server.reset();
    }
}

// Stops come in bursts: two clients press Stop, automation sends two AbortSlew, one arrives
// while the controller is quiet. Each is one stop: the stop in hand goes out whatever comes
// after it, every stop gets a decision, and a stop after our own stop needs nothing.
// A start and a stop are answered the moment their pulse has left: the pulse is then a fact,
// and what its reply says (here, nothing: the controller loses every pulse's reply) the worker
// says later. The roof shows moving, then standing, from the same moment.
TEST_F(WorkerTest, AMovementIsAnsweredAsItsPulseLeaves) {
    sim::Faults noReply;
    noReply.losePulseReplies = true;
    start(0.0, {}, noReply);
    log();
    const unsigned open = worker->request(Request::Open);
    const Decision started = worker->awaitDecision(open, 10s);
    EXPECT_EQ(started.outcome, Decision::Outcome::Done);
    EXPECT_TRUE(worker->snapshot().moving);
    EXPECT_TRUE(waitUntil([&] { return pulses() == 1; }));
    // Answered before the reply's time ran out: nothing is said of the pulse yet.
    EXPECT_THAT(log(), Not(HasSubstr("the roof")));
    ASSERT_TRUE(waitUntil([&] { return log().find("no reply") != std::string::npos; }));

    clock.advance(4s);  // part-way, opening
    ASSERT_TRUE(waitUntil([&] { return worker->snapshot().limits.between(); }));
    const unsigned abort = worker->request(Request::Abort);
    const Decision stopped = worker->awaitDecision(abort, 10s);
    EXPECT_EQ(stopped.outcome, Decision::Outcome::Done);
    EXPECT_LT(worker->snapshot().finished, open) << "answered only once the stop had ended";
    EXPECT_TRUE(settled(abort));
    EXPECT_EQ(pulses(), 2u);
    EXPECT_EQ(server->status().travel, Travel::Stopped);
}

// A start is decided on a reading of its own, each input once: a reading that was under way for
// no request when it came (the controller is slow) is given up, not waited for and read again.
TEST_F(WorkerTest, AStartReadsEachInputOnceBeforeItsPulse) {
    sim::Faults slow;
    slow.late = 400ms;
    start(0.0, {}, slow);
    // Just after a reading of the idle roof has been sent.
    const std::size_t before = server->status().commands;
    ASSERT_TRUE(waitUntil([&] { return server->status().commands > before; }));
    const std::size_t asked = server->status().commands;
    const unsigned open = worker->request(Request::Open);
    EXPECT_EQ(worker->awaitDecision(open, 10s).outcome, Decision::Outcome::Done);
    ASSERT_TRUE(waitUntil([&] { return pulses() == 1; }));
    const auto sent = server->status().beforeFirstPulse();
    ASSERT_FALSE(sent.empty()) << "more commands than the simulator lists";
    std::vector<std::string> since(sent.begin() + static_cast<long>(asked), sent.end());
    EXPECT_EQ(since.size(), 2u) << ::testing::PrintToString(since);
}

TEST_F(WorkerTest, TwoStopsAreOneStop) {
    struct Case {
        const char* name;
        int stops;
        std::chrono::milliseconds apart;
        sim::Faults faults;
        std::chrono::milliseconds quiet;  // the controller answers nothing for this long first
    };
    sim::Faults slow;
    slow.late = 200ms;
    const Case cases[] = {
        {"a second stop 0.35 s later, while the controller is quiet", 2, 350ms, {}, 1000ms},
        {"four at once", 4, 0ms, {}, 0ms},
        {"four at once, the controller slow", 4, 0ms, slow, 0ms},
        {"two 200 ms apart, the controller slow", 2, 200ms, slow, 0ms},
        {"five at once", 5, 0ms, {}, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(0.0, {}, c.faults);
        worker->request(Request::Open);
        // Answered as its pulse leaves: the roof moves once the controller has it.
        ASSERT_TRUE(waitUntil([&] { return server->status().travel == Travel::Opening; }));
        clock.advance(4s);  // part-way, opening
        ASSERT_TRUE(waitUntil([&] { return worker->snapshot().limits.between(); }));
        log();
        sim::Faults faults = c.faults;
        if (c.quiet > 0ms) {
            faults.silent = true;
            server->setFaults(faults);
            // A sleep: the stops come while the controller has been quiet this long.
            std::this_thread::sleep_for(c.quiet / 2);
        }
        std::vector<unsigned> stops;
        for (int i = 0; i < c.stops; ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(c.apart);  // a sleep: the stops' spacing
            }
            stops.push_back(worker->request(Request::Abort));
        }
        if (c.quiet > 0ms) {
            std::this_thread::sleep_for(c.quiet / 2);  // a sleep: the rest of the quiet
            faults.silent = false;
            server->setFaults(faults);
        }
        for (const unsigned stop : stops) {
            const Decision d = worker->awaitDecision(stop, 5s, RoofWorker::Keep);
            EXPECT_TRUE(d.decided()) << "stop " << stop;
            EXPECT_FALSE(d.refused()) << decisionSentence(d);
        }
        ASSERT_TRUE(settled(stops.back()));
        clock.advance(20s);  // a roof the stop missed would reach its open limit
        ASSERT_TRUE(heardMore(6));
        EXPECT_EQ(pulses(), 2u);
        EXPECT_EQ(server->status().travel, Travel::Stopped);
        EXPECT_GT(server->status().position, 0.0);
        EXPECT_LT(server->status().position, 1.0);
        EXPECT_THAT(log(), ::testing::Not(HasSubstr("reads at")));

        // One more, after our own stop: it stands, and nothing is sent.
        const Decision again = worker->awaitDecision(worker->request(Request::Abort), 5s);
        EXPECT_EQ(again.outcome, Decision::Outcome::Nothing) << decisionSentence(again);
        EXPECT_THAT(decisionSentence(again), HasSubstr("already stands part-way"));
        ASSERT_TRUE(heardMore(4));
        EXPECT_EQ(pulses(), 2u);
        worker.reset();
        server.reset();
    }
}

// The roof's own button wins over our plan: a roof stopped and turned back to the limit it
// left, or stopped for longer than a whole travel takes, ends our movement with nothing sent,
// and says so.
TEST_F(WorkerTest, ThePersonAtTheRoofWins) {
    struct Case {
        const char* name;
        int presses;
        double learnedTravel;
        const char* said;
    };
    const Case cases[] = {
        {"stopped, then turned back closed", 2, 0, "turned by its own button or another program"},
        {"stopped part-way for longer than a whole travel", 1, 0.5,
         "its own button or another program stopped it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoofSettings settings;
        settings.learnedTravelSeconds = c.learnedTravel;
        start(0.0, settings);
        const unsigned open = worker->request(Request::Open);
        ASSERT_TRUE(waitUntil([&] { return server->status().travel == Travel::Opening; }));
        clock.advance(3s);
        ASSERT_TRUE(waitUntil([&] { return worker->snapshot().limits.between(); }));
        for (int i = 0; i < c.presses; ++i) {
            server->press();
        }
        if (c.presses == 2) {
            clock.advance(5s);  // back at its closed limit
        }
        ASSERT_TRUE(settled(open));
        ASSERT_TRUE(heardMore(6));
        EXPECT_EQ(pulses(), 1u);
        EXPECT_THAT(worker->snapshot().lastError, HasSubstr(c.said));
        EXPECT_EQ(server->status().travel, Travel::Stopped);
        EXPECT_EQ(server->status().position, c.presses == 2 ? 0.0 : 0.3);
        worker.reset();
        server.reset();
    }
}

// A new link in travel (ConformU's Connected=false, Connected=true, CloseShutter): the roof
// found part-way may still be moving, so a movement is refused until it reaches a limit, and
// an abort sends nothing; once it stands at a limit, it moves again.
TEST_F(WorkerTest, ANewLinkInTravelPulsesNothingUntilTheRoofIsKnown) {
    start(0.0);
    worker->request(Request::Open);
    ASSERT_TRUE(waitUntil([&] { return server->status().travel == Travel::Opening; }));
    clock.advance(4s);
    ASSERT_TRUE(waitUntil([&] { return worker->snapshot().limits.between(); }));
    worker->request(Request::Unlink);
    const Decision linked = worker->awaitDecision(worker->request(Request::Link), 5s);
    ASSERT_EQ(linked.outcome, Decision::Outcome::Done);
    EXPECT_TRUE(worker->snapshot().mayBeMoving);
    for (const Request r : {Request::Close, Request::Open, Request::Abort}) {
        const Decision d = worker->awaitDecision(worker->request(r), 5s);
        EXPECT_TRUE(d.refused()) << decisionSentence(d);
        EXPECT_EQ(d.reason, Decision::Reason::MayBeMoving) << decisionSentence(d);
    }
    EXPECT_THAT(log(), HasSubstr("may still be moving (it was moving when the last link ended)"));
    ASSERT_TRUE(heardMore(4));
    EXPECT_EQ(pulses(), 1u);

    clock.advance(10s);  // it was opening all along
    ASSERT_TRUE(waitUntil([&] { return !worker->snapshot().mayBeMoving; }));
    const Decision close = worker->awaitDecision(worker->request(Request::Close), 5s);
    EXPECT_EQ(close.outcome, Decision::Outcome::Done) << decisionSentence(close);
    ASSERT_TRUE(waitUntil([&] { return server->status().travel == Travel::Closing; }));
    EXPECT_EQ(pulses(), 2u);

    // A roof found part-way with no movement of ours under way when the link went is
    // another matter: it moves at once (from part-way a single-button drive goes either way).
    clock.advance(3s);
    ASSERT_TRUE(waitUntil([&] { return worker->snapshot().limits.between(); }));
    worker->request(Request::Abort);
    ASSERT_TRUE(waitUntil([&] { return !worker->snapshot().moving; }));
    worker->request(Request::Unlink);
    worker->awaitDecision(worker->request(Request::Link), 5s);
    EXPECT_FALSE(worker->snapshot().mayBeMoving);
    const Decision again = worker->awaitDecision(worker->request(Request::Close), 5s);
    EXPECT_EQ(again.outcome, Decision::Outcome::Done) << decisionSentence(again);
}

// A close asked while the mount still parks (input 7 refuses) waits for it: the mount parks and
// the roof closes with one pulse; the wait runs out, or a stop ends it, and nothing is sent; a
// wait of 0 refuses at once. An open never waits.
TEST_F(WorkerTest, ACloseWaitsForTheMountToPark) {
    struct Case {
        const char* name;
        double wait;
        Request request;
        std::chrono::milliseconds parkedAfter;  // 0: never
        bool stop;
        std::size_t pulses;
        const char* said;
    };
    const Case cases[] = {
        {"the mount parks", 5, Request::Close, 600ms, false, 1, "the mount is parked"},
        {"the wait runs out", 1, Request::Close, 0ms, false, 0, "did not park within 1 s"},
        {"a stop ends the wait", 5, Request::Close, 0ms, true, 0, "called off by a stop"},
        {"no wait", 0, Request::Close, 0ms, false, 0, "mount-parked interlock"},
        {"an open does not wait", 5, Request::Open, 0ms, false, 0, "mount-parked interlock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoofSettings settings;
        settings.checkMountParked = true;
        settings.mountParkWaitSeconds = c.wait;
        start(c.request == Request::Close ? 1.0 : 0.0, settings);
        server->setInput(7, 1);     // not parked
        ASSERT_TRUE(heardMore(4));  // read so
        const unsigned asked = worker->request(c.request);
        const Decision d = worker->awaitDecision(asked, 5s);
        if (c.wait > 0 && c.request == Request::Close) {
            EXPECT_EQ(d.outcome, Decision::Outcome::Done) << decisionSentence(d);
            EXPECT_THAT(decisionSentence(d), HasSubstr("waiting for the mount to park"));
            EXPECT_TRUE(worker->snapshot().waitingForMount);
        } else {
            EXPECT_TRUE(d.refused()) << decisionSentence(d);
        }
        if (c.parkedAfter > 0ms) {
            std::this_thread::sleep_for(c.parkedAfter);  // a sleep: the mount parks this late
            EXPECT_EQ(pulses(), 0u);
            server->setInput(7, 0);
        }
        if (c.stop) {
            worker->awaitDecision(worker->request(Request::Abort), 5s);
        }
        if (c.pulses > 0) {
            // Answered as its pulse leaves: the roof moves once the controller has it.
            ASSERT_TRUE(waitUntil([&] { return server->status().travel != Travel::Stopped; }));
            clock.advance(20s);
        }
        ASSERT_TRUE(waitUntil(
            [&] {
                const RoofSnapshot s = worker->snapshot();
                return s.finished >= asked && !s.waitingForMount && !s.moving;
            },
            8s));
        EXPECT_EQ(pulses(), c.pulses);
        // A stop is no failure, of a movement or of its wait.
        EXPECT_EQ(worker->snapshot().lastFailed, c.pulses == 0 && !c.stop);
        EXPECT_THAT(log(), HasSubstr(c.said));
        worker.reset();
        server.reset();
    }
}

// Each input is read once before the start pulse: the limits by the worker's own reading,
// which the start is decided on, then each interlock that is on; nothing is asked twice.
TEST_F(WorkerTest, EachInputIsReadOnceBeforeThePulse) {
    RoofSettings settings;
    settings.checkSafe = true;
    settings.checkMountParked = true;
    settings.readOnLink = false;
    settings.poll = 5s;  // no idle reading in between
    const std::string address = nextLoopbackAddress();
    server = std::make_unique<SimulatorServer>(
        address, std::make_unique<ControllerModel>(clock, 10s, 0.0), nextLoopbackAddress());
    settings.address = address;
    worker = std::make_unique<RoofWorker>("roof_worker_test");
    worker->configure(settings);
    ASSERT_EQ(worker->awaitDecision(worker->request(Request::Link), 5s).outcome,
              Decision::Outcome::Done);
    ASSERT_EQ(worker->awaitDecision(worker->request(Request::Open), 5s).outcome,
              Decision::Outcome::Done);
    ASSERT_TRUE(waitUntil([&] { return pulses() == 1; }));
    EXPECT_EQ(
        server->status().beforeFirstPulse(),
        (std::vector<std::string>{"!seletek version#", "!relio sndgrd 0 0#", "!relio sndgrd 0 1#",
                                  "!relio sndgrd 0 2#", "!relio sndgrd 0 7#"}));
}

}  // namespace

// The lock's file removed while a movement holds it: said once, as the error it is, and the
// movement goes on to its end.
TEST_F(WorkerTest, ALockFileRemovedInTravelIsSaid) {
    start(0.0);
    const unsigned open = worker->request(Request::Open);
    ASSERT_TRUE(waitUntil([&] { return worker->snapshot().moving; }));
    talvora::LockPaths paths;
    std::string problem;
    ASSERT_TRUE(talvora::MovementLock::pathsFor(address(), paths, problem)) << problem;
    ASSERT_TRUE(std::filesystem::remove(paths.lockFile));
    ASSERT_TRUE(waitUntil([&] {
        return worker->snapshot().lastError.find("was removed or replaced") != std::string::npos;
    })) << log();
    clock.advance(11s);
    ASSERT_TRUE(settled(open));
    const std::string said = log();
    EXPECT_EQ(said.find("was removed or replaced"), said.rfind("was removed or replaced")) << said;
    EXPECT_EQ(pulses(), 1u);
}
