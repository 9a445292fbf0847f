// The Alpaca mapping from a request to an answer, without a server: the envelope, the casing
// rules, the HTTP 400 cases, the members of a roll-off roof, and what each movement request asks
// of the worker against the roof it sees.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "alpacaapi.h"
#include "devicenames.h"
#include "envelope.h"

using namespace talvora::alpaca;
using nlohmann::json;
using talvora::motion::Direction;
using talvora::motion::LimitReading;
using talvora::service::InterlockReading;
using Ask = talvora::service::Request;  // what a request asks of the roof's worker

namespace {

// Request is filled by position: method, path, query, form, headers. A GET carries its parameters
// in the query and leaves the form empty, so the casing tests exercise the list that belongs to
// the method.
Request get(const std::string& path, Parameters query = {}) {
    return {"GET", path, std::move(query), {}, {}};
}
// The mirror of get(): the parameters go in the fourth place, the form, and the query stays empty.
// Swapping the two braces would still compile and turn every PUT parameter into a missing one.
Request put(const std::string& path, Parameters form = {}) {
    return {"PUT", path, {}, std::move(form), {}};
}

// A linked roof at rest: closed unless told otherwise.
View linked(LimitReading limits = {true, false, true}) {
    // A LimitReading is written as three flags: the reading succeeded, the open limit is on, the
    // closed limit is on. The default {true, false, true} is thus a good reading of a closed roof.
    View v;
    v.roof.linked = true;
    // Index 0 is the Dome's connection and index 1 the safety monitor's. They are kept apart from
    // roof.linked, so a test can have the roof linked for one device and not for the other.
    v.connected[0] = true;
    v.roof.limits = limits;
    v.settings.address = "127.0.0.1";
    v.uniqueId = "uuid";
    v.setupToken = "token";
    return v;
}

// This overload checks neither status nor content type; json::parse throws on anything that is not
// JSON, which fails the test. Tests pick it by passing answer.value() instead of the whole Route.
json body(const Answer& a) {
    return json::parse(a.body);
}

// Because of the checks here, each test that reads a Route through this helper also proves that a
// device error travels inside the envelope with HTTP 200, not as an HTTP error.
json body(const Route& o) {
    // A Route without an answer means the server must wait for the worker. The failure is recorded
    // and null JSON returned, since reading the empty optional below would be undefined.
    if (!o.answer) {
        ADD_FAILURE() << "no answer: the request was passed on";
        return json();
    }
    EXPECT_EQ(o.answer->status, 200) << o.answer->body;
    EXPECT_EQ(o.answer->contentType, "application/json");
    return json::parse(o.answer->body);
}

// The trailing slash lets a test append the bare member name. It is a std::string, so adding a
// literal to it works.
const std::string kDome = "/api/v1/dome/0/";

}  // namespace

TEST(AlpacaApi, TheEnvelopeHoldsExactlyItsFiveMembers) {
    // The last argument is the server's transaction number, which comes back as
    // ServerTransactionID: 7 in, 7 out. The default View is not linked, so this also shows that
    // the name needs no connection.
    const json j = body(answer(get(kDome + "name", {{"ClientTransactionID", "42"}}), View{}, 7));
    // The count closes the set: the five lookups below would all still pass if a sixth member were
    // added.
    EXPECT_EQ(j.size(), 5u);
    EXPECT_EQ(j["Value"], "Talvora Roof");
    EXPECT_EQ(j["ClientTransactionID"], 42);
    EXPECT_EQ(j["ServerTransactionID"], 7);
    EXPECT_EQ(j["ErrorNumber"], 0);
    EXPECT_EQ(j["ErrorMessage"], "");
    // A command has no Value.
    EXPECT_EQ(
        body(answer(put(kDome + "slaved", {{"Slaved", "false"}}), linked(), 8)).count("Value"), 0u);
}

TEST(AlpacaApi, ClientTransactionIdsAreEchoedWhenTheyAreUnsigned32BitNumbers) {
    struct Case {
        Request request;
        std::uint32_t echoed;
    };
    // 4294967295 is 2^32 - 1, the largest number accepted. The thirteen characters of
    // 0000000000042 still give 42, so the value is judged and not the length. A missing number is
    // echoed as 0, and so is a PUT's number under a name in the wrong casing, which counts as
    // missing.
    const Case cases[] = {
        {get(kDome + "name", {{"clienttransactionid", "5"}}), 5},  // GET: any casing
        {get(kDome + "name", {{"ClientTransactionID", "4294967295"}}), 4294967295u},
        {get(kDome + "name", {{"ClientTransactionID", "0000000000042"}}), 42},
        {get(kDome + "name"), 0},
        {put(kDome + "slaved", {{"Slaved", "false"}, {"ClientTransactionID", "9"}}), 9},
        {put(kDome + "slaved", {{"Slaved", "false"}, {"clienttransactionid", "9"}}),
         0},  // PUT: exact casing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(body(answer(c.request, linked(), 1))["ClientTransactionID"], c.echoed)
            << c.request.method << " " << c.request.query.size();
    }
}

// A ClientID or ClientTransactionID that is no unsigned 32-bit number is a malformed request,
// on every device and the management API, GET and PUT alike (ConformU's strict mode).
TEST(AlpacaApi, ABadClientNumberIs400NamingIt) {
    // The targets differ on purpose: a reading, a command without a form, a command whose own
    // parameter is valid, the other device, and a path that belongs to no device. The number check
    // has to come before whatever each would otherwise do.
    const Request targets[] = {get(kDome + "shutterstatus"), put(kDome + "abortslew"),
                               put(kDome + "connected", {{"Connected", "true"}}),
                               get("/api/v1/safetymonitor/0/issafe"),
                               get("/management/v1/configureddevices")};
    for (const char* name : {"ClientID", "ClientTransactionID"}) {
        // The edges are an empty value, which is not the same as an absent one, 4294967296, one
        // above the largest, and a twenty-digit number that does not fit in 64 bits either, so a
        // conversion that wraps around would be caught.
        for (const char* bad :
             {"", " ", " 1", "-1", "+1", "1.5", "x", "4294967296", "99999999999999999999"}) {
            // The request is copied for each round. The bad parameter is appended to the copy, so
            // it never meets one left over from an earlier round.
            for (Request r : targets) {
                (r.method == "GET" ? r.query : r.form).push_back({name, bad});
                const Route o = answer(r, linked(), 1);
                EXPECT_EQ(o.answer->status, 400) << r.path << " " << name << "='" << bad << "'";
                // Searching backwards from position 0 can match only at the start, so this is a
                // prefix test: the message has to begin with the name of the parameter at fault.
                EXPECT_EQ(o.answer->body.rfind(std::string(name) + " must be", 0), 0u)
                    << o.answer->body;
                // Two of the targets, abortslew and connected, would normally ask something of the
                // worker. A request answered with 400 must leave the roof and its link alone.
                EXPECT_EQ(o.asksNothing(), true);
            }
        }
    }
    // In a PUT, a name in another casing is no parameter of the request.
    EXPECT_EQ(answer(put(kDome + "abortslew", {{"clientid", "x"}}), linked(), 1).ask, Ask::Abort);
}

// These requests are wrong in form, so they get an HTTP status and plain text instead of the JSON
// envelope. A well-formed request that the roof cannot fulfil is covered by the roll-off roof test
// below.
TEST(AlpacaApi, MalformedRequestsGet400WithAPlainReason) {
    struct Case {
        Request request;
        int status;
        const char* says;
    };
    // Parameters are checked before the member's own answer: slewtoazimuth with "north" is 400
    // here, while with "10" it is a not-implemented error under HTTP 200. Member names in the path
    // are lower case, so Name is unknown. A known member with the wrong method gets 405 rather
    // than 400.
    const Case cases[] = {
        {get("/api/v2/dome/0/name"), 400, "API version"},
        {get("/api/v1/telescope/0/name"), 400, "device type"},
        {get("/api/v1/dome/1/name"), 400, "device number '1': the dome is number 0."},
        {get("/api/v1/safetymonitor/1/name"), 400,
         "device number '1': the safety monitor is number 0."},
        {get("/api/v1/dome/0/nonsense"), 400, "Unknown member"},
        {get("/api/v1/dome/0"), 400, "/api/v1/"},
        {get("/api/v1/dome/0/Name"), 400, "Unknown member"},
        {put(kDome + "connected"), 400, "Missing parameter Connected"},
        {put(kDome + "connected", {{"connected", "true"}}), 400, "Missing parameter Connected"},
        {put(kDome + "connected", {{"Connected", "yes"}}), 400, "true or false"},
        {put(kDome + "slewtoazimuth", {{"Azimuth", "north"}}), 400, "number"},
        {put(kDome + "slewtoaltitude"), 400, "Missing parameter Altitude"},
        {put(kDome + "commandblind", {{"Command", "x"}}), 400, "Missing parameter Raw"},
        {put(kDome + "shutterstatus"), 405, "not allowed"},
    };
    for (const Case& c : cases) {
        // The roof is linked, so none of these refusals can come from a missing connection.
        const Route o = answer(c.request, linked(), 1);
        EXPECT_EQ(o.answer->status, c.status) << c.request.path;
        EXPECT_EQ(o.answer->contentType, "text/plain; charset=utf-8") << c.request.path;
        // Just a telling fragment is compared, so the rest of a message can be reworded without
        // touching the table.
        EXPECT_NE(o.answer->body.find(c.says), std::string::npos) << o.answer->body;
        EXPECT_EQ(o.asksNothing(), true);
    }
}

// The number is read from the device paths and also from the setup and button paths, so one
// function tells which roof a request is for. The result -1 means that the path names no roof.
TEST(AlpacaApi, ARoofIsTheNumberWrittenInItsPath) {
    // Both ends of the range are here: 9999 is accepted, 10000 is not. A path that stops after the
    // number, such as /api/v1/dome/0, names no roof either, because a member has to follow.
    const std::pair<const char*, int> cases[] = {
        {"/api/v1/dome/0/name", 0},
        {"/api/v1/dome/12/name", 12},
        {"/api/v1/dome/9999/name", 9999},
        {"/api/v1/safetymonitor/3/issafe", 3},
        {"/setup/v1/dome/2/setup", 2},
        {"/roof/5/open", 5},
        // Only the number as it is written: no sign, no leading zero, no more than 4 digits.
        {"/api/v1/dome/01/name", -1},
        {"/api/v1/dome/00/name", -1},
        {"/api/v1/dome/+1/name", -1},
        {"/api/v1/dome/1x/name", -1},
        {"/api/v1/dome/10000/name", -1},
        {"/api/v1/dome//name", -1},
        {"/api/v1/dome/0", -1},
        {"/api/v1/telescope/0/name", -1},
        {"/api/v1/dome0/name", -1},
        {"/", -1},
        {"", -1},
    };
    // addressedRoof takes a whole Request, so the bare path is wrapped in a GET without
    // parameters.
    for (const auto& [path, number] : cases) {
        EXPECT_EQ(addressedRoof(get(path)), number) << path;
    }
    // Read as a number, 00 would be 0 and reach the dome. The answer refuses it all the same and
    // quotes the text as it was written, not the value.
    const Route o = answer(get("/api/v1/dome/00/name"), linked(), 1);
    EXPECT_EQ(o.answer->status, 400);
    EXPECT_NE(o.answer->body.find("Unknown device number '00'"), std::string::npos)
        << o.answer->body;
}

TEST(AlpacaApi, ARollOffRoofHasAShutterAndNothingElse) {
    struct Case {
        Request request;
        int error;
        // A nullptr in the table becomes JSON null. That is free to serve as the mark, since no
        // member listed here answers with a null Value.
        json value;  // null: no Value expected
    };
    // The view is linked() with its default limits, a closed roof, which is why devicestate shows
    // ShutterStatus 1. Slaved accepts a Boolean in any casing, but only false succeeds: a roof
    // that cannot follow the telescope can truthfully be told not to.
    const Case cases[] = {
        {get(kDome + "interfaceversion"), 0, 3},
        {get(kDome + "supportedactions"), 0, json::array()},
        {get(kDome + "cansetshutter"), 0, true},
        {get(kDome + "canfindhome"), 0, false},
        {get(kDome + "canpark"), 0, false},
        {get(kDome + "cansetaltitude"), 0, false},
        {get(kDome + "cansetazimuth"), 0, false},
        {get(kDome + "cansetpark"), 0, false},
        {get(kDome + "canslave"), 0, false},
        {get(kDome + "cansyncazimuth"), 0, false},
        {get(kDome + "slaved"), 0, false},
        {get(kDome + "athome"), 0, false},
        {get(kDome + "atpark"), 0, false},
        // A GET's error still has its Value: the empty value of its type.
        {get(kDome + "altitude"), err::kNotImplemented, 0.0},
        {get(kDome + "azimuth"), err::kNotImplemented, 0.0},
        {put(kDome + "findhome"), err::kNotImplemented, nullptr},
        {put(kDome + "park"), err::kNotImplemented, nullptr},
        {put(kDome + "setpark"), err::kNotImplemented, nullptr},
        {put(kDome + "slewtoaltitude", {{"Altitude", "45"}}), err::kNotImplemented, nullptr},
        {put(kDome + "slewtoazimuth", {{"Azimuth", "10"}}), err::kNotImplemented, nullptr},
        {put(kDome + "synctoazimuth", {{"Azimuth", "10"}}), err::kNotImplemented, nullptr},
        {put(kDome + "slaved", {{"Slaved", "TRUE"}}), err::kNotImplemented, nullptr},
        {put(kDome + "slaved", {{"Slaved", "False"}}), 0, nullptr},
        {put(kDome + "action", {{"Action", "x"}, {"Parameters", ""}}), err::kActionNotImplemented,
         nullptr},
        {put(kDome + "commandstring", {{"Command", "x"}, {"Raw", "false"}}), err::kNotImplemented,
         nullptr},
        // With the moment of the reading, which this view without a clock leaves empty.
        {get(kDome + "devicestate"), 0,
         json::array({{{"Name", "ShutterStatus"}, {"Value", 1}},
                      {{"Name", "Slewing"}, {"Value", false}},
                      {{"Name", "TimeStamp"}, {"Value", ""}}})},
    };
    for (const Case& c : cases) {
        // body() insists on HTTP 200, so the not-implemented rows prove that such an error is
        // carried by ErrorNumber alone.
        const json j = body(answer(c.request, linked(), 1));
        EXPECT_EQ(j["ErrorNumber"], c.error) << c.request.path;
        if (c.value.is_null()) {
            // The member has to be absent. A Value that is present but null would count as 1 and
            // fail.
            EXPECT_EQ(j.count("Value"), 0u) << c.request.path;
        } else {
            // JSON comparison treats 0 and 0.0 as equal but never false and 0, so a Boolean member
            // that answered with a number would be caught.
            EXPECT_EQ(j["Value"], c.value) << c.request.path;
        }
    }
}

TEST(AlpacaApi, HardwareMembersNeedAConnection) {
    // Each reading is paired with the empty value of its type. For shutterstatus that is 0, which
    // in the ASCOM standard is also the number of an open shutter, so a client has to look at
    // ErrorNumber before it believes the Value.
    for (const auto& [r, empty] : {std::pair{get(kDome + "shutterstatus"), json(0)},
                                   std::pair{get(kDome + "slewing"), json(false)},
                                   std::pair{get(kDome + "devicestate"), json::array()}}) {
        // In the default View nothing is linked and neither device is connected. The error is made
        // from the view alone, without asking the worker for a reading.
        const Route o = answer(r, View{}, 1);
        EXPECT_EQ(body(o)["ErrorNumber"], err::kNotConnected) << r.path;
        EXPECT_EQ(body(o)["Value"], empty) << r.path;
        EXPECT_EQ(o.asksNothing(), true) << r.path;
    }
    // A movement goes to the worker, which knows best whether it is linked (see
    // MovementsAreTheWorkersToDecide). What needs no connection still answers.
    EXPECT_EQ(body(answer(get(kDome + "connected"), View{}, 1))["Value"], false);
    EXPECT_EQ(body(answer(get(kDome + "description"), View{}, 1))["ErrorNumber"], 0);
}

TEST(AlpacaApi, ConnectingLinksAndWaitsOnlyForConnected) {
    // The view has an address but no link, which is the state in which connecting makes sense. The
    // address is needed, as the last part of this test shows.
    View v;
    v.settings.address = "127.0.0.1";
    // Connected=true is answered once the link is up, Connect at once.
    const Route waits = answer(put(kDome + "connected", {{"Connected", "True"}}), v, 1);
    EXPECT_EQ(waits.ask, Ask::Link);
    // With no answer in the Route, the server has to hold the request until the worker is done.
    // This is checked directly because body() would report the missing answer as a failure.
    EXPECT_FALSE(waits.answer.has_value());
    // Connect carries both an ask and a finished answer. The client then learns the outcome by
    // polling connecting, which follows linkPending further down.
    const Route atOnce = answer(put(kDome + "connect"), v, 1);
    EXPECT_EQ(atOnce.ask, Ask::Link);
    EXPECT_EQ(body(atOnce)["ErrorNumber"], 0);
    // Both ways of leaving, the Disconnect command and Connected=false, come down to the same
    // request to the worker.
    EXPECT_EQ(answer(put(kDome + "disconnect"), v, 1).ask, Ask::Unlink);
    EXPECT_EQ(answer(put(kDome + "connected", {{"Connected", "false"}}), v, 1).ask, Ask::Unlink);
    v.linkPending = true;
    EXPECT_EQ(body(answer(get(kDome + "connecting"), v, 1))["Value"], true);
    // Without an address nothing is linked: not the default one of another program.
    v.settings.address.clear();
    // The only change from the successful Connect above is the cleared address. The refusal is a
    // device error in the envelope, and no link is asked for.
    const Route o = answer(put(kDome + "connect"), v, 1);
    EXPECT_EQ(body(o)["ErrorNumber"], err::kNotConnected);
    EXPECT_EQ(o.asksNothing(), true);
}

// The mapping decides no movement: every one goes to the worker, and the answer is the
// worker's decision. A refusal is never a success.
TEST(AlpacaApi, MovementsAreTheWorkersToDecide) {
    const LimitReading open{true, true, false};
    View refusing = linked(open);
    refusing.roof.interlocks[0] = InterlockReading::Refuses;
    // Three views that could tempt the mapping to decide by itself: nothing linked, already open,
    // and an interlock that refuses. In all three the same command yields the same ask, so the
    // rules for moving are kept in one place, the worker.
    for (const View& v : {View{}, linked(open), refusing}) {
        EXPECT_EQ(answer(put(kDome + "openshutter"), v, 1).ask, Ask::Open);
        EXPECT_EQ(answer(put(kDome + "closeshutter"), v, 1).ask, Ask::Close);
        EXPECT_EQ(answer(put(kDome + "abortslew"), v, 1).ask, Ask::Abort);
    }

    using talvora::service::Decision;
    // Builds the worker's decision by hand, so the second half tests how a decision is worded and
    // numbered without a worker running.
    const auto decided = [](Decision::Outcome outcome, Decision::Reason reason) {
        Decision d;
        d.request = talvora::service::Request::Open;
        d.outcome = outcome;
        d.reason = reason;
        return d;
    };
    struct Case {
        const char* name;
        Decision decision;
        int error;
    };
    // The direction is the one in which the roof is already moving, not the one asked for. Open is
    // asked while it closes, hence "the roof is closing" in the message below.
    Decision otherWay = decided(Decision::Outcome::Refused, Decision::Reason::MovingOtherWay);
    otherWay.direction = Direction::Close;
    Decision interlock = decided(Decision::Outcome::Refused, Decision::Reason::Interlock);
    // Finding the roof already there counts as success, with error 0, although nothing was sent. A
    // default Decision stands for a worker that did not decide in time, and has to come out as an
    // error and not as a started movement.
    const Case cases[] = {
        {"started", decided(Decision::Outcome::Done, Decision::Reason::None), 0},
        {"already there", decided(Decision::Outcome::Nothing, Decision::Reason::None), 0},
        {"an interlock refuses", interlock, err::kInvalidOperation},
        {"the other way", otherWay, err::kInvalidOperation},
        {"not linked", decided(Decision::Outcome::Refused, Decision::Reason::NotLinked),
         err::kNotConnected},
        {"no decision in time", Decision{}, err::kDriverError},
    };
    for (const Case& c : cases) {
        const json j = body(decidedAnswer(put(kDome + "openshutter"), c.decision, 1));
        EXPECT_EQ(j["ErrorNumber"], c.error) << c.name;
    }
    // The whole text is compared here and in the next check. Both messages end by saying that
    // nothing was sent, so the user knows that the roof did not react.
    EXPECT_EQ(body(decidedAnswer(put(kDome + "openshutter"), interlock, 1))["ErrorMessage"],
              "the roof was not opened: the safe-to-move interlock (input 2) refuses (it does "
              "not read 0); nothing was sent.");
    EXPECT_EQ(body(decidedAnswer(put(kDome + "openshutter"), otherWay, 1))["ErrorMessage"],
              "the roof is closing; stop it first (AbortSlew), then ask again. Nothing was sent.");
}

TEST(AlpacaApi, ShutterStatusIsNeverOpenBeforeTheRoofIs) {
    struct Case {
        const char* name;
        LimitReading limits;
        bool moving;
        Shutter status;
    };
    // The limits alone do not settle the status: {true, false, false} is Opening while the roof
    // moves and Error when it stands still. Both limits on at once contradict each other and give
    // Error, as does a view without a reading.
    const Case cases[] = {
        {"open", {true, true, false}, false, Shutter::Open},
        {"closed", {true, false, true}, false, Shutter::Closed},
        {"opening", {true, false, false}, true, Shutter::Opening},
        {"part-way, standing", {true, false, false}, false, Shutter::Error},
        {"both limits on", {true, true, true}, false, Shutter::Error},
        {"no reading", {}, false, Shutter::Error},
    };
    for (const Case& c : cases) {
        View v = linked(c.limits);
        v.roof.moving = c.moving;
        // The direction is Open in every row, also in those that stand still. A direction left
        // over from an earlier movement must not colour the status: the closed row still gives
        // Closed.
        v.roof.direction = Direction::Open;
        EXPECT_EQ(shutterStatus(v), c.status) << c.name;
        EXPECT_EQ(slewing(v), c.moving) << c.name;
    }
}

TEST(AlpacaApi, ManagementDescribesOneDomeAndItsSafetyMonitor) {
    // No link and no address are set, so the management answers are shown to need neither.
    View v;
    v.uniqueId = "0f3c";
    v.monitorUniqueId = "5afe";
    EXPECT_EQ(body(answer(get("/management/apiversions"), v, 1))["Value"], json::array({1}));
    // Parsed JSON is compared, so spacing and the order of keys do not matter, but the order of
    // the devices does: Dome first. Both are number 0 because devices are numbered within their
    // type.
    const json devices = body(answer(get("/management/v1/configureddevices"), v, 1))["Value"];
    EXPECT_EQ(devices, json::parse(R"([{"DeviceName":"Talvora Roof","DeviceType":"Dome",
                                        "DeviceNumber":0,"UniqueID":"0f3c"},
                                       {"DeviceName":"Talvora Roof Safety",
                                        "DeviceType":"SafetyMonitor","DeviceNumber":0,
                                        "UniqueID":"5afe"}])"));
    const json d = body(answer(get("/management/v1/description"), v, 1))["Value"];
    // Only the presence of the four keys is checked; their texts may change freely.
    for (const char* key : {"ServerName", "Manufacturer", "ManufacturerVersion", "Location"}) {
        EXPECT_EQ(d.count(key), 1u) << key;
    }
    EXPECT_EQ(answer(get("/management/v2/description"), v, 1).answer->status, 400);
}

TEST(AlpacaApi, TheSetupFormStoresCheckedValuesOnlyWithItsTokenAndWhileDisconnected) {
    View v;
    v.setupToken = "t0k3n";
    // The order matters to the variants made further down, which reach in by index: 0 is the
    // token, 1 the address, 2 the pulse time.
    const Parameters good = {{"token", "t0k3n"},
                             {"IpAddress", "192.0.2.7"},
                             {"RelayPulseTime", "0.5"},
                             {"checkSafeInput3", "1"},
                             {"TravelTimeout", "90"}};
    Route o = answer({"POST", "/setup/v1/dome/0/setup", {}, good, {}}, v, 1);
    // answer() writes nothing itself. It returns the wish to store, together with the checked
    // values, and leaves the storing to its caller.
    EXPECT_EQ(o.change, Route::Change::Store);
    // The token is left out, because it is proof and not a setting. A browser sends nothing for an
    // unticked box, so the missing checkSafeInput8 has to become "0"; otherwise a box once ticked
    // could never be cleared.
    EXPECT_EQ(o.store, (Parameters{{"IpAddress", "192.0.2.7"},
                                   {"RelayPulseTime", "0.5"},
                                   {"TravelTimeout", "90"},
                                   {"checkSafeInput3", "1"},
                                   {"checkSafeInput8", "0"}}));

    struct Case {
        const char* name;
        Parameters form;
        bool linked;
        int status;
    };
    Parameters noToken = good;
    noToken.erase(noToken.begin());
    Parameters wrongToken = good;
    wrongToken[0].second = "other";
    Parameters badPulse = good;
    // Both 0.5 and 31 are numbers, yet only the first is accepted, so the value itself is checked
    // and not just its form.
    badPulse[2].second = "31";
    Parameters badAddress = good;
    badAddress[1].second = "192.0.2.7:10000";
    // The status tells the cases apart: 403 for a missing or wrong token, 409 for a good form at
    // the wrong time, 400 for a value that is refused.
    const Case cases[] = {
        {"no token", noToken, false, 403},
        {"another site's token", wrongToken, false, 403},
        {"while connected", good, true, 409},
        {"a refused pulse", badPulse, false, 400},
        {"an address with a port", badAddress, false, 400},
    };
    for (const Case& c : cases) {
        View seen = v;
        // Link, connection and use are set together, as they would be while a client is connected.
        // The form in that row is faultless, so the 409 can come only from this state.
        seen.roof.linked = c.linked;
        seen.connected[0] = c.linked;
        seen.inUse = c.linked;
        o = answer({"POST", "/setup/v1/dome/0/setup", {}, c.form, {}}, seen, 1);
        EXPECT_EQ(o.answer->status, c.status) << c.name;
        // One bad field refuses the whole form: the good values beside it are not stored either.
        EXPECT_EQ(o.asksNothing(), true) << c.name;
        EXPECT_EQ(o.answer->contentType, "text/html; charset=utf-8") << c.name;
    }

    // The form carries the token, and every field by its stored name.
    const Answer form = answer(get("/setup/v1/dome/0/setup"), v, 1).answer.value();
    // These names have to match the keys expected in the store above. A field renamed on the page
    // alone would no longer arrive under its stored name.
    for (const char* field : {"name=\"token\" value=\"t0k3n\"", "name=\"IpAddress\"",
                              "name=\"RelayPulseTime\"", "name=\"checkSafeInput3\" value=\"1\"",
                              "name=\"checkSafeInput8\" value=\"1\"", "name=\"TravelTimeout\""}) {
        EXPECT_NE(form.body.find(field), std::string::npos) << field;
    }
    EXPECT_EQ(answer(get("/setup"), v, 1).answer->status, 200);
}

// The page's buttons move the roof only for the page itself: its token in a header, and an
// Origin, when the browser sends one, of this very server.
TEST(AlpacaApi, ThePagesButtonsNeedItsTokenAndOrigin) {
    const View v = linked();
    // The headers are the only thing that varies between presses. Their names are given in lower
    // case, in the fifth place of the Request.
    const auto press = [&](Parameters headers) {
        return answer({"POST", "/roof/open", {}, {}, std::move(headers)}, v, 1);
    };
    const Parameters host = {{"host", "192.0.2.5:11111"}};
    struct Case {
        const char* name;
        Parameters headers;
        int status;
        std::optional<Ask> ask;
    };
    // The Origin is compared with the Host header of the same request, port included. In the row
    // of another site the token is right and the press is still refused, so a matching token does
    // not outweigh a foreign Origin. A missing Origin is accepted when the token matches.
    const Case cases[] = {
        {"no token", host, 403, std::nullopt},
        {"a wrong token",
         {{"host", "192.0.2.5:11111"}, {"x-talvora-token", "guess"}},
         403,
         std::nullopt},
        {"another site",
         {{"host", "192.0.2.5:11111"},
          {"x-talvora-token", "token"},
          {"origin", "http://evil.example"}},
         403,
         std::nullopt},
        {"the page",
         {{"host", "192.0.2.5:11111"},
          {"x-talvora-token", "token"},
          {"origin", "http://192.0.2.5:11111"}},
         0,
         Ask::Open},
        {"the page, no origin sent",
         {{"host", "192.0.2.5:11111"}, {"x-talvora-token", "token"}},
         0,
         Ask::Open},
    };
    for (const Case& c : cases) {
        // The 0 stands for no answer yet, which is what an accepted press gives; a refusal is
        // answered at once and leaves ask empty.
        const Route o = press(c.headers);
        // A press the worker is asked about is answered by the server, from its decision.
        EXPECT_EQ(o.answer ? o.answer->status : 0, c.status) << c.name;
        EXPECT_EQ(o.ask, c.ask) << c.name;
    }
    // The page carries the token; the status shows no secret and no CORS header is made here.
    const Answer page = answer(get("/"), v, 1).answer.value();
    EXPECT_NE(page.body.find("<meta name=\"talvora-token\" content=\"token\">"), std::string::npos);
    EXPECT_EQ(page.body.find("src=\"http"), std::string::npos);  // nothing from elsewhere
    // The status is read without any token, as reading moves nothing. The roof is closed by
    // default in linked(), so opening is offered, and closing is not, with its reason under why.
    const json status = json::parse(answer(get("/status.json"), v, 1).answer->body);
    EXPECT_EQ(status["state"], "closed");
    EXPECT_EQ(status["can"]["open"], true);
    EXPECT_EQ(status["can"]["close"], false);
    EXPECT_EQ(status["why"]["close"], "already closed");
    // The token's value in linked() is itself the word token, so this quoted text would be found
    // whether it leaked as a key or as a value.
    EXPECT_EQ(answer(get("/status.json"), v, 1).answer->body.find("\"token\""), std::string::npos);
}

// Safe for imaging only while every condition holds on the latest reading; each other case
// says why not.
TEST(AlpacaApi, TheSafetyMonitorIsSafeOnlyWhileTheRoofStandsOpen) {
    const LimitReading open{true, true, false};
    // Starts from a view in which every condition for safety holds: both devices connected and a
    // reading 0.2 seconds old. linked() alone does not connect the monitor or set the age.
    const auto fresh = [&](LimitReading limits) {
        View v = linked(limits);
        v.connected[1] = true;
        v.readingAgeSeconds = 0.2;
        return v;
    };
    struct Case {
        const char* name;
        // Each row alters the good view in one respect, so a wrong result points straight at the
        // condition that was missed.
        std::function<void(View&)> change;
        bool safe;
        const char* reason;
    };
    // An age of -1 means never read. It is smaller than the accepted 0.2, so a bare upper limit on
    // the age would let it pass. For an interlock, only a reading that allows keeps the roof safe;
    // one not yet read or failed counts against it.
    const Case cases[] = {
        {"open, read just now", [](View&) {}, true, ""},
        {"the link down", [](View& v) { v.roof.linked = false; }, false, "not linked"},
        {"a reading two polls old", [](View& v) { v.readingAgeSeconds = 1.3; }, false,
         "no fresh reading"},
        {"never read", [](View& v) { v.readingAgeSeconds = -1; }, false, "no fresh reading"},
        {"a failed reading", [](View& v) { v.roof.limits.ok = false; }, false, "no fresh reading"},
        {"closed",
         [&](View& v) {
             v.roof.limits = {true, false, true};
         },
         false, "is closed"},
        {"part-way",
         [&](View& v) {
             v.roof.limits = {true, false, false};
         },
         false, "between its limits"},
        {"both limits on",
         [&](View& v) {
             v.roof.limits = {true, true, true};
         },
         false, "both limit switches"},
        {"closing",
         [](View& v) {
             // The limits still read open at the moment the roof starts to close, so the movement
             // has to be looked at as well as the switches.
             v.roof.moving = true;
             v.roof.direction = talvora::motion::Direction::Close;
         },
         false, "is closing"},
        {"another program moves it", [](View& v) { v.holder = "talvora-host (process 7)"; }, false,
         "talvora-host (process 7) moves the roof"},
        {"an interlock on that allows",
         [](View& v) { v.roof.interlocks[1] = InterlockReading::Allows; }, true, ""},
        {"an interlock that refuses",
         [](View& v) { v.roof.interlocks[0] = InterlockReading::Refuses; }, false, "refuses"},
        {"an interlock not read yet",
         [](View& v) { v.roof.interlocks[1] = InterlockReading::NotYetRead; }, false,
         "not read yet"},
        {"an interlock with no reading",
         [](View& v) { v.roof.interlocks[1] = InterlockReading::Failed; }, false, "no reading"},
    };
    const std::string monitor = "/api/v1/safetymonitor/0/";
    for (const Case& c : cases) {
        View v = fresh(open);
        c.change(v);
        // The verdict is taken directly here and once more through issafe below, so the function
        // and the Alpaca member cannot drift apart.
        const Safety s = safety(v);
        EXPECT_EQ(s.safe, c.safe) << c.name;
        EXPECT_NE(s.reason.find(c.reason), std::string::npos) << c.name << ": " << s.reason;
        const json j = body(answer(get(monitor + "issafe"), v, 1).answer.value());
        // Unsafe is a value and not an error. Even with the link down the monitor's own connection
        // stays set in this view, so the client gets a plain false that it can act on.
        EXPECT_EQ(j["ErrorNumber"], 0) << c.name;
        EXPECT_EQ(j["Value"], c.safe && v.roof.linked) << c.name;
    }

    // Its own connection, its own members; what is the Dome's is not the monitor's.
    View v = fresh(open);
    v.monitorUniqueId = "monitor-uuid";
    const json state = body(answer(get(monitor + "devicestate"), v, 1).answer.value());
    EXPECT_EQ(state["Value"][0], (json{{"Name", "IsSafe"}, {"Value", true}}));
    EXPECT_EQ(state["Value"][1]["Name"], "TimeStamp");
    EXPECT_EQ(body(answer(get(monitor + "name"), v, 1).answer.value())["Value"],
              "Talvora Roof Safety");
    EXPECT_EQ(body(answer(get(monitor + "interfaceversion"), v, 1).answer.value())["Value"], 3);
    // The dome knows shutterstatus and openshutter, the monitor does not, so both are unknown
    // members here and no movement can be asked for through it. A PUT to issafe gets 405 instead,
    // because that member exists but is read-only.
    EXPECT_EQ(answer(get(monitor + "shutterstatus"), v, 1).answer->status, 400);
    EXPECT_EQ(answer(put(monitor + "openshutter"), v, 1).answer->status, 400);
    EXPECT_EQ(answer(put(monitor + "issafe"), v, 1).answer->status, 405);
    View unconnected;
    // Without an address the request to link would be refused before the device came into it.
    unconnected.settings.address = "127.0.0.1";
    const Route connect =
        answer(put(monitor + "connected", {{"Connected", "true"}}), unconnected, 1);
    EXPECT_EQ(connect.ask, Ask::Link);
    // The ask is the same as for the Dome, so the Route also has to say which device wants the
    // link; otherwise the wrong connection could be marked.
    EXPECT_EQ(connect.device, Device::SafetyMonitor);
    // The roof is still linked and the Dome still connected; the monitor's own flag alone turns
    // the answer into an error.
    v.connected[1] = false;
    EXPECT_EQ(body(answer(get(monitor + "issafe"), v, 1).answer.value())["ErrorNumber"],
              err::kNotConnected);
    // The roof linked for the monitor alone: the Dome is not connected, and moves nothing.
    v.connected[0] = false;
    v.connected[1] = true;
    EXPECT_EQ(body(answer(get(kDome + "connected"), v, 1).answer.value())["Value"], false);
    const Route open2 = answer(put(kDome + "openshutter"), v, 1);
    // In a view with nothing linked, openshutter is passed to the worker. Here the worker would
    // find a linked roof and could move it for a client that never connected the Dome, so the
    // mapping itself has to refuse.
    EXPECT_EQ(open2.asksNothing(), true);
    EXPECT_EQ(body(open2.answer.value())["ErrorNumber"], err::kNotConnected);
    const json devices =
        body(answer(get("/management/v1/configureddevices"), v, 1).answer.value())["Value"];
    // An assertion that ends the test is needed here, since reading element 1 of a shorter
    // constant array is undefined.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1]["DeviceType"], "SafetyMonitor");
    EXPECT_EQ(devices[1]["DeviceNumber"], 0);
    EXPECT_EQ(devices[1]["UniqueID"], "monitor-uuid");
}

// While a client holds the roof its setup form shows the settings and offers none of them;
// the Store button stands apart from the last field.
TEST(AlpacaApi, TheSetupFormOffersNothingWhileTheRoofIsInUse) {
    View v = linked();
    v.inUse = true;
    const std::string form = answer(get("/setup/v1/dome/0/setup"), v, 1).answer->body;
    // The count guards the loop: if no tag were found, the checks inside would never run and the
    // test would pass without proof.
    std::size_t inputs = 0;
    for (auto at = form.find("<input"); at != std::string::npos; at = form.find("<input", at + 1)) {
        // The tag is cut just before its closing bracket, so a disabled attribute on a
        // neighbouring element cannot be taken for this one's.
        const std::string tag = form.substr(at, form.find('>', at) - at);
        // Hidden inputs, such as those that carry data for the form, are no fields that the user
        // could change, so they need not be disabled and are not counted.
        if (tag.find("type=\"hidden\"") == std::string::npos) {
            EXPECT_NE(tag.find(" disabled"), std::string::npos) << tag;
            ++inputs;
        }
    }
    // A field added to or removed from the form changes this number, which has to be adjusted with
    // it.
    EXPECT_EQ(inputs, 23u);
    EXPECT_NE(form.find("<p class=\"store\"><button type=\"submit\" disabled>Store</button></p>"),
              std::string::npos);
    // The roof stays linked and the Dome connected; just inUse is changed. The fields open up
    // again, so the form follows that flag and not the link.
    v.inUse = false;
    EXPECT_EQ(answer(get("/setup/v1/dome/0/setup"), v, 1).answer->body.find(" disabled"),
              std::string::npos);
}
