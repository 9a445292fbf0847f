// Roof state, interlocks and movements of the controller client against a fake controller.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controllerfixture.h"
#include "wire.h"

using namespace talvora::testing;
using namespace talvora::testing::wire;
using talvora::RoofMotion;
using talvora::RoofState;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// The controller's answer to `command` with `field1` as its value.
Reply reading(const std::string& command, const std::string& field1) {
    // The closing # is cut off and put back after the value: "!relio sndgrd 0 0#" with "1" becomes
    // "!relio sndgrd 0 0:1#".
    return text(command.substr(0, command.size() - 1) + ":" + field1 + "#");
}

}  // namespace

class Roof : public ControllerTest {
protected:
    // A limit reads 1 when the roof is at it, so ("1", "0") is an open roof and ("0", "1") a
    // closed one.
    void roofReads(const std::string& open, const std::string& closed) {
        controller->always(kOpen, reading(kOpen, open));
        controller->always(kClosed, reading(kClosed, closed));
    }
    // Records an opening with the roof closed and both interlocks off.
    void startOpening() {
        // A failed ASSERT leaves only this helper, not the test that called it. The log is cleared
        // at the end so that later checks see just the commands sent after the opening.
        ASSERT_EQ(device.openRoof(), 0);
        ASSERT_EQ(device.getRoofMotion(), RoofMotion::Opening);
        controller->clearCommands();
    }
};

TEST_F(Roof, StateIsDecidedFromBothLimitsAndTheRecordedMotion) {
    struct Case {
        Reply open;
        Reply closed;
        bool moving;  // a movement on record
        RoofState state;
    };
    // The two large numbers guard against a cut to 32 bits: 4294967297 is 2^32 + 1 and -4294967295
    // is 1 - 2^32, so both would turn into 1 and give Open and Closed instead of Unknown. Text
    // after the leading digits is ignored, which makes "01;garbage" a 1 and "0x" a 0.
    const Case cases[] = {
        {reading(kOpen, "1"), reading(kClosed, "0"), false, RoofState::Open},
        {reading(kOpen, "1"), reading(kClosed, "0"), true, RoofState::Open},
        {reading(kOpen, "0"), reading(kClosed, "1"), false, RoofState::Closed},
        {reading(kOpen, "0"), reading(kClosed, "1"), true, RoofState::Closed},
        {reading(kOpen, "0"), reading(kClosed, "0"), true, RoofState::Moving},
        {reading(kOpen, "0"), reading(kClosed, "0"), false, RoofState::Unknown},
        {reading(kOpen, "1"), reading(kClosed, "1"), false, RoofState::Unknown},
        {reading(kOpen, "2"), reading(kClosed, "0"), false, RoofState::Unknown},
        {reading(kOpen, "-1"), reading(kClosed, "0"), true, RoofState::Unknown},
        // A reply of one field counts as 0.
        {text("!relio sndgrd 0 0#"), reading(kClosed, "1"), false, RoofState::Closed},
        {text("x:#"), reading(kClosed, "1"), false, RoofState::Closed},
        // Only field 1 counts.
        {text("a:1:error#"), reading(kClosed, "0"), false, RoofState::Open},
        {reading(kOpen, " +1"), reading(kClosed, "\t0"), false, RoofState::Open},
        {reading(kOpen, "01;garbage"), reading(kClosed, "0x"), false, RoofState::Open},
        // No number, or one out of range, is neither 0 nor 1.
        {text("x::#"), reading(kClosed, "0"), true, RoofState::Unknown},
        {reading(kOpen, "1"), reading(kClosed, "closed"), false, RoofState::Unknown},
        {reading(kOpen, "4294967297"), reading(kClosed, "0"), false, RoofState::Unknown},
        {reading(kOpen, "0"), reading(kClosed, "-4294967295"), true, RoofState::Unknown},
    };
    link();
    int row = 0;
    for (const Case& c : cases) {
        // The record can carry over from row to row, so each row sets it anew: an opening from the
        // closed roof creates one, an abort removes whatever is left. The abort may send a pulse,
        // which is why the log is cleared before the reading under test.
        if (c.moving) {
            controller->always(kOpen, reading(kOpen, "0"));
            controller->always(kClosed, reading(kClosed, "1"));
            startOpening();
        } else {
            device.abortMove();
        }
        controller->always(kOpen, c.open);
        controller->always(kClosed, c.closed);
        controller->clearCommands();
        EXPECT_EQ(device.getState(), 0) << "row " << row;
        EXPECT_EQ(device.getRoofState(), c.state) << "row " << row;
        EXPECT_THAT(controller->commands(), ElementsAre(kOpen, kClosed)) << "row " << row;
        ++row;
    }
}

TEST_F(Roof, AFailedReadingKeepsTheLastState) {
    link();
    roofReads("0", "1");
    ASSERT_EQ(device.getState(), 0);
    ASSERT_EQ(device.getRoofState(), RoofState::Closed);

    struct Case {
        const char* name;
        Reply open;
        Reply closed;
        int result;
        std::vector<std::string> sent;
    };
    // The first failure ends the reading, so a bad open limit leaves the closed one unasked. An
    // error reply gives 206, also when the word is only part of the value as in "terror", and
    // silence gives 3.
    const Case cases[] = {
        {"error in the open limit", reading(kOpen, "error"), reading(kClosed, "0"), 206, {kOpen}},
        {"error in the closed limit",
         reading(kOpen, "0"),
         reading(kClosed, "terror"),
         206,
         {kOpen, kClosed}},
        {"open limit silent", silent(), reading(kClosed, "0"), 3, {kOpen}},
        {"closed limit silent", reading(kOpen, "1"), silent(), 3, {kOpen, kClosed}},
        {"terminator alone", text("#"), reading(kClosed, "0"), 206, {kOpen}},
    };
    for (const Case& c : cases) {
        controller->always(kOpen, c.open);
        controller->always(kClosed, c.closed);
        controller->clearCommands();
        EXPECT_EQ(device.getState(), c.result) << c.name;
        // A good open limit followed by a silent closed one must not change the state halfway:
        // open reads 1 there, yet Closed stays.
        EXPECT_EQ(device.getRoofState(), RoofState::Closed) << c.name;
        EXPECT_THAT(controller->commands(), ElementsAreArray(c.sent)) << c.name;
    }
}

TEST_F(Roof, NothingIsReadWhileTheLinkIsDown) {
    // The flag starts as true here and as false below, because a call without a link must return 1
    // and leave it as it was, whether the interlock is on or off.
    bool out = true;
    EXPECT_EQ(device.getState(), 1);
    device.setCheckSafe(true);
    EXPECT_EQ(device.getSafeState(out), 1);
    EXPECT_EQ(device.getSafeMountState(out), 1);
    EXPECT_TRUE(out);
    out = false;
    device.setCheckSafe(false);
    EXPECT_EQ(device.getSafeState(out), 1);
    EXPECT_FALSE(out);
    EXPECT_EQ(device.getRoofState(), RoofState::Unknown);
    EXPECT_TRUE(controller->commands().empty());
}

TEST_F(Roof, InterlocksLetTheRoofMoveOnlyOnAZero) {
    struct Case {
        Reply reply;
        int result;
        bool mayMove;
    };
    const std::pair<std::string, void (talvora::CTalvora::*)(bool)> interlocks[] = {
        {kSafe, &talvora::CTalvora::setCheckSafe},
        {kMount, &talvora::CTalvora::setCheckMountParked},
    };
    for (const auto& [command, enable] : interlocks) {
        // A limit treats an empty value as 0, but here 0 is the permission, so an empty or
        // unreadable value has to refuse. Such a refusal still returns 0, since the exchange
        // itself worked; in this table only an error reply or silence gives a code.
        const Case cases[] = {
            {reading(command, "0"), 0, true},
            {reading(command, "1"), 0, false},
            {reading(command, "5"), 0, false},
            {reading(command, "-3"), 0, false},
            {text("x::#"), 0, false},
            {reading(command, "x"), 0, false},
            // A reply without a value is no permission.
            {text("one field#"), 0, false},
            {reading(command, ""), 0, false},
            {reading(command, "error"), 206, false},
            {silent(), 3, false},
        };
        link();
        (device.*enable)(true);
        for (const Case& c : cases) {
            controller->always(command, c.reply);
            controller->clearCommands();
            // Starting from the opposite of the expected answer proves that the getter writes the
            // flag, also when it fails.
            bool mayMove = !c.mayMove;
            const int result =
                command == kSafe ? device.getSafeState(mayMove) : device.getSafeMountState(mayMove);
            EXPECT_EQ(result, c.result) << command;
            EXPECT_EQ(mayMove, c.mayMove) << command;
            EXPECT_THAT(controller->commands(), ElementsAre(command));
        }
        (device.*enable)(false);
    }
}

TEST_F(Roof, AnInterlockSwitchedOffAsksNothing) {
    link();
    // Silence would give 3 if either were asked, so the 0 results below also show that no exchange
    // took place.
    controller->always(kSafe, silent());
    controller->always(kMount, silent());
    bool safe = false;
    bool parked = false;
    EXPECT_EQ(device.getSafeState(safe), 0);
    EXPECT_EQ(device.getSafeMountState(parked), 0);
    EXPECT_TRUE(safe);
    EXPECT_TRUE(parked);
    EXPECT_TRUE(controller->commands().empty());
}

TEST_F(Roof, OpenAndCloseReadStateAndInterlocksThenPulse) {
    link();
    device.setCheckSafe(true);
    device.setCheckMountParked(true);
    // The roof already at the limit still gets its pulse: the drive decides what it does.
    roofReads("1", "0");
    EXPECT_EQ(device.openRoof(), 0);
    EXPECT_EQ(device.getRoofMotion(), RoofMotion::Opening);
    roofReads("0", "1");
    EXPECT_EQ(device.closeRoof(), 0);
    EXPECT_EQ(device.getRoofMotion(), RoofMotion::Closing);
    EXPECT_THAT(controller->commands(), ElementsAre(kOpen, kClosed, kSafe, kMount, kPulse, kOpen,
                                                    kClosed, kSafe, kMount, kPulse));

    controller->clearCommands();
    device.setCheckSafe(false);
    device.setCheckMountParked(false);
    // The time is set in seconds and sent in milliseconds: 0.75 becomes 750.
    device.setRelayPulseTime(0.75);
    EXPECT_EQ(device.openRoof(), 0);
    EXPECT_THAT(controller->commands(), ElementsAre(kOpen, kClosed, "!relio rlpulse 0 0 750#"));
}

TEST_F(Roof, ARefusedOrFailedReadingSendsNoPulse) {
    struct Case {
        const char* name;
        std::string command;
        Reply reply;
        int result;
    };
    // A failed limit reading passes on its own code, 3 or 206. An interlock gives 206 in each of
    // these rows, even for silence, where its own getter returns 3.
    const Case cases[] = {
        {"safe-to-move refuses", kSafe, reading(kSafe, "1"), 206},
        {"safe-to-move silent", kSafe, silent(), 206},
        {"mount not parked", kMount, reading(kMount, "1"), 206},
        {"mount interlock errs", kMount, reading(kMount, "error"), 206},
        {"open limit silent", kOpen, silent(), 3},
        {"closed limit errs", kClosed, reading(kClosed, "error"), 206},
    };
    for (const bool opening : {true, false}) {
        for (const Case& c : cases) {
            // Replies set with always() stay in force, so each row gets a new controller on new
            // addresses and the device is linked to it.
            controller =
                std::make_unique<FakeController>(nextLoopbackAddress(), nextLoopbackAddress());
            link();
            device.setCheckSafe(true);
            device.setCheckMountParked(true);
            controller->always(c.command, c.reply);
            EXPECT_EQ(opening ? device.openRoof() : device.closeRoof(), c.result) << c.name;
            EXPECT_EQ(device.getRoofMotion(), RoofMotion::None) << c.name;
            EXPECT_EQ(controller->count(kPulse), 0u) << c.name;
        }
    }
}

TEST_F(Roof, ASilentControllerIsAskedOnlyOnce) {
    link();
    controller->always(kOpen, silent());
    EXPECT_EQ(device.openRoof(), 3);
    // No retry follows the silence, and the operation stops before the closed limit and the pulse.
    EXPECT_THAT(controller->commands(), ElementsAre(kOpen));
}

TEST_F(Roof, ALostPulseReplyStillRecordsTheMovementAndAbortPulsesAgain) {
    link();
    controller->always("!relio rlpulse 0 0 *", silent());
    // The controller may have acted on a pulse whose reply was lost, so the movement is recorded
    // although the call returns 3. Without that record the abort below would send nothing.
    EXPECT_EQ(device.openRoof(), 3);
    EXPECT_EQ(device.getRoofMotion(), RoofMotion::Opening);
    EXPECT_EQ(device.abortMove(), 3);
    EXPECT_EQ(device.getRoofMotion(), RoofMotion::None);
    EXPECT_EQ(controller->count(kPulse), 2u);

    controller->always("!relio rlpulse 0 0 *", text("#"));
    // A bare terminator is an answer without content and counts as an error, but the pulse did go
    // out, so the closing is recorded.
    EXPECT_EQ(device.closeRoof(), 206);
    EXPECT_EQ(device.getRoofMotion(), RoofMotion::Closing);
}

// What became of the pulse is told by the operation that sent it, never guessed from the
// record: a pulse that never left (the exchange was cut short for a stop) records nothing, so
// an abort after it sends nothing either; an answered and an unanswered one say so.
TEST_F(Roof, EachMovementSaysWhatBecameOfItsPulse) {
    using talvora::Pulse;
    link();
    Pulse pulse = Pulse::NotSent;
    EXPECT_EQ(device.openRoof(pulse), 0);
    EXPECT_EQ(pulse, Pulse::Answered);
    device.forgetMovement();
    EXPECT_EQ(device.abortMove(pulse), 0);
    EXPECT_EQ(pulse, Pulse::NotSent);

    controller->always("!relio rlpulse 0 0 *", silent());
    EXPECT_EQ(device.closeRoof(pulse), 3);
    EXPECT_EQ(pulse, Pulse::Unanswered);
    EXPECT_EQ(device.abortMove(pulse), 3);
    EXPECT_EQ(pulse, Pulse::Unanswered);

    // Cut short just before the pulse: the state was read, the pulse never left.
    int exchanges = 0;
    // The callback says no twice, letting both limit readings through, and yes from the third call
    // on. With the interlocks off, the third exchange is the pulse.
    device.setInterruption([&] { return ++exchanges > 2; });
    controller->clearCommands();
    // The result is 3, the same as for a pulse without a reply, so the caller needs the Pulse
    // value to tell the two apart.
    EXPECT_EQ(device.openRoof(pulse), 3);
    EXPECT_EQ(pulse, Pulse::NotSent);
    EXPECT_EQ(device.getRoofMotion(), RoofMotion::None);
    EXPECT_EQ(device.abortMove(pulse), 0);
    EXPECT_EQ(controller->count(kPulse), 0u);
}

TEST_F(Roof, AbortPulsesOnlyForARecordedMovementOnALiveLink) {
    link();
    EXPECT_EQ(device.abortMove(), 0);
    EXPECT_TRUE(controller->commands().empty());

    startOpening();
    device.Disconnect();
    // Without a link the abort fails and keeps the record, so it can be tried again after
    // reconnecting.
    EXPECT_EQ(device.abortMove(), 1);
    EXPECT_EQ(device.getRoofMotion(), RoofMotion::Opening);

    // The record outlives the link.
    link();
    EXPECT_EQ(device.abortMove(), 0);
    EXPECT_THAT(controller->commands(), ElementsAre(kPulse));
    EXPECT_EQ(device.getRoofMotion(), RoofMotion::None);
}

TEST_F(Roof, PollsClearTheRecordAtEitherLimit) {
    link();
    bool complete = true;
    startOpening();
    roofReads("0", "0");
    EXPECT_EQ(device.isOpenComplete(complete), 0);
    EXPECT_FALSE(complete);
    EXPECT_EQ(device.getRoofState(), RoofState::Moving);
    EXPECT_EQ(device.getRoofMotion(), RoofMotion::Opening);

    roofReads("1", "0");
    EXPECT_EQ(device.isCloseComplete(complete), 0);
    EXPECT_FALSE(complete);
    EXPECT_EQ(device.isOpenComplete(complete), 0);
    EXPECT_TRUE(complete);
    EXPECT_EQ(device.getRoofMotion(), RoofMotion::None);

    // A closing on record is cleared by an open poll that finds the roof open.
    roofReads("0", "1");
    ASSERT_EQ(device.closeRoof(), 0);
    roofReads("1", "0");
    EXPECT_EQ(device.isOpenComplete(complete), 0);
    EXPECT_TRUE(complete);
    EXPECT_EQ(device.getRoofMotion(), RoofMotion::None);

    // Nothing is on record now: completion follows the limits alone, not an earlier closeRoof().
    roofReads("0", "1");
    EXPECT_EQ(device.isCloseComplete(complete), 0);
    EXPECT_TRUE(complete);

    // The flag is set to true first because a failed poll must write false, both on silence and
    // without a link.
    complete = true;
    controller->always(kClosed, silent());
    EXPECT_EQ(device.isCloseComplete(complete), 3);
    EXPECT_FALSE(complete);

    device.Disconnect();
    complete = true;
    EXPECT_EQ(device.isOpenComplete(complete), 1);
    EXPECT_FALSE(complete);
}

TEST_F(Roof, EmulatedPositioningFollowsTheLastReading) {
    link();
    // An open roof counts as elevation 90 and a closed one as 0; both limits at 1 give an unknown
    // state and also 0.
    const std::pair<std::pair<const char*, const char*>, double> elevations[] = {
        {{"1", "0"}, 90.0}, {{"0", "1"}, 0.0}, {{"1", "1"}, 0.0}};
    for (const auto& [limits, elevation] : elevations) {
        roofReads(limits.first, limits.second);
        ASSERT_EQ(device.getState(), 0);
        controller->clearCommands();
        EXPECT_EQ(device.gotoAzimuth(270.0), 0);
        EXPECT_EQ(device.getCurrentAz(), 270.0);
        EXPECT_EQ(device.getCurrentEl(), elevation);
        EXPECT_TRUE(controller->commands().empty());
    }
    // The last row left both limits at 1, so this opening starts from an unknown state, not a
    // closed roof. It is accepted because the state reading only has to succeed.
    startOpening();
    roofReads("0", "0");
    ASSERT_EQ(device.getState(), 0);
    ASSERT_EQ(device.getRoofState(), RoofState::Moving);
    device.gotoAzimuth(10.0);
    EXPECT_EQ(device.getCurrentEl(), 0.0);

    // syncDome stores the given elevation as it is. The poll that follows finds the roof open, yet
    // 45 stays and does not become 90: the elevation follows the state when gotoAzimuth is called.
    EXPECT_EQ(device.syncDome(10.0, 45.0), 0);
    roofReads("1", "0");
    device.isOpenComplete(*std::make_unique<bool>());
    EXPECT_EQ(device.getCurrentAz(), 10.0);
    EXPECT_EQ(device.getCurrentEl(), 45.0);
}

TEST_F(Roof, ParkHomeAndTheirPollsWithAndWithoutALink) {
    for (const bool linked : {true, false}) {
        if (linked) {
            link();
        } else {
            device.Disconnect();
        }
        // Without a link findHome and the three polls in the loop below return 1, while parking,
        // unparking, goto and sync still return 0.
        const int expected = linked ? 0 : 1;
        EXPECT_EQ(device.parkDome(), 0);
        EXPECT_EQ(device.unparkDome(), 0);
        EXPECT_EQ(device.findHome(), expected);
        EXPECT_EQ(device.gotoAzimuth(1.0), 0);
        EXPECT_EQ(device.syncDome(2.0, 3.0), 0);
        using Poll = int (talvora::CTalvora::*)(bool&);
        for (Poll poll : {&talvora::CTalvora::isGoToComplete, &talvora::CTalvora::isParkComplete,
                          &talvora::CTalvora::isUnparkComplete}) {
            bool complete = false;
            EXPECT_EQ((device.*poll)(complete), expected);
            EXPECT_EQ(complete, linked);
        }
        bool complete = false;
        // This poll is the exception: it reports completion with or without a link, even though
        // findHome() itself fails without one.
        EXPECT_EQ(device.isFindHomeComplete(complete), 0);
        EXPECT_TRUE(complete);
    }
    EXPECT_TRUE(controller->commands().empty());
}
