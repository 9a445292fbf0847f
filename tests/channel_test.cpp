// The command channel against a fake controller on loopback: framing of replies, the
// firmware-version link check, opening and closing the link, and the time-out rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "controllerfixture.h"
#include "testutil.h"
#include "udpendpoint.h"
#include "udpsocket.h"
#include "wire.h"

using namespace talvora::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

const std::string kProbe = "!probe#";

struct FramingCase {
    const char* name;
    Reply reply;
    int result;
    std::string text;
};

Datagram part(std::string bytes) {
    return Datagram{std::move(bytes)};
}
Datagram stranger(std::string bytes) {
    return Datagram{std::move(bytes), 0ms, true};
}

}  // namespace

using Channel = ControllerTest;

TEST_F(Channel, RepliesAreFramedByATerminatorThatEndsADatagram) {
    const std::string full(4094, 'r');
    const FramingCase cases[] = {
        {"one datagram", text("v:1#"), 0, "v:1"},
        {"two datagrams joined", {part("ab"), part("cd#")}, 0, "abcd"},
        {"inner terminator is text", {part("a#b"), part("c#")}, 0, "a#bc"},
        {"empty datagram adds nothing", {part(""), part("x#")}, 0, "x"},
        {"stranger adds nothing", {stranger("y#"), part("x#")}, 0, "x"},
        {"NUL ends the text", {part(std::string("ab\0cd#", 6))}, 0, "ab"},
        {"terminator alone", text("#"), 206, ""},
        {"nothing at all", silent(), 3, ""},
        {"half a reply", {part("abc")}, 3, ""},
        {"the largest reply", {part(full + "#")}, 0, full},
        // 4095 bytes without a terminator fill the buffer: nothing can end the reply now.
        {"full buffer", {part(std::string(4095, 'f')), part("#")}, 3, ""},
        {"oversized datagram", {part(std::string(5000, 'o') + "#")}, 3, ""},
        {"cut exactly at its terminator",
         {part(std::string(4094, 'c') + "#tail")},
         0,
         std::string(4094, 'c')},
    };
    link();
    for (const FramingCase& c : cases) {
        controller->always(kProbe, c.reply);
        const std::size_t sent = controller->sent();
        std::string reply = "stale";
        EXPECT_EQ(device.domeCommand(kProbe, reply), c.result) << c.name;
        EXPECT_EQ(reply, c.text) << c.name;
        // What the controller still sends for this case must not meet the next one.
        ASSERT_TRUE(controller->waitForSent(sent + c.reply.size(), 2s)) << c.name;
    }
}

TEST_F(Channel, CommandsGoOutExactlyAsGiven) {
    link();
    std::string reply;
    device.domeCommand("!relio sndgrd 0 0#", reply);
    device.domeCommand(kProbe, reply);
    EXPECT_THAT(controller->commands(), ElementsAre("!relio sndgrd 0 0#", kProbe));
}

TEST_F(Channel, WithoutASocketNothingIsSent) {
    std::string reply = "untouched";
    EXPECT_EQ(device.domeCommand(kProbe, reply), 4);
    EXPECT_EQ(reply, "untouched");
    ASSERT_EQ(device.Connect(controller->address()), 0);
    device.Disconnect();
    EXPECT_EQ(device.domeCommand(kProbe, reply), 4);
    EXPECT_THAT(controller->commands(), ElementsAre("!seletek version#"));
}

TEST_F(Channel, VersionReplies) {
    struct Case {
        const char* reply;
        int result;
        const char* version;  // what the out-text holds afterwards; it starts as "old"
        int connect;
    };
    const Case cases[] = {
        {"v:2.3#", 0, "2.3", 0},
        {"v:2.3:x#", 0, "2.3", 0},
        {"v#", 206, "", 203},
        {"v:#", 206, "", 203},
        {"v::#", 0, "", 0},
        {"v:error 5#", 206, "old", 203},
        {"v:terror#", 206, "old", 203},
        {"v:ERROR#", 0, "ERROR", 0},
        {"#", 206, "old", 203},
    };
    for (const Case& c : cases) {
        controller->always("!seletek version#", text(c.reply));
        EXPECT_EQ(device.Connect(controller->address()), c.connect) << c.reply;
        EXPECT_EQ(device.isConnected(), c.connect == 0) << c.reply;

        controller->always("!seletek version#", text("v:1#"));
        ASSERT_EQ(device.Connect(controller->address()), 0);
        controller->always("!seletek version#", text(c.reply));
        std::string version = "old";
        EXPECT_EQ(device.getFirmwareVersion(version), c.result) << c.reply;
        EXPECT_EQ(version, c.version) << c.reply;
    }
}

TEST_F(Channel, ConnectKeepsTheVersionAndAFailedOneClosesTheLink) {
    const std::size_t before = openDescriptors();
    link();
    EXPECT_EQ(device.getLinkFirmwareVersion(), "2.3");
    EXPECT_EQ(openDescriptors(), before + 1);

    // A fresh Connect never keeps the earlier socket.
    link();
    link();
    EXPECT_EQ(openDescriptors(), before + 1);

    controller->always("!seletek version#", silent());
    EXPECT_EQ(device.Connect(controller->address()), 203);
    EXPECT_FALSE(device.isConnected());
    EXPECT_EQ(openDescriptors(), before);

    EXPECT_EQ(device.Connect(kUnresolvableName), 201);
    EXPECT_FALSE(device.isConnected());
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(device.getLinkFirmwareVersion(), "2.3");

    device.Disconnect();
    device.Disconnect();
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Channel, NamesResolveAsWellAsDottedAddresses) {
    in_addr address{};
    ASSERT_TRUE(talvora::resolveIpv4("localhost", address));
    EXPECT_EQ(ntohl(address.s_addr), 0x7f000001u);
    ASSERT_TRUE(talvora::resolveIpv4("127.1.2.3", address));
    EXPECT_EQ(ntohl(address.s_addr), 0x7f010203u);
    EXPECT_FALSE(talvora::resolveIpv4(kUnresolvableName, address));
    EXPECT_FALSE(talvora::resolveIpv4("", address));
}

// The host runs other plug-ins on other threads: resolving must not share storage with them.
TEST_F(Channel, ResolvingIsSafeFromManyThreadsAtOnce) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            const std::string name = "127.0." + std::to_string(t) + ".9";
            const std::uint32_t expected = 0x7f000009u | (static_cast<std::uint32_t>(t) << 8);
            for (int i = 0; i < 3000; ++i) {
                in_addr address{};
                if (!talvora::resolveIpv4(name, address) || ntohl(address.s_addr) != expected) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
}

// A reply that misses its command's time-out must not become the next command's answer.
TEST_F(Channel, ALateReplyIsNotTakenForTheNextOne) {
    link();
    controller->always("!relio sndgrd 0 0#", {Datagram{"!relio sndgrd 0 0:1#", 700ms}});
    std::string reply;
    EXPECT_EQ(device.domeCommand("!relio sndgrd 0 0#", reply), 3);
    ASSERT_TRUE(controller->waitForSent(2, 2s));  // the version reply, then the late one
    EXPECT_EQ(device.domeCommand("!relio sndgrd 0 1#", reply), 0);
    EXPECT_EQ(reply, "!relio sndgrd 0 1:1");
}

// A controller busy while its relay is closed answers the pulse when it opens, after the
// client gave up on it, and then the commands that came meanwhile: the pulse's reply must not
// be read as the open limit, nor the open limit's as the closed.
TEST_F(Channel, ALateReplyThatNamesAnotherCommandIsNotTakenForThisOne) {
    link();
    controller->always(wire::kPulse, Reply{Datagram{"!relio rlpulse 0 0:0#", 700ms}});
    controller->always(wire::kOpen, text("!relio sndgrd 0 0:1#"));
    controller->always(wire::kClosed, text("!relio sndgrd 0 1:0#"));
    EXPECT_EQ(device.openRoof(), 3);
    EXPECT_EQ(device.getState(), 0);
    EXPECT_EQ(device.getRoofState(), talvora::RoofState::Open);
    EXPECT_EQ(device.getDroppedDatagrams(), 1u);
}

// Datagrams from another machine must not keep a command, and the host's mutex, waiting.
TEST_F(Channel, AStreamFromAnotherAddressDoesNotExtendTheWait) {
    link();
    Reply flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(Datagram{"noise#", 40ms, true});
    }
    controller->always(kProbe, flood);
    Stopwatch watch;
    std::string reply;
    EXPECT_EQ(device.domeCommand(kProbe, reply), 3);
    EXPECT_LT(watch.elapsed(), 1000ms);

    // Within the window the controller's own answer still counts.
    Reply mixed{stranger("noise#"), Datagram{"x:1#", 100ms}};
    controller->always(kProbe, mixed);
    ASSERT_TRUE(controller->waitForSent(41, 3s));
    EXPECT_EQ(device.domeCommand(kProbe, reply), 0);
    EXPECT_EQ(reply, "x:1");
}

// Nothing can complete a reply once the buffer is full, so waiting for silence would only
// keep the host's mutex longer.
TEST_F(Channel, AFullBufferEndsTheReadAtOnce) {
    link();
    controller->always(kProbe, {Datagram{std::string(4095, 'f')}, Datagram{"more", 400ms}});
    const Stopwatch watch;
    std::string reply;
    EXPECT_EQ(device.domeCommand(kProbe, reply), 3);
    EXPECT_LT(watch.elapsed(), 350ms);
}

// A trickle from the controller's address restarts the quiet window with every datagram; the
// whole reply still has two seconds, so a stop from another thread gets through.
TEST_F(Channel, AReplyMustBeCompleteWithinTwoSecondsOfTheSend) {
    link();
    Reply trickle;
    for (int i = 0; i < 12; ++i) {
        trickle.push_back(Datagram{"a", 300ms});
    }
    controller->always(kProbe, trickle);
    const Stopwatch watch;
    std::string reply = "stale";
    EXPECT_EQ(device.domeCommand(kProbe, reply), 3);
    EXPECT_EQ(reply, "");
    EXPECT_GE(watch.elapsed(), 1900ms);
    EXPECT_LT(watch.elapsed(), 2400ms);
    ASSERT_TRUE(controller->waitForSent(1 + trickle.size(), 5s));
}

// Only port 10000 of the controller's address speaks for the controller: another program on
// its machine can neither answer nor hold the exchange. What was dropped is on record.
TEST_F(Channel, DatagramsFromAnotherPortOfTheControllersAddressAreDropped) {
    link();
    Reply otherPort;
    for (int i = 0; i < 30; ++i) {
        otherPort.push_back(Datagram{"x:1#", 40ms, false, true});
    }
    controller->always(kProbe, otherPort);
    const Stopwatch watch;
    std::string reply;
    EXPECT_EQ(device.domeCommand(kProbe, reply), 3);
    EXPECT_LT(watch.elapsed(), 1000ms);
    ASSERT_TRUE(controller->waitForSent(1 + otherPort.size(), 3s));
    EXPECT_GE(device.getDroppedDatagrams(), 10u);
    const sockaddr_in& last = device.getLastDroppedSender();
    EXPECT_EQ(talvora::tools::describe(last).rfind(controller->address() + ":", 0), 0u);
    EXPECT_NE(ntohs(last.sin_port), 10000);

    // The controller's own answer after them still counts.
    controller->always(kProbe, {Datagram{"p#", 0ms, false, true}, Datagram{"x:2#", 50ms}});
    EXPECT_EQ(device.domeCommand(kProbe, reply), 0);
    EXPECT_EQ(reply, "x:2");
}

// A socket gets its time-outs before anyone can use it: a receive on a fresh one, with no
// time-outs set by its user, still ends.
TEST(UdpSocket, AFreshSocketNeverWaitsWithoutABound) {
    auto socket = std::make_shared<talvora::UdpSocket>();
    ASSERT_TRUE(socket->open(200ms));
    auto done = std::make_shared<std::promise<ssize_t>>();
    auto result = done->get_future();
    std::thread([socket, done] {
        char byte;
        sockaddr_in from{};
        done->set_value(socket->receiveFrom(&byte, 1, from));
    }).detach();
    // Were it to wait for ever, the thread is left behind and the test fails here.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), -1);
}

TEST_F(Channel, AReplyTricklingInFromTheControllerIsWaitedFor) {
    link();
    controller->always(kProbe, {Datagram{"a", 0ms}, Datagram{"b", 300ms}, Datagram{"c", 300ms},
                                Datagram{"#", 300ms}});
    std::string reply;
    EXPECT_EQ(device.domeCommand(kProbe, reply), 0);
    EXPECT_EQ(reply, "abc");
}

// A stop that waits gives up a reading's wait for its late reply: the reading is taken again
// for the stop. A pulse's reply is always waited for, since it tells what became of the pulse;
// and a reading that nothing interrupts takes its late reply.
TEST_F(Channel, AWaitingStopGivesUpAReadingsWaitButNeverAPulses) {
    link();
    std::atomic<bool> stopWaits{false};
    device.setInterruption([&] { return stopWaits.load(); });
    const Reply late = Reply{Datagram{"!relio sndgrd 0 0:1#", 300ms}};
    controller->always("!relio sndgrd 0 0#", late);
    controller->always("!relio rlpulse 0 0 1000#",
                       Reply{Datagram{"!relio rlpulse 0 0 1000:0#", 300ms}});
    std::thread stop([&] {
        controller->waitForCommands(1, 2s);
        stopWaits = true;
    });
    std::string reply;
    bool sent = false;
    // The link's own reply is counted a moment after the client has it.
    ASSERT_TRUE(controller->waitForSent(1, 2s));
    const std::size_t before = controller->sent();
    EXPECT_EQ(device.exchange("!relio sndgrd 0 0#", reply, sent), 3);
    EXPECT_TRUE(sent);
    stop.join();
    ASSERT_TRUE(controller->waitForSent(before + 1, 2s));  // the reply given up comes later

    // The same stop waiting, for the pulse that it is.
    talvora::Pulse pulse = talvora::Pulse::NotSent;
    EXPECT_EQ(device.pulseRelayOnce(pulse), 0);
    EXPECT_EQ(pulse, talvora::Pulse::Answered);
    // The limit read for the stop, with nothing that gives it up.
    bool on = false;
    EXPECT_EQ(device.readLimitNow(true, on), 0);
    EXPECT_TRUE(on);
}
