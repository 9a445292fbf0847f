// The movement supervisor against the simulator's single-button roof on the manual clock: a
// fifteen-second roof takes no fifteen seconds. The drive in between counts every pulse and
// can lose replies, fail readings, refuse by interlock or ignore pulses, as real ones do.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "movementsupervisor.h"
#include "roofmodel.h"

using namespace talvora::motion;
using namespace std::chrono_literals;
using talvora::ManualClock;
using talvora::sim::RoofModel;
using talvora::sim::Travel;

namespace {

class ModelDrive : public RoofDrive {
public:
    explicit ModelDrive(RoofModel& roof) : roof_(roof) {}

    Start start(Direction) override {
        if (interlockRefuses || refuseStarts) {
            return StartResult::Refused;
        }
        pulse();
        if (losePulseReplies > 0) {
            --losePulseReplies;
            return StartResult::Unconfirmed;
        }
        return StartResult::Started;
    }
    bool stop() override {
        ++stops;
        if (beforeStop) {
            beforeStop();  // what happens to the roof while the stop is on its way
        }
        pulse();
        return true;
    }
    bool pulseOnce() override {
        ++extraPulses;
        pulse();
        return true;
    }
    std::optional<bool> readLimitNow(Direction d) override {
        ++targetReadings;
        if (failAll) {
            return std::nullopt;
        }
        return d == Direction::Open ? roof_.atOpenLimit() : roof_.atClosedLimit();
    }
    LimitReading readLimits() override {
        ++readings;
        if (failEvery > 0 && readings % failEvery == 0) {
            return {};
        }
        if (failAll) {
            return {};
        }
        if (!stray.empty()) {
            const LimitReading r = stray.front();
            stray.erase(stray.begin());
            return r;
        }
        return {true, (roof_.atOpenLimit() && !deadOpenSwitch) || bothOn,
                (roof_.atClosedLimit() && !deadClosedSwitch) || bothOn};
    }
    InterlockCheck checkInterlocks() override {
        ++interlockReadings;
        InterlockCheck check;
        check.readings[0] = interlockRefuses ? InterlockReading::Refuses : InterlockReading::Allows;
        return check;
    }

    bool interlockRefuses = false;
    bool refuseStarts = false;        // a start is refused, the interlocks read during travel allow
    bool jammed = false;              // pulses reach the relay but the roof does not move
    bool deadOpenSwitch = false;      // the open limit never reads on
    bool deadClosedSwitch = false;    // the closed limit never reads on
    bool bothOn = false;              // both limits read on
    std::vector<LimitReading> stray;  // readings that answer before the roof's own
    int interlockReadings = 0;
    int targetReadings = 0;
    int extraPulses = 0;
    std::function<void()> beforeStop;
    int losePulseReplies = 0;
    int failEvery = 0;
    bool failAll = false;
    int pulses = 0;
    int stops = 0;
    int readings = 0;

private:
    void pulse() {
        ++pulses;
        if (!jammed) {
            roof_.pulse();
        }
    }
    RoofModel& roof_;
};

class Supervisor : public ::testing::Test {
protected:
    void makeRoof(double position, std::chrono::milliseconds travel = 15s) {
        roof = std::make_unique<RoofModel>(clock, travel, position);
        drive = std::make_unique<ModelDrive>(*roof);
        supervisor = std::make_unique<MovementSupervisor>(*drive, clock, limits);
    }
    // Polls every half second, as the tools do, until the movement ends; the events seen.
    // `fault` happens to the drive `faultAt` into the movement.
    std::vector<Event> follow(std::chrono::seconds bound = 600s,
                              const std::function<void(ModelDrive&)>& fault = {},
                              std::chrono::milliseconds faultAt = 0ms) {
        std::vector<Event> events;
        for (auto waited = 0ms; supervisor->moving() && waited < bound; waited += 500ms) {
            if (fault && waited == faultAt) {
                fault(*drive);
            }
            clock.advance(500ms);
            const Report r = supervisor->poll();
            if (r.event != Event::None) {
                events.push_back(r.event);
            }
        }
        return events;
    }

    ManualClock clock;
    MovementSupervisor::Limits limits{60s, 5s, 3s};
    std::unique_ptr<RoofModel> roof;
    std::unique_ptr<ModelDrive> drive;
    std::unique_ptr<MovementSupervisor> supervisor;
};

}  // namespace

TEST_F(Supervisor, OpensAndClosesWithOnePulseEach) {
    makeRoof(0.0);
    EXPECT_EQ(supervisor->request(Direction::Open).event, Event::Started);
    EXPECT_EQ(follow(), std::vector<Event>{Event::Arrived});
    EXPECT_TRUE(roof->atOpenLimit());
    EXPECT_EQ(supervisor->request(Direction::Close).event, Event::Started);
    EXPECT_EQ(follow(), std::vector<Event>{Event::Arrived});
    EXPECT_TRUE(roof->atClosedLimit());
    EXPECT_EQ(drive->pulses, 2);
    EXPECT_GE(supervisor->report().elapsed, 15s);
}

// Rule 1: on a single-button drive a pulse to a roof at its limit would move it away.
TEST_F(Supervisor, ARoofAlreadyThereGetsNothing) {
    for (const auto& [position, direction] :
         {std::pair{0.0, Direction::Close}, std::pair{1.0, Direction::Open}}) {
        makeRoof(position);
        const Report r = supervisor->request(direction);
        EXPECT_EQ(r.event, Event::AlreadyThere);
        EXPECT_TRUE(succeeded(r.event));
        EXPECT_FALSE(r.moving);
        EXPECT_EQ(drive->pulses, 0);
    }
}

TEST_F(Supervisor, RefusalsAndUnreadableLimitsSendNothing) {
    makeRoof(0.0);
    drive->interlockRefuses = true;
    EXPECT_EQ(supervisor->request(Direction::Open).event, Event::Refused);
    drive->interlockRefuses = false;
    drive->failAll = true;
    EXPECT_EQ(supervisor->request(Direction::Open).event, Event::ReadingFailed);
    EXPECT_EQ(drive->pulses, 0);
    EXPECT_EQ(supervisor->abort().event, Event::NothingToAbort);
    EXPECT_EQ(drive->pulses, 0);
}

// Rule 2: a lost reply is a lost reply, not a lost roof.
TEST_F(Supervisor, LostRepliesDoNotEndAMovement) {
    makeRoof(0.0);
    drive->failEvery = 3;
    drive->losePulseReplies = 1;
    const Report started = supervisor->request(Direction::Open);
    EXPECT_EQ(started.event, Event::Started);
    EXPECT_TRUE(started.unconfirmed);
    EXPECT_EQ(follow(), std::vector<Event>{Event::Arrived});
    EXPECT_TRUE(roof->atOpenLimit());
    EXPECT_EQ(drive->pulses, 1);

    // A pulse without reply after which the roof never leaves its limit did not start it.
    drive->failEvery = 0;
    drive->jammed = true;
    drive->losePulseReplies = 1;
    supervisor->request(Direction::Close);
    EXPECT_EQ(follow(), std::vector<Event>{Event::NotStarted});
    EXPECT_LT(supervisor->report().sincePulse, 4s);
    EXPECT_EQ(drive->stops, 0);
    drive->jammed = false;
    drive->pulses = 1;

    // Only readings failing in a row for longer than the limit end it, and a roof whose
    // state is unknown gets no pulse.
    supervisor->request(Direction::Close);
    clock.advance(2s);
    drive->failAll = true;
    EXPECT_EQ(follow(), std::vector<Event>{Event::LostReadings});
    EXPECT_EQ(drive->pulses, 2);
    EXPECT_EQ(drive->stops, 0);
}

// Rule 3: a stop pulse starts a standing roof, so only one that may be moving gets it.
TEST_F(Supervisor, TheStopPulseGoesOnlyToARoofThatMayBeMoving) {
    // Part-way and moving: stopped.
    makeRoof(0.0);
    supervisor->request(Direction::Open);
    clock.advance(5s);
    supervisor->poll();
    Report r = supervisor->abort();
    EXPECT_EQ(r.event, Event::Aborted);
    EXPECT_TRUE(r.stopSent);
    EXPECT_EQ(roof->travel(), Travel::Stopped);
    EXPECT_FALSE(roof->atClosedLimit());

    // Still on its starting limit just after the pulse: the readings decide, and this roof
    // turns out to be leaving it.
    makeRoof(0.0);
    supervisor->request(Direction::Open);
    r = supervisor->abort();
    EXPECT_TRUE(r.moving);
    EXPECT_FALSE(r.stopSent);
    EXPECT_EQ(follow(), std::vector<Event>{Event::Aborted});
    EXPECT_EQ(drive->stops, 1);
    EXPECT_EQ(roof->travel(), Travel::Stopped);

    // A jammed roof that never left its limit gets nothing, on abort as on a time-out.
    makeRoof(0.0);
    drive->jammed = true;
    supervisor->request(Direction::Open);
    supervisor->abort();
    EXPECT_EQ(follow(), std::vector<Event>{Event::Aborted});
    supervisor->request(Direction::Open);
    r = Report{};
    EXPECT_EQ(follow(), std::vector<Event>{Event::TimedOut});
    EXPECT_EQ(drive->stops, 0);
    EXPECT_FALSE(supervisor->report().stopSent);
}

// Rule 5: nothing tells a roof that moves from one that stands part-way, so a time-out sends
// nothing at all.
TEST_F(Supervisor, ATimeOutSendsNothing) {
    makeRoof(0.0, 200s);
    supervisor->request(Direction::Open);
    EXPECT_EQ(follow(), std::vector<Event>{Event::TimedOut});
    EXPECT_FALSE(supervisor->report().stopSent);
    EXPECT_EQ(drive->stops, 0);
    EXPECT_EQ(roof->travel(), Travel::Opening);
    EXPECT_GE(supervisor->report().sincePulse, 60s);
}

// Roofs and controllers that misbehave, each as it was met: what the supervisor ends with,
// and every pulse it sends on the way.
TEST_F(Supervisor, MisbehavingRoofsAndControllers) {
    using Fault = std::function<void(ModelDrive&)>;
    struct Case {
        const char* name;
        double position;
        Direction direction;
        Fault fault;
        std::chrono::milliseconds faultAt;
        Event started;
        std::vector<Event> events;
        int pulses;
        Travel travel;  // what the roof does at the end
    };
    const Fault deadClosed = [](ModelDrive& d) { d.deadClosedSwitch = true; };
    const Fault bothOn = [](ModelDrive& d) { d.bothOn = true; };
    const Fault refuse = [](ModelDrive& d) { d.interlockRefuses = true; };
    // One answer meant for another command reads as the closed limit, once.
    const Fault stray = [](ModelDrive& d) { d.stray = {LimitReading{true, false, true}}; };
    const Case cases[] = {
        // It closes at its end stop, unseen: a stop pulse at the time-out would open it again.
        {"dead closed-limit switch",
         1.0,
         Direction::Close,
         deadClosed,
         0ms,
         Event::Started,
         {Event::TimedOut},
         1,
         Travel::Stopped},
        {"both limits on before the start",
         0.0,
         Direction::Open,
         bothOn,
         0ms,
         Event::BothLimits,
         {},
         0,
         Travel::Stopped},
        {"both limits on in the travel",
         0.0,
         Direction::Open,
         bothOn,
         5s,
         Event::Started,
         {Event::BothLimits},
         1,
         Travel::Opening},
        {"an interlock turns to refuse in the travel",
         0.0,
         Direction::Open,
         refuse,
         5s,
         Event::Started,
         {Event::InterlockStop},
         2,
         Travel::Stopped},
        {"one stray reading of the other limit",
         0.5,
         Direction::Open,
         stray,
         2s,
         Event::Started,
         {Event::Arrived},
         1,
         Travel::Stopped},
    };
    for (const Case& c : cases) {
        makeRoof(c.position);
        if (c.fault && c.faultAt == 0ms) {
            c.fault(*drive);
        }
        EXPECT_EQ(supervisor->request(c.direction).event, c.started) << c.name;
        EXPECT_EQ(follow(600s, c.faultAt > 0ms ? c.fault : Fault{}, c.faultAt), c.events) << c.name;
        EXPECT_EQ(drive->pulses, c.pulses) << c.name;
        EXPECT_EQ(roof->travel(), c.travel) << c.name;
    }
    // The interlock is read on every poll of the travel, and not once the roof has arrived.
    makeRoof(0.0);
    supervisor->request(Direction::Open);
    follow();
    EXPECT_EQ(drive->interlockReadings, drive->readings - 2);
}

// Rule 4: from part-way a single-button drive may run the other way; once there, one more
// pulse sends it the right way, if the interlocks still allow.
TEST_F(Supervisor, AWrongDirectionIsPulsedOnceMore) {
    makeRoof(0.5);  // found part-way, its first pulse opens it
    supervisor->request(Direction::Close);
    EXPECT_EQ(follow(), (std::vector<Event>{Event::WrongDirection, Event::Arrived}));
    EXPECT_TRUE(roof->atClosedLimit());
    EXPECT_EQ(drive->pulses, 2);

    makeRoof(0.5);
    supervisor->request(Direction::Close);
    clock.advance(5s);
    supervisor->poll();
    drive->refuseStarts = true;
    EXPECT_EQ(follow(), std::vector<Event>{Event::WrongLimit});
    EXPECT_TRUE(supervisor->report().repulseRefused);
    EXPECT_TRUE(roof->atOpenLimit());
    EXPECT_EQ(drive->pulses, 1);
}

// A stop is decided on the limit asked for, read alone just before the pulse; both limits are
// read again first only when the last reading is stale.
TEST_F(Supervisor, AbortDecidesOnTheLimitReadJustBeforeThePulse) {
    makeRoof(0.0);
    supervisor->request(Direction::Open);
    clock.advance(5s);
    supervisor->poll();
    int before = drive->readings;
    EXPECT_TRUE(supervisor->abort().stopSent);
    EXPECT_EQ(drive->readings, before);
    EXPECT_EQ(drive->targetReadings, 2);  // just before the pulse, and just after it

    makeRoof(0.0);
    supervisor->request(Direction::Open);
    clock.advance(5s);
    supervisor->poll();
    clock.advance(2s);
    before = drive->readings;
    EXPECT_TRUE(supervisor->abort().stopSent);
    EXPECT_EQ(drive->readings, before + 1);
}

// The roof arrives between the last poll and the stop: the stop's own reading finds it there,
// and no pulse starts it back. Where it arrives while the pulse is on its way, the pulse starts
// it again, and a second one stops it at once, by the limit.
TEST_F(Supervisor, AStopMeetsTheRoofWhereItIsNow) {
    for (const bool interlock : {false, true}) {
        SCOPED_TRACE(interlock ? "an interlock's stop" : "an abort");
        makeRoof(0.0, 10s);
        supervisor->request(Direction::Open);
        clock.advance(9800ms);
        supervisor->poll();    // between, 0.2 s from the open limit
        clock.advance(400ms);  // it arrives before the stop is decided
        Report r;
        if (interlock) {
            drive->interlockRefuses = true;
            clock.advance(100ms);
            r = supervisor->poll();
        } else {
            r = supervisor->abort();
        }
        EXPECT_EQ(r.event, Event::Arrived);
        EXPECT_FALSE(r.stopSent);
        EXPECT_EQ(drive->pulses, 1);
        EXPECT_TRUE(roof->atOpenLimit());
    }

    makeRoof(0.0, 10s);
    supervisor->request(Direction::Open);
    clock.advance(9800ms);
    supervisor->poll();
    drive->beforeStop = [this] { clock.advance(300ms); };
    const Report r = supervisor->abort();
    EXPECT_EQ(r.event, Event::Aborted);
    EXPECT_TRUE(r.stopMetArrival);
    EXPECT_EQ(drive->pulses, 3);
    EXPECT_EQ(roof->travel(), Travel::Stopped);
    EXPECT_TRUE(roof->atOpenLimit());
}

// A person at the roof wins: once the roof has been seen to leave a limit, its return there, or
// its standing part-way past a whole travel, is someone else's doing. Nothing is sent.
TEST_F(Supervisor, ThePersonAtTheRoofWins) {
    struct Case {
        const char* name;
        double position;
        std::vector<std::chrono::milliseconds> presses;  // the roof's own button, into the travel
        std::chrono::seconds wholeTravel;
        std::vector<Event> events;
        int pulses;
        Travel travel;
    };
    const Case cases[] = {
        {"stopped, then turned back to the limit it left",
         0.0,
         {3s, 4s},
         0s,
         {Event::Turned},
         1,
         Travel::Stopped},
        {"stopped part-way, with a whole travel known",
         0.0,
         {5s},
         10s,
         {Event::Stood},
         1,
         Travel::Stopped},
        {"stopped part-way, no whole travel known: the time-out",
         0.0,
         {5s},
         0s,
         {Event::TimedOut},
         1,
         Travel::Stopped},
        // From part-way the first way is a guess: one more pulse there is still ours to send.
        {"from part-way the wrong way, then turned back by hand",
         0.5,
         {12s, 13s},
         0s,
         {Event::WrongDirection, Event::Turned},
         2,
         Travel::Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        limits.wholeTravel = c.wholeTravel;
        makeRoof(c.position, 10s);
        // From the closed limit it opens; from part-way its first pulse opens it, the wrong way.
        supervisor->request(c.position == 0.0 ? Direction::Open : Direction::Close);
        std::vector<Event> events;
        auto waited = 0ms;
        for (std::size_t next = 0; supervisor->moving() && waited < 200s; waited += 500ms) {
            if (next < c.presses.size() && waited == c.presses[next]) {
                roof->pulse();
                ++next;
            }
            clock.advance(500ms);
            const Report r = supervisor->poll();
            if (r.event != Event::None) {
                events.push_back(r.event);
            }
        }
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(drive->pulses, c.pulses);
        EXPECT_EQ(roof->travel(), c.travel);
        EXPECT_FALSE(supervisor->report().stopSent);
    }
    limits.wholeTravel = {};
}
