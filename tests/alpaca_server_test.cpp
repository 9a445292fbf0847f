// talvora-alpaca as ASCOM clients meet it: the program started with its own settings file,
// the controller simulator (or the fake controller) on the test's loopback block, real HTTP
// requests and a real discovery datagram.

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "alpacafixture.h"
#include "fakecontroller.h"
#include "httpclient.h"
#include "lockfiles.h"
#include "loopbackblock.h"
#include "movementlock.h"
#include "simulator.h"
#include "tcpconnect.h"
#include "testutil.h"
#include "udpendpoint.h"
#include "wire.h"

using namespace talvora::sim;
using namespace std::chrono_literals;
using nlohmann::json;
using talvora::testing::FakeController;
using talvora::testing::http;
using talvora::testing::HttpAnswer;
using talvora::testing::nextLoopbackAddress;
using ::testing::HasSubstr;

namespace {

const std::string kDome = "/api/v1/dome/0/";

class AlpacaServer : public talvora::testing::AlpacaRoof {
protected:
    json get(const std::string& member) {
        const HttpAnswer a = http(listen, 11111, "GET", kDome + member);
        EXPECT_EQ(a.status, 200) << member << ": " << a.body;
        return a.status == 200 ? json::parse(a.body) : json{};
    }
    json put(const std::string& member, const std::string& form = "") {
        const HttpAnswer a = http(listen, 11111, "PUT", kDome + member, form);
        EXPECT_EQ(a.status, 200) << member << ": " << a.body;
        return a.status == 200 ? json::parse(a.body) : json{};
    }
    int shutter() { return get("shutterstatus").value("Value", -1); }
    bool waitForShutter(int status, std::chrono::milliseconds bound = 10s) {
        return talvora::testing::eventually([&] { return shutter() == status; }, bound);
    }
    // A slow roof, connected and opening, well off its closed limit.
    void openPartWay() {
        startSimulator(30s);
        writeSettings();
        startServer();
        connect();
        EXPECT_EQ(put("openshutter")["ErrorNumber"], 0);
        EXPECT_TRUE(travelled(0.03));
    }
    void connect() {
        const json j = put("connected", "Connected=true");
        ASSERT_EQ(j["ErrorNumber"], 0) << j.dump() << log();
        ASSERT_EQ(get("connected")["Value"], true);
    }
};

}  // namespace

TEST_F(AlpacaServer, OpensAndClosesTheRoofAsAShutter) {
    startSimulator(1500ms);
    writeSettings();
    startServer();
    EXPECT_EQ(get("shutterstatus")["ErrorNumber"], 0x407);  // not connected yet
    connect();
    EXPECT_EQ(shutter(), 1);

    // Returns at once, already Opening and Slewing.
    EXPECT_EQ(put("openshutter")["ErrorNumber"], 0);
    EXPECT_EQ(shutter(), 2);
    EXPECT_EQ(get("slewing")["Value"], true);
    ASSERT_TRUE(waitForShutter(0)) << log();
    EXPECT_EQ(get("slewing")["Value"], false);
    EXPECT_EQ(pulses(), 1u);

    // Already there: success, nothing sent.
    EXPECT_EQ(put("openshutter")["ErrorNumber"], 0);
    ASSERT_TRUE(heardMore(4));
    EXPECT_EQ(pulses(), 1u);
    EXPECT_EQ(shutter(), 0);

    EXPECT_EQ(put("closeshutter")["ErrorNumber"], 0);
    ASSERT_TRUE(waitForShutter(1));
    EXPECT_EQ(pulses(), 2u);
    EXPECT_EQ(stopServer(), 0);
}

TEST_F(AlpacaServer, AbortStopsAMovingRoofAndSendsNothingToAStandingOne) {
    startSimulator(30s);
    writeSettings();
    startServer();
    connect();
    EXPECT_EQ(put("abortslew")["ErrorNumber"], 0);
    ASSERT_TRUE(heardMore(4));
    EXPECT_EQ(pulses(), 0u);

    put("openshutter");
    ASSERT_TRUE(travelled(0.05));  // off its limit
    EXPECT_EQ(put("abortslew")["ErrorNumber"], 0);
    ASSERT_TRUE(waitForShutter(4)) << "part-way, standing: " << log();
    EXPECT_EQ(pulses(), 2u);
    EXPECT_EQ(simulator->status().travel, Travel::Stopped);
    EXPECT_EQ(get("slewing")["Value"], false);
}

// The safe-to-move interlock turns to refuse a moment before the closing roof arrives, every
// reply of the controller 400 ms late: the roof is let arrive, and no stop pulse meets it at
// its limit and starts it again.
TEST_F(AlpacaServer, AnInterlockNearArrivalOnASlowControllerStartsNothing) {
    startSimulator(6s);
    Faults late;
    late.late = 400ms;
    simulator->setFaults(late);
    writeSettings("checkSafeInput3=1\n");
    startServer();
    connect();
    EXPECT_EQ(put("openshutter")["ErrorNumber"], 0);
    ASSERT_TRUE(waitForShutter(0, 20s));  // the whole travel, learned
    EXPECT_EQ(put("closeshutter")["ErrorNumber"], 0);
    EXPECT_TRUE(talvora::testing::interlockNearArrivalStartsNothing(*simulator, 1.0 / 6, 20s));
    EXPECT_EQ(simulator->status().position, 0.0);
    EXPECT_EQ(pulses(), 2u);
    EXPECT_THAT(log(), HasSubstr("it is let arrive"));
}

TEST_F(AlpacaServer, TheOtherWayWhileMovingAndARefusingInterlockSendNothing) {
    startSimulator(30s);
    simulator->setInput(2, 1);
    writeSettings("checkSafeInput3=1\n");
    startServer();
    connect();
    json j = put("openshutter");
    EXPECT_EQ(j["ErrorNumber"], 0x40B);
    EXPECT_THAT(j["ErrorMessage"].get<std::string>(),
                HasSubstr("the safe-to-move interlock (input 2) refuses"));
    EXPECT_EQ(pulses(), 0u);

    simulator->setInput(2, 0);
    ASSERT_TRUE(
        talvora::testing::eventually([&] { return put("openshutter")["ErrorNumber"] == 0; }, 5s));
    j = put("closeshutter");
    EXPECT_EQ(j["ErrorNumber"], 0x40B);
    EXPECT_THAT(j["ErrorMessage"].get<std::string>(), HasSubstr("stop it first"));
    ASSERT_TRUE(heardMore(4));
    EXPECT_EQ(pulses(), 1u);
    EXPECT_EQ(simulator->status().travel, Travel::Opening);
}

// Every answer is the worker's decision on a fresh reading, never a guess from the last
// snapshot: an interlock that has just turned either way, two clients at once, another
// program's movement.
TEST_F(AlpacaServer, AnswersAreTheWorkersDecisionOnAFreshReading) {
    startSimulator(30s, 0.5);
    writeSettings("checkSafeInput3=1\n");
    startServer();
    connect();
    ASSERT_TRUE(heardMore(4));  // the snapshot has read the interlock allow
    simulator->setInput(2, 1);
    json j = put("openshutter");
    EXPECT_EQ(j["ErrorNumber"], 0x40B) << j.dump();
    EXPECT_EQ(pulses(), 0u);
    ASSERT_TRUE(heardMore(4));  // ... and now refuse
    simulator->setInput(2, 0);
    j = put("openshutter");
    EXPECT_EQ(j["ErrorNumber"], 0) << j.dump();
    EXPECT_EQ(pulsesOnceAt(1), 1u);
    EXPECT_EQ(get("slewing")["Value"], true);
    EXPECT_EQ(put("abortslew")["ErrorNumber"], 0);
    ASSERT_TRUE(waitForShutter(4));
    ASSERT_EQ(pulses(), 2u);

    // From part-way, both ways at once: one is taken, the other refused.
    json answers[2];
    std::thread open([&] { answers[0] = put("openshutter"); });
    std::thread close([&] { answers[1] = put("closeshutter"); });
    open.join();
    close.join();
    EXPECT_EQ((answers[0]["ErrorNumber"] == 0) + (answers[1]["ErrorNumber"] == 0), 1)
        << answers[0].dump() << answers[1].dump();
    EXPECT_EQ(pulsesOnceAt(3), 3u);
    EXPECT_EQ(put("abortslew")["ErrorNumber"], 0);
    ASSERT_TRUE(waitForShutter(4));

    // Another program moves the roof: refused, naming it.
    pid_t host = talvora::testing::startProgram(
        {TALVORA_HOST_PATH, "--address", address, "--timeout", "20", "close"},
        folder.path() + "/host.txt", {"HOME=" + folder.path()});
    ASSERT_TRUE(talvora::testing::eventually([&] { return pulses() >= 5; }, 4s));
    ASSERT_EQ(pulses(), 5u);
    j = put("openshutter");
    EXPECT_EQ(j["ErrorNumber"], 0x40B) << j.dump();
    EXPECT_THAT(j["ErrorMessage"].get<std::string>(), HasSubstr("talvora-host (process"));
    EXPECT_EQ(pulses(), 5u);
    EXPECT_EQ(put("abortslew")["ErrorNumber"], 0);  // stops the other program's movement
    talvora::testing::stopProgram(host);
}

// Giving up the link during a movement ends our part in it, not the roof's travel (ConformU's
// Connected=false, Connected=true, CloseShutter). After the next link the roof, found part-way,
// may still be moving: an abort cannot know and says so, a movement is refused with why, no
// pulse stops or starts it, and ShutterStatus says Error, never Closing, while it travels on.
TEST_F(AlpacaServer, AnUnlinkDuringAMovementWedgesNothing) {
    openPartWay();
    EXPECT_EQ(put("connected", "Connected=false")["ErrorNumber"], 0);
    EXPECT_EQ(get("connected")["Value"], false);
    connect();
    EXPECT_EQ(get("slewing")["Value"], false);
    EXPECT_EQ(shutter(), 4);
    json j = put("abortslew");
    EXPECT_EQ(j["ErrorNumber"], 0x40B) << j.dump();
    EXPECT_THAT(j["ErrorMessage"].get<std::string>(), HasSubstr("it may be moving"));
    for (const char* member : {"closeshutter", "openshutter"}) {
        j = put(member);
        EXPECT_EQ(j["ErrorNumber"], 0x40B) << j.dump();
        EXPECT_THAT(j["ErrorMessage"].get<std::string>(),
                    HasSubstr("may still be moving (it was moving when the last link ended)"));
    }
    ASSERT_TRUE(heardMore(4));
    EXPECT_EQ(pulses(), 1u);
    EXPECT_EQ(shutter(), 4);
    EXPECT_EQ(get("slewing")["Value"], false);
    EXPECT_EQ(simulator->status().travel, Travel::Opening);
}

// A local program that squats the roof's lock name and answers nothing holds up no request: the
// status answers, a movement is refused at once and names it.
TEST_F(AlpacaServer, ASquattedLockHoldsUpNoRequest) {
    startSimulator(30s);
    writeSettings();
    startServer();
    connect();
    const auto squatter = talvora::testing::lockSocket(address, 0);
    const auto queued = talvora::testing::silentLockClients(address, 64);
    EXPECT_EQ(http(listen, 11111, "GET", "/status.json", "", 3s).status, 200);
    const json j = put("openshutter");
    EXPECT_EQ(j["ErrorNumber"], 0x40B) << j.dump();
    EXPECT_THAT(j["ErrorMessage"].get<std::string>(), HasSubstr("answers nothing"));
    EXPECT_EQ(pulses(), 0u);
}

// Served under its own names only: an address, localhost, this machine's names, a name the
// user allows. Any other Host (a rebound name of another site) gets nothing but the sentence,
// and a page of another site moves nothing. Every HTML answer forbids framing.
TEST_F(AlpacaServer, ServedUnderItsOwnNamesOnlyAndNeverFramed) {
    startSimulator(30s);
    writeSettings("[talvora-alpaca]\nAllowHost=roof.example, dome.example\n");
    startServer();
    connect();
    const auto as = [&](const std::string& host, const std::string& method, const std::string& path,
                        const std::string& more = "") {
        return http(listen, 11111, method, path, "", 5s, "application/x-www-form-urlencoded",
                    "Host: " + host + "\r\n" + more);
    };
    const std::vector<std::string> ours = {
        listen + ":11111",
        "localhost:11111",
        "roof.example:11111",
        "DOME.example",
        talvora::testing::hostName() + ":11111",
        talvora::testing::hostName().substr(0, talvora::testing::hostName().find('.')) + ".local"};
    for (const std::string& host : ours) {
        EXPECT_EQ(as(host, "GET", "/status.json").status, 200) << host;
    }
    for (const char* path :
         {"/", "/status.json", "/setup/v1/dome/0/setup", "/api/v1/dome/0/shutterstatus"}) {
        const HttpAnswer a = as("evil.example:11111", "GET", path);
        EXPECT_EQ(a.status, 421) << path;
        EXPECT_THAT(a.body, HasSubstr("--allow-host")) << path;
        EXPECT_EQ(a.body.find(R"(name="talvora-token")"), std::string::npos) << path;
    }
    // A request with an Origin acts only when the Origin is the Host it was sent to (or an
    // allowed name): an address of another machine, or another port, is another site.
    struct Origin {
        std::string origin;
        int status;
    };
    const std::vector<Origin> origins = {{"http://evil.example:11111", 403},
                                         {"http://203.0.113.9", 403},
                                         {"http://" + listen + ":8080", 403},
                                         {"http://" + listen + ":11111.evil", 403},
                                         {"null", 403},
                                         {"http://roof.example:11111", 200},
                                         {"http://" + listen + ":11111", 200}};
    for (const Origin& o : origins) {
        const HttpAnswer moved =
            as(listen + ":11111", "PUT", kDome + "abortslew", "Origin: " + o.origin + "\r\n");
        EXPECT_EQ(moved.status, o.status) << o.origin << ": " << moved.body;
    }
    const HttpAnswer moved =
        as(listen + ":11111", "PUT", kDome + "openshutter", "Origin: http://203.0.113.9\r\n");
    EXPECT_EQ(moved.status, 403);
    EXPECT_EQ(pulses(), 0u);
    // A Host that hides another name behind an address or a space, or a second Host header.
    for (const std::string& bad : {std::string("Host: [::1]evil.example\r\n"),
                                   "Host: " + listen + ":11111\r\nHost: evil.example\r\n",
                                   "Host: " + listen + ":11111 evil\r\n"}) {
        const HttpAnswer a = http(listen, 11111, "GET", "/status.json", "", 5s,
                                  "application/x-www-form-urlencoded", bad);
        EXPECT_EQ(a.status, 400) << bad << ": " << a.body;
    }

    const HttpAnswer page = http(listen, 11111, "GET", "/");
    EXPECT_EQ(page.headers.at("x-frame-options"), "DENY");
    EXPECT_THAT(page.headers.at("content-security-policy"), HasSubstr("frame-ancestors 'none'"));
    EXPECT_EQ(http(listen, 11111, "GET", "/setup").headers.count("x-frame-options"), 1u);
}

// An action without arguments is a call of that action; a Connect that fails says why, on the
// page and in the server's log, and the worker's words do not pile up unread.
TEST_F(AlpacaServer, AnActionWithoutArgumentsAndAFailedConnectAreAnswered) {
    startSimulator(30s);
    Faults silent;
    silent.silent = true;
    simulator->setFaults(silent);
    writeSettings();
    startServer();
    EXPECT_EQ(put("action", "Action=Reboot&Parameters=")["ErrorNumber"], 0x40C);
    EXPECT_EQ(put("connect")["ErrorNumber"], 0);
    ASSERT_TRUE(
        talvora::testing::eventually([&] { return get("connecting")["Value"] == false; }, 5s));
    EXPECT_EQ(get("connected")["Value"], false);
    const json status = json::parse(http(listen, 11111, "GET", "/status.json").body);
    EXPECT_THAT(status["lastError"].get<std::string>(), HasSubstr("no valid answer"));
    EXPECT_THAT(log(), HasSubstr("no valid answer from " + address));
}

namespace {

// A connection from `from` to the server that sends the start of a request head (or a whole
// head that promises a body) and then trickles one more byte at each call of trickle().
class SlowClient {
public:
    enum class Kind { Head, Body };
    SlowClient(const std::string& from, const std::string& to, Kind kind = Kind::Head) {
        fd_ = talvora::tools::connectFrom(from, to, 11111);
        if (fd_ < 0) {
            return;
        }
        const std::string start =
            kind == Kind::Head ? "GET /management/apiversions HTTP/1.1\r\nX-Slow: "
                               : "PUT /api/v1/dome/0/abortslew HTTP/1.1\r\nHost: " + to +
                                     ":11111\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                     "Content-Length: 10000\r\n\r\nClientID=";
        (void)!::send(fd_, start.data(), start.size(), MSG_NOSIGNAL);
    }
    ~SlowClient() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // One more byte; false once the server has closed the connection.
    bool trickle() {
        if (fd_ < 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
            char b;
            if (::recv(fd_, &b, 1, MSG_DONTWAIT) <= 0) {
                return false;
            }
        }
        return ::send(fd_, "x", 1, MSG_NOSIGNAL) == 1;
    }

private:
    int fd_ = -1;
};

}  // namespace

// Two addresses that hold 70 slow connections, each a byte at a time, lock nobody out: a third
// address is served. No request head may take longer than its bound as a whole, and a body
// declared larger than the server reads is refused at once.
TEST_F(AlpacaServer, SlowClientsLockNobodyOut) {
    startSimulator(30s);
    writeSettings();
    startServer();
    const std::string first = nextLoopbackAddress();
    const std::string second = nextLoopbackAddress();
    std::vector<std::unique_ptr<SlowClient>> slow;
    for (int i = 0; i < 70; ++i) {
        slow.push_back(std::make_unique<SlowClient>(i % 2 == 0 ? first : second, listen));
    }
    // A sleep: the server takes the slow clients in its own time, and nothing it does tells
    // when it has taken all 70; the request below must be answered among them.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(http(listen, 11111, "GET", "/management/apiversions", "", 3s).status, 200);

    const HttpAnswer tooLarge =
        http(listen, 11111, "PUT", kDome + "connect", "", 3s, "application/x-www-form-urlencoded",
             "Content-Length: 1000000\r\n");
    EXPECT_EQ(tooLarge.status, 413);

    // Trickling, every one is ended by its head's bound (10 s), however often it sends.
    int alive = 0;
    for (int second = 0; second < 12; ++second) {
        alive = 0;
        for (auto& c : slow) {
            alive += c->trickle() ? 1 : 0;
        }
        // A sleep: a byte a second is the slow client's pace, which the bound must end.
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(alive, 0);
}

// Twenty addresses that hold all they may, trickling heads and bodies a byte at a time and
// coming back as soon as they are cut, lock no one else out: a new address is served. A body
// is bounded with its head: no request takes longer than its bound as a whole.
TEST_F(AlpacaServer, SlowBodiesFromTwentyAddressesLockNobodyOut) {
    startSimulator(30s);
    writeSettings();
    startServer();
    std::vector<std::string> hostile;
    for (int a = 0; a < 20; ++a) {
        hostile.push_back(nextLoopbackAddress());
    }
    using Kind = SlowClient::Kind;
    // Bodies that are never renewed: each is cut by the whole request's bound.
    std::vector<std::unique_ptr<SlowClient>> bodies;
    for (int i = 0; i < 4; ++i) {
        bodies.push_back(std::make_unique<SlowClient>(hostile[i % 2], listen, Kind::Body));
    }
    std::vector<std::unique_ptr<SlowClient>> slow;
    std::vector<std::size_t> from;
    for (std::size_t a = 0; a < hostile.size(); ++a) {
        for (int i = 0; i < 16; ++i) {
            slow.push_back(std::make_unique<SlowClient>(hostile[a], listen,
                                                        i % 2 == 0 ? Kind::Head : Kind::Body));
            from.push_back(a);
        }
    }
    std::atomic<bool> done{false};
    std::thread pressure([&] {
        while (!done) {
            for (std::size_t i = 0; i < slow.size(); ++i) {
                if (!slow[i]->trickle()) {
                    slow[i] = std::make_unique<SlowClient>(hostile[from[i]], listen,
                                                           i % 2 == 0 ? Kind::Head : Kind::Body);
                }
            }
            // A sleep: the hostile clients' pace, which is what the server is held to.
            std::this_thread::sleep_for(200ms);
        }
    });
    int answered = 0;
    int alive = 0;
    for (int n = 0; n < 20; ++n) {
        answered += http(listen, 11111, "GET", "/management/apiversions", "", 2s).status == 200;
        alive = 0;
        for (auto& b : bodies) {
            alive += b->trickle() ? 1 : 0;
        }
        // A sleep: the honest client's pace among the hostile ones, over 12 s.
        std::this_thread::sleep_for(600ms);
    }
    done = true;
    pressure.join();
    EXPECT_GE(answered, 19);
    EXPECT_EQ(alive, 0) << "a body trickled for 12 s and more";
    EXPECT_EQ(pulses(), 0u);
}

// Killed during a movement and started again, the server finds the roof between its limits:
// it says it may be moving, and an abort that cannot know is no success.
TEST_F(AlpacaServer, ARestartDuringAMovementSaysTheRoofMayBeMoving) {
    openPartWay();
    ::kill(server, SIGKILL);
    stopServer();
    startServer();
    connect();
    const json status = json::parse(http(listen, 11111, "GET", "/status.json").body);
    EXPECT_EQ(status["stateText"], "Between its limits; it may be moving.");
    EXPECT_THAT(status["lastMessage"].get<std::string>(), HasSubstr("it may be moving"));
    EXPECT_EQ(put("abortslew")["ErrorNumber"], 0x40B);
    EXPECT_EQ(pulses(), 1u);
    EXPECT_EQ(simulator->status().travel, Travel::Opening);
}

// CloseShutter while the mount still parks (input 7 refuses) answers at once and waits for it:
// Slewing true and ShutterStatus Closing, as ASCOM's clients poll a close, nothing sent; the
// mount parks and the roof closes with one pulse. An AbortSlew ends such a wait, with nothing
// sent, and the shutter is Open again.
TEST_F(AlpacaServer, CloseShutterWaitsForTheMountToPark) {
    startSimulator(1500ms, 1.0);
    writeSettings("checkSafeInput8=1\n[talvora-host]\nMountParkWait=30\n");
    simulator->setInput(7, 1);
    startServer();
    connect();
    json j = put("closeshutter");
    EXPECT_EQ(j["ErrorNumber"], 0) << j.dump();
    EXPECT_EQ(get("slewing")["Value"], true);
    EXPECT_EQ(shutter(), 3);
    ASSERT_TRUE(heardMore(6));  // the mount is read, and still refuses
    EXPECT_EQ(pulses(), 0u);
    simulator->setInput(7, 0);
    EXPECT_TRUE(waitForShutter(1)) << log();
    EXPECT_EQ(pulses(), 1u);

    simulator->setInput(7, 1);
    j = put("openshutter");  // an open never waits: refused at once
    EXPECT_NE(j["ErrorNumber"], 0) << j.dump();
    startSimulator(1500ms, 1.0);
    simulator->setInput(7, 1);
    ASSERT_TRUE(heardMore(4));  // the server reads the roof anew
    EXPECT_EQ(put("closeshutter")["ErrorNumber"], 0);
    EXPECT_EQ(get("slewing")["Value"], true);
    EXPECT_EQ(put("abortslew")["ErrorNumber"], 0);
    EXPECT_EQ(get("slewing")["Value"], false);
    simulator->setInput(7, 0);
    ASSERT_TRUE(heardMore(8));  // the parked mount is read: no wait is left to start
    EXPECT_EQ(pulses(), 0u);
    EXPECT_EQ(shutter(), 0);

    // The wait runs out: CloseShutter had answered 0, so ShutterStatus says Error, with the
    // reason in the log, until the next request.
    EXPECT_EQ(stopServer(), 0);
    writeSettings("checkSafeInput8=1\n[talvora-host]\nMountParkWait=1\n");
    simulator->setInput(7, 1);
    startServer();
    connect();
    EXPECT_EQ(put("closeshutter")["ErrorNumber"], 0);
    EXPECT_TRUE(waitForShutter(4, 5s)) << log();
    EXPECT_EQ(get("slewing")["Value"], false);
    EXPECT_THAT(log(), HasSubstr("the mount did not park within 1 s"));
    EXPECT_EQ(pulses(), 0u);
    EXPECT_EQ(put("openshutter")["ErrorNumber"], 0);  // already open: the next request
    EXPECT_EQ(shutter(), 0);
}

// A controller that does not answer, a travel time-out, and both limits on: never Open, never
// a pulse that could start a standing roof.
TEST_F(AlpacaServer, FailuresShowAsErrorWithNothingSent) {
    startSimulator(60s);
    writeSettings("[talvora-host]\nTravelTimeout=1\n");
    startServer();
    connect();
    put("openshutter");
    ASSERT_TRUE(waitForShutter(4, 5s)) << "the time-out";
    EXPECT_EQ(pulses(), 1u);
    EXPECT_EQ(simulator->status().travel, Travel::Opening);
    put("disconnect");

    Faults silent;
    silent.silent = true;
    simulator->setFaults(silent);
    json j = put("connected", "Connected=true");
    EXPECT_EQ(j["ErrorNumber"], 0x407);
    EXPECT_THAT(j["ErrorMessage"].get<std::string>(), HasSubstr("no valid answer from " + address));
    EXPECT_EQ(get("connected")["Value"], false);

    // Both limits on, from a controller that says so; and a firmware text that is no text.
    stopServer();
    FakeController fake(nextLoopbackAddress(), nextLoopbackAddress());
    fake.always(talvora::testing::wire::kVersion,
                talvora::testing::text("!seletek version:fw-\xff\xfe\x1b]0;x\x07#"));
    fake.always(talvora::testing::wire::kOpen, talvora::testing::text("!relio sndgrd 0 0:1#"));
    fake.always(talvora::testing::wire::kClosed, talvora::testing::text("!relio sndgrd 0 1:1#"));
    address = fake.address();
    writeSettings();
    startServer();
    connect();
    EXPECT_EQ(shutter(), 4);
    put("openshutter");
    const std::size_t readings = fake.count(talvora::testing::wire::kOpen);
    ASSERT_TRUE(talvora::testing::eventually(
        [&] { return fake.count(talvora::testing::wire::kOpen) >= readings + 2; }));
    EXPECT_EQ(fake.count(talvora::testing::wire::kPulse), 0u);
    EXPECT_EQ(shutter(), 4);
    const HttpAnswer status = http(listen, 11111, "GET", "/status.json");
    ASSERT_EQ(status.status, 200) << log();
    EXPECT_EQ(json::parse(status.body)["firmware"], "fw-\\xff\\xfe\\x1b]0;x\\x07");
}

// The HTTP threads never wait for the controller: with the controller silent during a
// movement, twenty clients at once all get their answers.
TEST_F(AlpacaServer, ManyClientsAtOnceDuringAMovementWithASilentController) {
    startSimulator(30s);
    writeSettings();
    startServer();
    connect();
    put("openshutter");
    Faults silent;
    silent.silent = true;
    simulator->setFaults(silent);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    const talvora::testing::Stopwatch watch;
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back([&] {
            if (http(listen, 11111, "GET", kDome + "shutterstatus", "", 5s).status == 200) {
                ++answered;
            }
        });
    }
    for (auto& c : clients) {
        c.join();
    }
    EXPECT_EQ(answered.load(), 20);
    std::cout << "20 parallel GETs answered in " << watch.elapsed().count() << " ms\n";
}

// One mover per roof: the server's movement holds the machine-wide lock.
TEST_F(AlpacaServer, TalvoraHostIsRefusedAndItsAbortStopsTheServersMovement) {
    namespace fs = std::filesystem;
    // However the lock's file went under the server, talvora-host is refused, and its stop
    // reaches the server's movement.
    const struct {
        const char* name;
        std::function<void(const std::string& lockFile)> go;
        const char* named;  // how talvora-host names the holder
    } cases[] = {
        {"the lock as it is", [](const std::string&) {}, "talvora-alpaca (process "},
        {"the lock file removed", talvora::testing::removeFile, "(process "},
        {"the lock file replaced", talvora::testing::replaceFile, "(process "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startSimulator(30s);
        writeSettings();
        startServer();
        connect();
        put("openshutter");
        ASSERT_TRUE(waitForShutter(2));
        ASSERT_TRUE(travelled(0.03));
        talvora::LockPaths paths;
        std::string problem;
        ASSERT_TRUE(talvora::MovementLock::pathsFor(address, paths, problem)) << problem;
        ASSERT_TRUE(fs::exists(paths.lockFile)) << paths.lockFile;
        c.go(paths.lockFile);
        if (c.named[0] == '(') {
            // The server sees it at its next reading of the moving roof, and says so.
            EXPECT_TRUE(talvora::testing::eventually([&] {
                return log().find("was removed or replaced") != std::string::npos;
            })) << log();
        }
        const auto host = [&](const std::string& verb) {
            return talvora::testing::runProgram(
                {TALVORA_HOST_PATH, "--address", address, "--timeout", "20", verb},
                folder.path() + "/host.txt", nullptr, {"HOME=" + folder.path()});
        };
        const auto close = host("close");
        EXPECT_EQ(close.exitCode, 1) << close.output;
        EXPECT_THAT(close.output, HasSubstr(c.named));
        EXPECT_EQ(pulses(), 1u) << "two programs pulsed the roof";
        const auto abort = host("abort");
        EXPECT_EQ(abort.exitCode, 0) << abort.output;
        EXPECT_TRUE(waitForShutter(4));
        EXPECT_EQ(pulses(), 2u);
        EXPECT_EQ(simulator->status().travel, Travel::Stopped);
        EXPECT_EQ(stopServer(), 0);
    }
}

TEST_F(AlpacaServer, TheSetupFormStoresThroughTheSettingsFile) {
    startSimulator(1500ms);
    writeSettings();
    startServer();
    const HttpAnswer page = http(listen, 11111, "GET", "/setup/v1/dome/0/setup");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.headers.count("access-control-allow-origin"), 0u);
    const auto at = page.body.find("name=\"token\" value=\"");
    ASSERT_NE(at, std::string::npos);
    const std::string token = page.body.substr(at + 20, 32);

    const std::string form =
        "IpAddress=" + address + "&RelayPulseTime=0.5&checkSafeInput8=1&TravelTimeout=90";
    EXPECT_EQ(http(listen, 11111, "POST", "/setup/v1/dome/0/setup", form).status, 403);
    EXPECT_THAT(settingsText(), ::testing::Not(HasSubstr("RelayPulseTime")));
    const HttpAnswer stored =
        http(listen, 11111, "POST", "/setup/v1/dome/0/setup", "token=" + token + "&" + form);
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_THAT(stored.body, HasSubstr("Stored."));
    const std::string text = settingsText();
    EXPECT_THAT(text, HasSubstr("RelayPulseTime=0.5"));
    EXPECT_THAT(text, HasSubstr("checkSafeInput3=0"));
    EXPECT_THAT(text, HasSubstr("checkSafeInput8=1"));
    EXPECT_THAT(text, HasSubstr("[talvora-host]\nTravelTimeout=90"));

    // A refused value is said, and nothing is stored; while connected, nothing at all.
    EXPECT_EQ(http(listen, 11111, "POST", "/setup/v1/dome/0/setup",
                   "token=" + token + "&IpAddress=a%20b&RelayPulseTime=1&TravelTimeout=90")
                  .status,
              400);
    EXPECT_THAT(settingsText(), HasSubstr("IpAddress=" + address));
    connect();
    EXPECT_EQ(
        http(listen, 11111, "POST", "/setup/v1/dome/0/setup", "token=" + token + "&" + form).status,
        409);
}

TEST_F(AlpacaServer, DiscoveryAnswersFromTheAddressItWasAskedOnAndTheIdStays) {
    startSimulator(1500ms);
    writeSettings();
    startServer(true);
    talvora::tools::UdpEndpoint asker(nextLoopbackAddress(), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(discoveryPort));
    ::inet_pton(AF_INET, listen.c_str(), &to.sin_addr);
    asker.sendTo("hello", to);
    // The discovery message itself, not a datagram that only holds it somewhere.
    asker.sendTo("this is no alpacadiscovery1 message", to);
    // To another of this machine's addresses, where nothing listens: no device to find there.
    sockaddr_in elsewhere = to;
    ::inet_pton(AF_INET, nextLoopbackAddress().c_str(), &elsewhere.sin_addr);
    asker.sendTo("alpacadiscovery1", elsewhere);
    asker.sendTo("alpacadiscovery1", to);
    const auto reply = asker.receive(2s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->bytes, "{\"AlpacaPort\":11111}");
    EXPECT_EQ(talvora::tools::describe(reply->from), listen + ":" + std::to_string(discoveryPort));
    EXPECT_FALSE(asker.receive(300ms).has_value());  // nothing else got an answer

    const json devices =
        json::parse(http(listen, 11111, "GET", "/management/v1/configureddevices").body)["Value"];
    const std::string id = devices[0]["UniqueID"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_THAT(settingsText(), HasSubstr("[talvora-alpaca]\nUniqueID=" + id));
    EXPECT_EQ(stopServer(), 0);
    startServer();
    EXPECT_EQ(json::parse(http(listen, 11111, "GET", "/management/v1/configureddevices")
                              .body)["Value"][0]["UniqueID"],
              id);
}
