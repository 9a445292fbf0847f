// The rules that make a reply out of datagrams, fed by hand on a clock of the test's own:
// which senders count, the terminator, the buffer's limit, the quiet window and the deadline
// of the whole reply.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "replyassembler.h"

using talvora::ReplyAssembler;
using Step = ReplyAssembler::Step;
using namespace std::chrono_literals;

namespace {

sockaddr_in endpoint(const char* address, unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

const sockaddr_in kController = endpoint("127.0.0.5", 10000);
const sockaddr_in kOtherPort = endpoint("127.0.0.5", 4321);
const sockaddr_in kStranger = endpoint("127.0.0.6", 10000);
const ReplyAssembler::TimePoint kSent{};

struct Arrival {
    std::chrono::milliseconds at;
    sockaddr_in from;
    std::string bytes;
};

// Feeds the datagrams as a socket would deliver them, after `command`, and returns the last
// step.
Step feed(ReplyAssembler& assembler, const std::vector<Arrival>& arrivals,
          std::string_view command = {}) {
    assembler.begin(kController, kSent, '#', command);
    Step step = Step::GoOn;
    for (const Arrival& a : arrivals) {
        const std::size_t kept = std::min(a.bytes.size(), assembler.roomSize());
        std::memcpy(assembler.room(), a.bytes.data(), kept);
        step = assembler.received(a.from, kept, kSent + a.at);
        if (step != Step::GoOn) {
            break;
        }
    }
    return step;
}

}  // namespace

TEST(ReplyAssembler, FramesRepliesFromTheControllerOnly) {
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        Step step;
        std::string text;
    };
    const std::string full(4094, 'r');
    const Case cases[] = {
        {"one datagram", {{1ms, kController, "v:1#"}}, Step::Done, "v:1"},
        {"two joined", {{1ms, kController, "ab"}, {2ms, kController, "cd#"}}, Step::Done, "abcd"},
        {"inner terminator",
         {{1ms, kController, "a#b"}, {2ms, kController, "c#"}},
         Step::Done,
         "a#bc"},
        {"terminator alone", {{1ms, kController, "#"}}, Step::Done, ""},
        {"NUL ends the text", {{1ms, kController, std::string("ab\0c#", 5)}}, Step::Done, "ab"},
        {"empty datagram", {{1ms, kController, ""}, {2ms, kController, "x#"}}, Step::Done, "x"},
        {"stranger", {{1ms, kStranger, "s#"}, {2ms, kController, "x#"}}, Step::Done, "x"},
        {"another port of the controller's address",
         {{1ms, kOtherPort, "p#"}, {2ms, kController, "x#"}},
         Step::Done,
         "x"},
        {"half a reply", {{1ms, kController, "abc"}}, Step::GoOn, ""},
        {"the largest reply", {{1ms, kController, full + "#"}}, Step::Done, full},
        {"cut at its terminator", {{1ms, kController, full + "#tail"}}, Step::Done, full},
        // Nothing can end a reply once the buffer is full: no need to wait for the window.
        {"full buffer", {{1ms, kController, std::string(4095, 'f')}}, Step::Failed, ""},
        {"oversized", {{1ms, kController, std::string(5000, 'o') + "#"}}, Step::Failed, ""},
    };
    ReplyAssembler assembler;
    for (const Case& c : cases) {
        EXPECT_EQ(feed(assembler, c.arrivals), c.step) << c.name;
        if (c.step == Step::Done) {
            EXPECT_EQ(assembler.text(), c.text) << c.name;
        }
    }
}

TEST(ReplyAssembler, TheWindowRestartsOnlyForTheControllerAndNeverPassesTheDeadline) {
    ReplyAssembler assembler;
    assembler.begin(kController, kSent, '#');
    EXPECT_EQ(assembler.waitLimit(kSent), 500ms);

    // Others neither count nor extend the wait.
    EXPECT_EQ(assembler.received(kStranger, 2, kSent + 300ms), Step::GoOn);
    EXPECT_EQ(assembler.received(kOtherPort, 2, kSent + 400ms), Step::GoOn);
    EXPECT_EQ(assembler.waitLimit(kSent + 400ms), 100ms);
    EXPECT_EQ(assembler.received(kStranger, 2, kSent + 500ms), Step::Failed);

    // Even an empty datagram from the controller restarts the window...
    assembler.begin(kController, kSent, '#');
    EXPECT_EQ(assembler.received(kController, 0, kSent + 400ms), Step::GoOn);
    EXPECT_EQ(assembler.waitLimit(kSent + 400ms), 500ms);

    // ...but a reply that trickles in a byte at a time ends two seconds after the send.
    assembler.begin(kController, kSent, '#');
    for (auto at = 400ms; at < 2000ms; at += 400ms) {
        assembler.room()[0] = 'a';
        ASSERT_EQ(assembler.received(kController, 1, kSent + at), Step::GoOn) << at.count();
    }
    EXPECT_EQ(assembler.waitLimit(kSent + 1600ms), 400ms);
    assembler.room()[0] = 'a';
    EXPECT_EQ(assembler.received(kController, 1, kSent + 2000ms), Step::Failed);
}

TEST(ReplyAssembler, CountsWhatItDropsAndForgetsEarlierReplies) {
    ReplyAssembler assembler;
    EXPECT_EQ(feed(assembler, {{1ms, kController, "abc"}}), Step::GoOn);
    // A fresh reply starts empty, whatever the last one left behind.
    EXPECT_EQ(
        feed(assembler, {{1ms, kStranger, "zz"}, {2ms, kOtherPort, "yy"}, {3ms, kController, "#"}}),
        Step::Done);
    EXPECT_EQ(assembler.text(), "");
    EXPECT_EQ(assembler.droppedDatagrams(), 2u);
    EXPECT_EQ(ntohs(assembler.lastDroppedSender().sin_port), 4321);
    EXPECT_EQ(assembler.receiveFailed(), Step::Failed);
}

// A controller busy while its relay is closed answers the commands that came meanwhile when it
// is free, in order: a reply that names another command is not the reply to this one.
TEST(ReplyAssembler, AReplyThatNamesAnotherCommandIsDropped) {
    struct Case {
        const char* name;
        const char* command;
        std::vector<Arrival> arrivals;
        Step step;
        std::string text;
        std::size_t dropped;
    };
    const Case cases[] = {
        {"its own",
         "!relio sndgrd 0 0#",
         {{1ms, kController, "!relio sndgrd 0 0:1#"}},
         Step::Done,
         "!relio sndgrd 0 0:1",
         0},
        {"named without its arguments",
         "!relio rlpulse 0 0 1000#",
         {{1ms, kController, "!relio rlpulse 0 0:0#"}},
         Step::Done,
         "!relio rlpulse 0 0:0",
         0},
        {"the pulse's late reply, then its own",
         "!relio sndgrd 0 0#",
         {{1ms, kController, "!relio rlpulse 0 0:0#"}, {2ms, kController, "!relio sndgrd 0 0:1#"}},
         Step::Done,
         "!relio sndgrd 0 0:1",
         1},
        {"another input's",
         "!relio sndgrd 0 1#",
         {{1ms, kController, "!relio sndgrd 0 0:1#"}},
         Step::GoOn,
         "",
         1},
        {"another command's, in two datagrams",
         "!relio sndgrd 0 1#",
         {{1ms, kController, "!seletek ver"},
          {2ms, kController, "sion:2.1#"},
          {3ms, kController, "!relio sndgrd 0 1:0#"}},
         Step::Done,
         "!relio sndgrd 0 1:0",
         1},
        {"one without a name counts",
         "!relio sndgrd 0 1#",
         {{1ms, kController, "x:1#"}},
         Step::Done,
         "x:1",
         0},
        {"no command given pairs nothing",
         "",
         {{1ms, kController, "!other:1#"}},
         Step::Done,
         "!other:1",
         0},
    };
    for (const Case& c : cases) {
        ReplyAssembler assembler;
        EXPECT_EQ(feed(assembler, c.arrivals, c.command), c.step) << c.name;
        EXPECT_EQ(assembler.droppedDatagrams(), c.dropped) << c.name;
        if (c.step == Step::Done) {
            EXPECT_EQ(assembler.text(), c.text) << c.name;
        }
    }

    // A late reply does not extend the wait, even one that came in pieces.
    ReplyAssembler assembler;
    assembler.begin(kController, kSent, '#', "!relio sndgrd 0 0#");
    std::memcpy(assembler.room(), "!relio rl", 9);
    EXPECT_EQ(assembler.received(kController, 9, kSent + 300ms), Step::GoOn);
    std::memcpy(assembler.room(), "pulse 0 0:0#", 12);
    EXPECT_EQ(assembler.received(kController, 12, kSent + 400ms), Step::GoOn);
    EXPECT_EQ(assembler.waitLimit(kSent + 400ms), 100ms);
}
