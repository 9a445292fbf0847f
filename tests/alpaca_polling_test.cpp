// A client that polls one value on a kept connection: the answer that its thread kept is given
// again only while it is the one that the whole way would give, with the request's own numbers,
// and never once the roof, its link or the request has changed.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "alpacaapi.h"
#include "alpacafixture.h"
#include "httpclient.h"
#include "keptanswer.h"

using namespace talvora::alpaca;
using namespace std::chrono_literals;
using nlohmann::json;
using talvora::testing::KeptConnection;

namespace {

const std::string kDome = "/api/v1/dome/0/";

Request get(const std::string& path, Parameters query = {}) {
    return {"GET", path, std::move(query), {}, {}};
}

View closedRoof(bool connected = true) {
    View v;
    v.roof.linked = true;
    v.connected[0] = connected;
    v.roof.limits = {true, false, true};
    return v;
}

// The whole way's answer, kept as the server keeps it: from the view `made`.
Answer answeredAndKept(const Request& r, const View& v, std::uint64_t made, std::uint32_t server) {
    Route o = answer(r, v, server);
    EXPECT_TRUE(o.answer && o.asksNothing());
    keepAnswer(r, made, server, *o.answer);
    return *o.answer;
}

}  // namespace

TEST(KeptAnswer, IsGivenAgainOnlyAsTheWholeWayWouldGiveIt) {
    struct Case {
        const char* what;
        Request first;
        Request next;
        View view = closedRoof();
        std::uint64_t nextMade = 1;  // the view the next request is answered from
        bool reused;
    };
    const Parameters numbers = {{"ClientID", "3"}, {"ClientTransactionID", "7"}};
    const Case cases[] = {
        {"new numbers", get(kDome + "shutterstatus", numbers),
         get(kDome + "shutterstatus", {{"ClientID", "12"}, {"ClientTransactionID", "4294967295"}}),
         closedRoof(), 1, true},
        {"no numbers, then some", get(kDome + "shutterstatus", {{"ClientTransactionID", "7"}}),
         get(kDome + "shutterstatus", {{"ClientTransactionID", "71"}}), closedRoof(), 1, true},
        {"not connected: the error again", get(kDome + "slewing", numbers),
         get(kDome + "slewing", {{"ClientID", "3"}, {"ClientTransactionID", "8"}}),
         closedRoof(false), 1, true},
        {"Connected", get(kDome + "connected", numbers),
         get(kDome + "connected", {{"ClientID", "3"}, {"ClientTransactionID", "9"}}), closedRoof(),
         1, true},
        {"the view made again", get(kDome + "shutterstatus", numbers),
         get(kDome + "shutterstatus", numbers), closedRoof(), 2, false},
        {"a view made for one request", get(kDome + "shutterstatus", numbers),
         get(kDome + "shutterstatus", numbers), closedRoof(), 0, false},
        {"a bad ClientTransactionID", get(kDome + "shutterstatus", numbers),
         get(kDome + "shutterstatus", {{"ClientID", "3"}, {"ClientTransactionID", "-1"}}),
         closedRoof(), 1, false},
        {"a bad ClientID", get(kDome + "shutterstatus", numbers),
         get(kDome + "shutterstatus", {{"ClientID", "x"}, {"ClientTransactionID", "7"}}),
         closedRoof(), 1, false},
        {"another member", get(kDome + "shutterstatus", numbers), get(kDome + "slewing", numbers),
         closedRoof(), 1, false},
        {"another roof", get(kDome + "shutterstatus", numbers),
         get("/api/v1/dome/1/shutterstatus", numbers), closedRoof(), 1, false},
        {"a name in another casing", get(kDome + "shutterstatus", numbers),
         get(kDome + "shutterstatus", {{"clientid", "3"}, {"ClientTransactionID", "7"}}),
         closedRoof(), 1, false},
        {"one more parameter", get(kDome + "shutterstatus", numbers),
         get(kDome + "shutterstatus",
             {{"ClientID", "3"}, {"ClientTransactionID", "7"}, {"ClientTransactionID", "x"}}),
         closedRoof(), 1, false},
        {"another value of a second ClientTransactionID",
         get(kDome + "shutterstatus", {{"ClientTransactionID", "7"}, {"ClientTransactionID", "1"}}),
         get(kDome + "shutterstatus", {{"ClientTransactionID", "7"}, {"ClientTransactionID", "x"}}),
         closedRoof(), 1, false},
        // Made of the reading's age, which grows while the view stands.
        {"IsSafe", get("/api/v1/safetymonitor/0/issafe", numbers),
         get("/api/v1/safetymonitor/0/issafe", numbers), closedRoof(), 1, false},
        {"DeviceState", get(kDome + "devicestate", numbers), get(kDome + "devicestate", numbers),
         closedRoof(), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answeredAndKept(c.first, c.view, 1, 100);
        Answer again;
        ASSERT_EQ(reuseAnswer(c.next, c.nextMade, 101, again), c.reused);
        if (c.reused) {
            const Route whole = answer(c.next, c.view, 101);
            EXPECT_EQ(again.status, whole.answer->status);
            EXPECT_EQ(again.contentType, whole.answer->contentType);
            EXPECT_EQ(again.body, whole.answer->body);
        }
    }
}

// What the whole way refuses is never kept: the next request goes the whole way too.
TEST(KeptAnswer, ARefusalIsNotKept) {
    const Request bad = get(kDome + "shutterstatus", {{"ClientTransactionID", "x"}});
    const Route refused = answer(bad, closedRoof(), 5);
    ASSERT_EQ(refused.answer->status, 400);
    keepAnswer(bad, 1, 5, *refused.answer);
    Answer again;
    EXPECT_FALSE(
        reuseAnswer(get(kDome + "shutterstatus", {{"ClientTransactionID", "1"}}), 1, 6, again));
}

namespace {

class PolledRoof : public talvora::testing::AlpacaRoof {
protected:
    json value(KeptConnection& c, const std::string& member, int transaction) {
        const auto a = c.get(kDome + member +
                             "?ClientID=5&ClientTransactionID=" + std::to_string(transaction));
        EXPECT_EQ(a.status, 200) << member << ": " << a.body;
        if (a.status != 200) {
            return json{};
        }
        const json j = json::parse(a.body);
        EXPECT_EQ(j["ClientTransactionID"], transaction) << a.body;
        return j;
    }
    json put(const std::string& member, const std::string& form = "") {
        const auto a = talvora::testing::http(listen, 11111, "PUT", kDome + member, form);
        EXPECT_EQ(a.status, 200) << member << ": " << a.body;
        return a.status == 200 ? json::parse(a.body) : json{};
    }
};

}  // namespace

// One connection polls ShutterStatus, Slewing and Connected through a link, an open and an
// unlink, each state as the roof's own: an answer kept from before a change is never given.
TEST_F(PolledRoof, AKeptConnectionSeesEveryChangeOfTheRoof) {
    startSimulator(1500ms);
    writeSettings();
    startServer();
    KeptConnection poller(listen, 11111);
    int transaction = 0;
    std::uint32_t lastServer = 0;
    // Each answer comes with the client's number and a server number of its own.
    const auto poll = [&](const std::string& member) {
        const json j = value(poller, member, ++transaction);
        const auto server = j.value("ServerTransactionID", 0u);
        EXPECT_GT(server, lastServer) << j.dump();
        lastServer = server;
        return j;
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(poll("shutterstatus")["ErrorNumber"], 0x407);
    }
    ASSERT_EQ(put("connected", "Connected=true")["ErrorNumber"], 0) << log();
    EXPECT_EQ(poll("connected")["Value"], true);
    EXPECT_EQ(poll("shutterstatus")["Value"], 1);
    EXPECT_EQ(poll("shutterstatus")["Value"], 1);

    ASSERT_EQ(put("openshutter")["ErrorNumber"], 0);
    EXPECT_EQ(poll("shutterstatus")["Value"], 2);  // answered once the worker took it
    EXPECT_EQ(poll("slewing")["Value"], true);
    EXPECT_TRUE(
        talvora::testing::eventually([&] { return poll("shutterstatus")["Value"] == 0; }, 10s));
    EXPECT_EQ(poll("slewing")["Value"], false);
    EXPECT_EQ(poll("shutterstatus")["Value"], 0);

    ASSERT_EQ(put("connected", "Connected=false")["ErrorNumber"], 0);
    EXPECT_EQ(poll("connected")["Value"], false);
    EXPECT_EQ(poll("shutterstatus")["ErrorNumber"], 0x407);
    // A bad number on the same connection is still refused, then answered again.
    const auto bad = poller.get(kDome + "shutterstatus?ClientTransactionID=-2");
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(poll("shutterstatus")["ErrorNumber"], 0x407);
}
