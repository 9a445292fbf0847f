// The controller simulator: its roof model on an injected clock, its answers, its console and
// each fault switch as the real controller client sees it over loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "console.h"
#include "ctalvora.h"
#include "fakecontroller.h"
#include "options.h"
#include "simulator.h"
#include "version.h"

using namespace talvora::sim;
using namespace std::chrono_literals;
using talvora::testing::nextLoopbackAddress;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The roof's position is worked out from the injected clock, as the share of the 10 s travel that
// has passed while it moved: 5 s after the first pulse it reads 0.5. Nothing here waits in real
// time, so the positions are exact.
TEST(RoofModel, APulseStartsAStoppedRoofAndStopsAMovingOne) {
    ManualClock clock;
    RoofModel roof(clock, 10s);
    EXPECT_TRUE(roof.atClosedLimit());
    roof.pulse();
    EXPECT_EQ(roof.travel(), Travel::Opening);
    clock.advance(5s);
    EXPECT_DOUBLE_EQ(roof.position(), 0.5);
    EXPECT_FALSE(roof.atClosedLimit());
    roof.pulse();
    EXPECT_EQ(roof.travel(), Travel::Stopped);
    // Time spent standing must not count as travel: another 5 s pass and the position is still
    // 0.5, not 1.0.
    clock.advance(5s);
    EXPECT_DOUBLE_EQ(roof.position(), 0.5);
    // Part-way, the next pulse goes back the way it came.
    roof.pulse();
    EXPECT_EQ(roof.travel(), Travel::Closing);
    // From 0.5 the way back takes only 5 s. The other 15 s check that the position stops at the
    // closed limit instead of running below 0, and that the travel ends there without a pulse.
    clock.advance(20s);
    EXPECT_TRUE(roof.atClosedLimit());
    EXPECT_EQ(roof.travel(), Travel::Stopped);
    roof.pulse();
    clock.advance(10s);
    EXPECT_TRUE(roof.atOpenLimit());
    EXPECT_EQ(roof.travel(), Travel::Stopped);
    roof.pulse();
    EXPECT_EQ(roof.travel(), Travel::Closing);
}

// A model built at 0.5 has no last direction to reverse, unlike the roof stopped half-way in the
// test above, so its first pulse opens.
TEST(RoofModel, ARoofFoundPartWayOpensFirst) {
    ManualClock clock;
    RoofModel roof(clock, 10s, 0.5);
    roof.pulse();
    EXPECT_EQ(roof.travel(), Travel::Opening);
}

TEST(ControllerModel, AnswersInTheControllersShape) {
    ManualClock clock;
    ControllerModel model(clock, 10s, 0.0, "4.2");
    EXPECT_EQ(model.answer("!seletek version#"), "!seletek version:4.2#");
    // The roof is closed, so input 0 reads 0 and input 1 reads 1: a limit input reads 1 while the
    // roof stands at that limit, input 0 for open and input 1 for closed.
    EXPECT_EQ(model.answer("!relio sndgrd 0 0#"), "!relio sndgrd 0 0:0#");
    EXPECT_EQ(model.answer("!relio sndgrd 0 1#"), "!relio sndgrd 0 1:1#");
    // Inputs 2 and 7 do not follow the roof. They keep what setInput() gave them, and 7, not set
    // here, reads 0.
    model.setInput(2, 1);
    EXPECT_EQ(model.answer("!relio sndgrd 0 2#"), "!relio sndgrd 0 2:1#");
    EXPECT_EQ(model.answer("!relio sndgrd 0 7#"), "!relio sndgrd 0 7:0#");
    // This command acts as well as answers: it starts the roof, and the 10 s that follow carry it
    // to the open limit, which swaps the two limit inputs.
    EXPECT_EQ(model.answer("!relio rlpulse 0 0 1000#"), "!relio rlpulse 0 0 1000:0#");
    clock.advance(10s);
    EXPECT_EQ(model.input(0), 1);
    EXPECT_EQ(model.input(1), 0);
    EXPECT_EQ(model.answer("!what#"), "!what:error#");
}

// The real client talks to the server over loopback while the roof behind it runs on the manual
// clock. The order of the members matters: the server is built from the clock and the address, so
// both must be declared before it.
class SimulatorOnLoopback : public ::testing::Test {
protected:
    SimulatorOnLoopback()
        : address(nextLoopbackAddress()),
          server(address, std::make_unique<ControllerModel>(clock, 10s, 0.0),
                 nextLoopbackAddress()) {}
    // The connection is made here and not in the constructor because a fatal assertion has to
    // return from its function. If it fails, the test body is not run.
    void SetUp() override { ASSERT_EQ(client.Connect(address), 0); }

    ManualClock clock;
    std::string address;
    SimulatorServer server;
    talvora::CTalvora client;
};

TEST_F(SimulatorOnLoopback, TheDriverOpensAndClosesTheSimulatedRoof) {
    bool complete = false;
    ASSERT_EQ(client.openRoof(), 0);
    clock.advance(1s);
    ASSERT_EQ(client.isOpenComplete(complete), 0);
    EXPECT_FALSE(complete);
    EXPECT_EQ(client.getRoofState(), talvora::RoofState::Moving);
    // With the 1 s above this makes the full 10 s of travel, so the open limit is reached exactly.
    clock.advance(9s);
    ASSERT_EQ(client.isOpenComplete(complete), 0);
    EXPECT_TRUE(complete);
    ASSERT_EQ(client.closeRoof(), 0);
    clock.advance(10s);
    ASSERT_EQ(client.isCloseComplete(complete), 0);
    EXPECT_TRUE(complete);
    // One pulse for each movement: the roof stops at its limits by itself, and asking whether it
    // is complete sends no pulse.
    EXPECT_EQ(server.status().pulses, 2u);
}

TEST_F(SimulatorOnLoopback, EachFaultSwitchAsTheClientSeesIt) {
    struct Case {
        const char* name;
        Faults faults;
        // The length of the list is also the number of queries made. 0 is success, 3 is what the
        // client returns when it gets no reply it accepts, and 206 stands for the controller's
        // error answer.
        std::vector<int> results;  // of consecutive version queries
    };
    Faults silent;
    silent.silent = true;
    Faults drop;
    // A share of 0.5 loses replies in a fixed pattern, not at random, so the results can be
    // listed: the first query is answered, the second lost, and so on.
    drop.dropShare = 0.5;
    Faults split;
    split.split = true;
    Faults error;
    error.answerError = true;
    Faults stranger;
    stranger.fromStranger = true;
    Faults late;
    late.late = 700ms;
    const Case cases[] = {
        {"none", Faults{}, {0, 0}},
        {"silent", silent, {3}},
        {"every second lost", drop, {0, 3, 0, 3}},
        {"split", split, {0, 0}},
        {"error", error, {206}},
        {"from a stranger", stranger, {3}},
        {"late", late, {3}},
    };
    // All cases share one client and one connection, so each also shows that the client recovers
    // from the fault before it. The late case has to stay last: the check after the loop relies on
    // its reply being overdue.
    for (const Case& c : cases) {
        server.setFaults(c.faults);
        for (int expected : c.results) {
            std::string version;
            EXPECT_EQ(client.getFirmwareVersion(version), expected) << c.name;
            if (expected == 0) {
                EXPECT_EQ(version, "sim-1.0") << c.name;
            }
        }
    }
    // A late reply is not taken for the next command's answer.
    server.setFaults(Faults{});
    std::string version;
    EXPECT_EQ(client.getFirmwareVersion(version), 0);
}

TEST_F(SimulatorOnLoopback, TheConsoleSetsInputsAndFaults) {
    bool quit = false;
    EXPECT_THAT(runConsoleCommand(server, "safe 1", quit), HasSubstr("input 2 now reads 1"));
    EXPECT_EQ(server.status().inputs[2], 1);
    runConsoleCommand(server, "mount 1", quit);
    EXPECT_EQ(server.status().inputs[7], 1);
    runConsoleCommand(server, "drop 0.25", quit);
    runConsoleCommand(server, "late 40", quit);
    runConsoleCommand(server, "split on", quit);
    EXPECT_EQ(server.status().faults.dropShare, 0.25);
    EXPECT_EQ(server.status().faults.late, 40ms);
    EXPECT_TRUE(server.status().faults.split);
    runConsoleCommand(server, "faults off", quit);
    EXPECT_FALSE(server.status().faults.split);
    EXPECT_THAT(runConsoleCommand(server, "drop lots", quit), HasSubstr("usage"));
    EXPECT_THAT(runConsoleCommand(server, "fly", quit), HasSubstr("unknown command"));
    EXPECT_FALSE(quit);
    runConsoleCommand(server, "quit", quit);
    EXPECT_TRUE(quit);

    // Starts as true so that the false below must come from the client. Input 2 still reads 1 from
    // "safe 1" above, which means not safe, and the faults were switched off before this query.
    bool safe = true;
    client.setCheckSafe(true);
    EXPECT_EQ(client.getSafeState(safe), 0);
    EXPECT_FALSE(safe);
}

TEST_F(SimulatorOnLoopback, TheStatusLineShowsTheRoofAndTheInputs) {
    // 5 s of a 10 s travel is half: 10 of the bar's 20 cells are filled, and both limit inputs
    // read 0 because the roof is at neither end.
    client.openRoof();
    clock.advance(5s);
    const std::string line = statusLine(server.status());
    EXPECT_THAT(line, HasSubstr("roof [##########..........]  50% opening"));
    EXPECT_THAT(line, HasSubstr("inputs 0:0 1:0 2:0 7:0"));
    EXPECT_THAT(line, HasSubstr("last !relio rlpulse 0 0 1000#"));

    // Measured before: the line was 134 to 141 characters whatever the terminal, and wrapped.
    Faults faults;
    faults.dropShare = 0.5;
    faults.silent = true;
    server.setFaults(faults);
    for (std::size_t width : {20u, 40u, 80u, 120u}) {
        const std::string fitted = statusLine(server.status(), width);
        // Strictly less: at width 20 the line may hold 19 characters at most, and the start of the
        // roof's bar must survive even then.
        EXPECT_LT(fitted.size(), width) << width;
        EXPECT_THAT(fitted, HasSubstr("roof [")) << width;
    }
    // What is shown depends on the room: the faults have to fit in 80 columns already, while the
    // inputs are asked for only at 120.
    EXPECT_THAT(statusLine(server.status(), 80), HasSubstr("faults: silent, drop 0.5"));
    EXPECT_THAT(statusLine(server.status(), 120), HasSubstr("inputs"));
}

// Measured before: 'faults' alone switched every fault off; --travel nan, --drop 1.5 and
// --late -1 were taken, and 'late 9223372036854775807' overflowed.
TEST_F(SimulatorOnLoopback, FaultsAreListedAndEveryValueIsChecked) {
    bool quit = false;
    runConsoleCommand(server, "drop 0.5", quit);
    // Switching one fault on leaves the others as they were, and the reply lists all that are on.
    EXPECT_EQ(runConsoleCommand(server, "losepulse on", quit), "faults: drop 0.5, losepulse");
    EXPECT_EQ(runConsoleCommand(server, "faults", quit), "faults: drop 0.5, losepulse");
    EXPECT_EQ(server.status().faults.dropShare, 0.5);
    // These sit at or past the edges: 60001 is just over the longest delay taken, and the inputs
    // take 0 or 1 only. A NaN compares false with both bounds, so a test for "too low or too high"
    // alone would let it through.
    for (const char* refused :
         {"late 9223372036854775807", "late -1", "late 60001", "drop 1.5", "drop nan", "safe 2",
          "input 3 0.5", "input 9 1", "split maybe", "faults on"}) {
        EXPECT_THAT(runConsoleCommand(server, refused, quit), HasSubstr("usage")) << refused;
    }
    EXPECT_EQ(server.status().faults.late, 0ms);
    EXPECT_EQ(runConsoleCommand(server, "faults off", quit), "all faults off");

    // The roof's own button.
    runConsoleCommand(server, "press", quit);
    EXPECT_EQ(server.status().travel, Travel::Opening);

    SimulatorOptions options;
    std::ostringstream out;
    std::ostringstream err;
    // -1 means the options were taken and the program goes on. Any other result is an exit code: 2
    // for a bad option, 0 once --version has printed.
    EXPECT_EQ(parseSimulatorOptions({"--travel", "20", "--drop", "0.25", "--late", "700"}, options,
                                    out, err),
              -1);
    EXPECT_EQ(options.faults.late, 700ms);
    EXPECT_EQ(options.travelSeconds, 20.0);
    // The first entry spells out its type because the loop deduces the list's type from it; the
    // bare braces after it have none of their own.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--travel", "nan"},
                                                {"--travel", "0"},
                                                {"--travel", "-5"},
                                                {"--drop", "1.5"},
                                                {"--late", "-1"},
                                                {"--late", "9223372036854775807"},
                                                {"--safe", "2"},
                                                {"--mount", "0.5"},
                                                {"--start", "up"},
                                                {"--travel"},
                                                {"--fly"}}) {
        // The stream keeps what earlier rounds wrote, and without this StartsWith would keep
        // testing the first message.
        err.str("");
        EXPECT_EQ(parseSimulatorOptions(bad, options, out, err), 2) << bad[0];
        // One line that says what, and one of usage: never the whole help.
        EXPECT_THAT(err.str(), StartsWith("talvora-sim: ")) << bad[0];
        EXPECT_THAT(err.str(), Not(HasSubstr("Faults"))) << bad[0];
    }

    // The stranger answers from the block --address names, unless told otherwise.
    struct Stranger {
        std::vector<std::string> args;
        const char* from;
    };
    for (const Stranger& c :
         {Stranger{{"--address", "127.9.0.7"}, "127.9.0.254"},
          Stranger{{"--address", "127.9.0.254"}, "127.9.0.253"}, Stranger{{}, "127.0.0.254"},
          Stranger{{"--address=127.9.0.7", "--stranger-address", "127.9.3.3"}, "127.9.3.3"}}) {
        // New options each round, so that an address set by one case cannot carry over to the
        // next.
        SimulatorOptions fresh;
        ASSERT_EQ(parseSimulatorOptions(c.args, fresh, out, err), -1);
        EXPECT_EQ(fresh.stranger, c.from);
    }
    out.str("");
    EXPECT_EQ(parseSimulatorOptions({"--version"}, options, out, err), 0);
    EXPECT_EQ(out.str(), std::string("talvora-sim ") + talvora::kVersion + "\n");
}
