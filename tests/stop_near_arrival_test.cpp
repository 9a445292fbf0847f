// A stop asked for just before a closing roof arrives, on a controller whose every reply comes
// late: the reading it is decided on is then older than the roof's arrival, and a pulse that
// meets a roof at its limit starts it again. The drive here acts on each command as it is sent
// and answers it `delay` later on the manual clock, as the simulator's late fault does.

#include <gtest/gtest.h>

#include <optional>

#include "movementsupervisor.h"
#include "roofmodel.h"

using namespace talvora::motion;
using namespace std::chrono_literals;
using talvora::ManualClock;
using talvora::sim::RoofModel;
using talvora::sim::Travel;

namespace {

class LateDrive : public RoofDrive {
public:
    LateDrive(RoofModel& roof, ManualClock& clock, std::chrono::milliseconds delay)
        : roof_(roof), clock_(clock), delay_(delay) {}

    Start start(Direction) override {
        answered();  // the interlock, read first
        if (interlockRefuses) {
            return StartResult::Refused;
        }
        pulse();
        return StartResult::Started;
    }
    bool stop() override {
        pulse();
        ++stops;
        return true;
    }
    bool pulseOnce() override {
        pulse();
        return true;
    }
    LimitReading readLimits() override {
        const LimitReading r{true, roof_.atOpenLimit(), roof_.atClosedLimit()};
        answered();
        return r;
    }
    std::optional<bool> readLimitNow(Direction d) override {
        const bool on = d == Direction::Open ? roof_.atOpenLimit() : roof_.atClosedLimit();
        answered();
        return on;
    }
    InterlockCheck checkInterlocks() override {
        InterlockCheck check;
        check.readings[0] = interlockRefuses ? InterlockReading::Refuses : InterlockReading::Allows;
        answered();
        return check;
    }

    bool interlockRefuses = false;
    int pulses = 0;
    int stops = 0;

private:
    void pulse() {
        ++pulses;
        roof_.pulse();
        answered();
    }
    void answered() { clock_.advance(delay_); }

    RoofModel& roof_;
    ManualClock& clock_;
    std::chrono::milliseconds delay_;
};

constexpr auto kTravel = 10s;
constexpr auto kPoll = 150ms;

struct Ending {
    Event event = Event::None;
    bool stopSent = false;
    bool ranBack = false;  // the roof moved away from the closed limit after the stop
};

// Learns the travel with an opening, then closes and stops `before` the moment the closing
// arrives (negative: after it), by an abort or by the interlock turning to refuse.
Ending stopNearArrival(std::chrono::milliseconds delay, std::chrono::milliseconds before,
                       bool byInterlock) {
    ManualClock clock;
    RoofModel roof(clock, kTravel, 0.0);
    LateDrive drive(roof, clock, delay);
    MovementSupervisor supervisor(drive, clock, {});
    const auto follow = [&] {
        while (supervisor.moving()) {
            clock.advance(kPoll);
            supervisor.poll();
        }
    };
    supervisor.request(Direction::Open);
    follow();
    MovementSupervisor::Limits limits;
    limits.wholeTravel = supervisor.report().travelled;
    EXPECT_GT(limits.wholeTravel, kTravel - 2 * delay - kPoll);
    EXPECT_LT(limits.wholeTravel, kTravel + 2 * delay + kPoll);
    supervisor.setLimits(limits);

    supervisor.request(Direction::Close);
    const auto arrival = clock.now() + kTravel;  // within a reply of the truth
    while (supervisor.moving() && clock.now() + kPoll < arrival - before) {
        clock.advance(kPoll);
        supervisor.poll();
    }
    // At that very moment, whatever the phase of the polls.
    if (clock.now() < arrival - before) {
        clock.advance(arrival - before - clock.now());
    }
    Ending ending;
    if (supervisor.moving()) {
        const auto stopped = [&](const Report& r) { ending.stopSent |= r.stopSent; };
        if (byInterlock) {
            drive.interlockRefuses = true;
        } else {
            stopped(supervisor.abort());
        }
        double lowest = roof.position();
        while (supervisor.moving()) {
            clock.advance(kPoll);
            stopped(supervisor.poll());
            lowest = std::min(lowest, roof.position());
        }
        ending.event = supervisor.report().event;
        // Long after: a roof that the stop started again has run back open by now.
        clock.advance(2 * kTravel);
        ending.ranBack = roof.position() > lowest + 0.01 || roof.travel() != Travel::Stopped;
    } else {
        ending.event = supervisor.report().event;
    }
    return ending;
}

}  // namespace

// Whatever the moment and the delay, the roof never runs back from a stop; far from the
// arrival the stop is sent, and within a reply of it the roof is let arrive.
TEST(StopNearArrival, NoStopStartsTheRoofAgain) {
    for (const bool byInterlock : {false, true}) {
        for (const auto delay : {0ms, 200ms, 400ms}) {
            for (const auto before : {6000ms, 1700ms, 1500ms, 1200ms, 1000ms, 800ms, 650ms, 500ms,
                                      400ms, 300ms, 150ms, 50ms, -100ms}) {
                SCOPED_TRACE(testing::Message()
                             << (byInterlock ? "interlock" : "abort") << ", reply " << delay.count()
                             << " ms, " << before.count() << " ms before arrival");
                const Ending e = stopNearArrival(delay, before, byInterlock);
                EXPECT_FALSE(e.ranBack);
                if (before >= 6000ms) {
                    EXPECT_TRUE(e.stopSent);
                    EXPECT_EQ(e.event, byInterlock ? Event::InterlockStop : Event::Aborted);
                }
                if (before <= 2 * delay) {
                    EXPECT_FALSE(e.stopSent);
                    EXPECT_EQ(e.event, Event::Arrived);
                }
            }
        }
    }
}
