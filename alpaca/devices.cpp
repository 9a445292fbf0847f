/*
 * Answers the members of the Dome and the SafetyMonitor. The tables at the end pair a name and a
 * verb with a handler, its needs and its parameters; the dispatcher has checked both by the time
 * it calls the handler with a Call. A handler reads the View and returns a finished answer, or a
 * Route that asks something of the roof's worker or guard, so nothing here moves the roof itself.
 * A GET's error takes its Value from the member's row, which the Call carries along.
 */
#include "devicemembers.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "devicenames.h"
#include "envelope.h"
#include "guardoverride.h"
#include "numbertext.h"
#include "protocol.h"
#include "roofstate.h"
#include "timetext.h"

namespace talvora::alpaca::members {

namespace {

using nlohmann::json;

constexpr const char* kDescription = "Talvora roll-off roof: one relay, two limit switches";
constexpr const char* kMonitorDescription =
    "Safe while the Talvora roll-off roof stands open: is the roof open for imaging, not is the "
    "weather good";
constexpr const char* kDriverInfo =
    "talvora-alpaca, the Alpaca server of the Talvora roll-off roof controller";
constexpr int kInterfaceVersion = 3;

}  // namespace

Route answered(Answer a) {
    Route o;
    o.answer = std::move(a);
    return o;
}

namespace {

// A request for the worker: the server makes its one answer from what the worker decides.
Route asked(const Call& c, service::Request request) {
    // No answer is set, so the server makes one from the decision. The device goes along because
    // Link and Unlink change one device's own connection, not the other's.
    Route o;
    o.ask = request;
    o.device = c.kind;
    return o;
}

// The guard set aside for `minutes` (0 ends it): the server does it, and answers.
Route setAside(double minutes) {
    Route o;
    // Zero is still a value here: the optional is set, so asksNothing() is false and the request
    // to end it gets through.
    o.aside = minutes;
    return o;
}

// The moment of the reading the answer is made of, ISO 8601 in UTC.
std::string readingTime(const View& v) {
    // A negative age means the limits were never read whole, so the time of the answer stands in.
    // Otherwise the age is taken off: 0.5 s at 12:00:10 gives 12:00:09.5. The cast is needed
    // because fractional seconds do not convert implicitly to the clock's whole ticks.
    if (v.readingAgeSeconds < 0) {
        return v.now;
    }
    return isoTime(v.wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   std::chrono::duration<double>(v.readingAgeSeconds)));
}

Route value(const Call& c, json v) {
    return answered(alpaca::value(c.r, c.server, std::move(v)));
}

Route flag(const Call& c, bool v) {
    return answered(alpaca::flagValue(c.r, c.server, v));
}

Route number(const Call& c, long long v) {
    return answered(alpaca::numberValue(c.r, c.server, v));
}

Route done(const Call& c) {
    return answered(alpaca::done(c.r, c.server));
}

// An error's answer; to a GET, with the empty value of the member's type.
Answer failed(const Call& c, int error, const std::string& message) {
    // A Dome that is not connected thus answers shutterstatus with error 0x407 and Value 0; there
    // the 0 only fills the place and does not mean Open. A PUT's error has no Value.
    return c.member.get ? failedValue(c.r, c.server, error, message, c.member.empty)
                        : failure(c.r, c.server, error, message);
}

Route failure(const Call& c, int error, const std::string& message) {
    return answered(failed(c, error, message));
}

}  // namespace

Route notConnected(const Call& c) {
    return failure(c, err::kNotConnected,
                   c.dome() ? "The roof is not connected: PUT Connected=true first."
                            : "The safety monitor is not connected: PUT Connected=true first.");
}

namespace {

// Connecting a roof with no controller address set cannot succeed: the client is told where
// to set it.
bool noAddress(const Call& c) {
    // A device already connected passes whatever the address says: asking again for what it has is
    // no error.
    return !c.connected && c.v.settings.address.empty();
}

Route noAddressSet(const Call& c) {
    return failure(c, err::kNotConnected,
                   "No controller address is set: enter it on the setup page (" +
                       setupPath(c.v.number) + ").");
}

// The connection. The server knows whether the roof's link is already up for the other device.
Route putConnected(const Call& c) {
    // Looked at before the address, so that a client can disconnect even when none is set.
    if (!c.flag) {
        return asked(c, service::Request::Unlink);
    }
    if (noAddress(c)) {
        return noAddressSet(c);
    }
    return c.connected ? done(c) : asked(c, service::Request::Link);
}

Route putConnect(const Call& c) {
    if (noAddress(c)) {
        return noAddressSet(c);
    }
    if (c.connected) {
        return done(c);
    }
    // Connect is answered at once; Connecting tells when it is done.
    Route o = asked(c, service::Request::Link);
    // With both an answer and a request in the Route, the client gets the one while the worker
    // still gets the other.
    o.answer = alpaca::done(c.r, c.server);
    return o;
}

Route putDisconnect(const Call& c) {
    return asked(c, service::Request::Unlink);
}

Route getConnected(const Call& c) {
    return flag(c, c.connected);
}

Route getConnecting(const Call& c) {
    // Kept per roof, not per device, so both devices report a pending link whichever of them asked
    // for it.
    return flag(c, c.v.linkPending);
}

Route getDescription(const Call& c) {
    return value(c, c.dome() ? kDescription : kMonitorDescription);
}

Route getDriverInfo(const Call& c) {
    return value(c, kDriverInfo);
}

Route getDriverVersion(const Call& c) {
    return value(c, c.v.version);
}

Route getInterfaceVersion(const Call& c) {
    return number(c, kInterfaceVersion);
}

Route getName(const Call& c) {
    return value(c, deviceName(c.v.number, c.kind));
}

// The SafetyMonitor's actions: the guard's view, and the owner's setting-aside of it.
Route getSupportedActions(const Call& c) {
    return value(c, c.dome() ? json::array() : json::array({"GuardView", "GuardOverride"}));
}

Route putAction(const Call& c) {
    // The row requires Action and Parameters, so GuardView too must come with a Parameters field,
    // though it reads nothing from it. Names match in any ASCII case.
    const std::string* action = parameter(c.r, "Action");
    const std::string name = action == nullptr ? "" : *action;
    const auto same = [&](const char* known) { return sameText(name, known); };
    if (!c.dome() && same("GuardView")) {
        const json view = {
            {"guarded", c.v.guarded},
            {"says", c.v.guardSays},
            {"unsafe", c.v.guardUnsafe},
            {"aside", c.v.guardAside},
            {"sources", c.v.guardSources.is_array() ? c.v.guardSources : json::array()}};
        // The Value is one string that holds the JSON as text, not a nested object. The replace
        // handler puts U+FFFD for bytes that are not UTF-8, where the default one would throw.
        return value(c, view.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    if (!c.dome() && same("GuardOverride")) {
        const std::string* given = parameter(c.r, "Parameters");
        double minutes = 0;
        std::string problem;
        // The null test comes first because the text is read through the pointer. Unreadable text,
        // -1 or a number above kMostAsideMinutes is refused before the guard is looked at; 0
        // passes.
        if (given == nullptr || !readNumber(*given, minutes, problem) || minutes < 0 ||
            minutes > kMostAsideMinutes) {
            return failure(c, err::kInvalidValue,
                           "GuardOverride takes the minutes to set the guard aside for, 0 to "
                           "720 (0 ends it).");
        }
        if (!c.v.guarded) {
            return failure(c, err::kInvalidOperation,
                           "This roof has no guard: no weather source is set for it.");
        }
        return setAside(minutes);
    }
    // A Dome asked for GuardView ends here too. At most 40 bytes of the name are quoted, so a long
    // one cannot swell the message.
    return failure(
        c, err::kActionNotImplemented,
        std::string("This ") + (c.dome() ? "Dome" : "SafetyMonitor") + " has no action '" +
            showable(name.substr(0, 40)) + "'" +
            (c.dome() ? " (SupportedActions is empty)." : ": it has GuardView and GuardOverride."));
}

Route putCommand(const Call& c) {
    return failure(c, err::kNotImplemented,
                   "The controller takes no raw commands through this server.");
}

Route no(const Call& c) {
    return flag(c, false);
}

Route yes(const Call& c) {
    return flag(c, true);
}

// A Dome member that a roll-off roof does not have.
Route notImplemented(const Call& c) {
    return failure(
        c, err::kNotImplemented,
        std::string("A roll-off roof has no ") + c.member.name + "; only its shutter moves.");
}

Route putSlaved(const Call& c) {
    return c.flag ? failure(c, err::kNotImplemented,
                            "A roll-off roof cannot be slaved to a telescope.")
                  : done(c);
}

Route getShutterStatus(const Call& c) {
    return number(c, static_cast<int>(shutterStatus(c.v)));
}

Route getSlewing(const Call& c) {
    return flag(c, slewing(c.v));
}

Route getDomeState(const Call& c) {
    // The single members use the same functions on the View. TimeStamp is the reading's time where
    // there is one, which tells a client how old the state is.
    return value(
        c,
        json::array({{{"Name", "ShutterStatus"}, {"Value", static_cast<int>(shutterStatus(c.v))}},
                     {{"Name", "Slewing"}, {"Value", slewing(c.v)}},
                     {{"Name", "TimeStamp"}, {"Value", readingTime(c.v)}}}));
}

// The worker decides, on its own fresh reading, whether the roof moves.
Route putOpenShutter(const Call& c) {
    // The View is not searched for a hindrance here, as it can be older than the worker's reading.
    // With no link at all the request still goes on, and the worker refuses it.
    return asked(c, service::Request::Open);
}

Route putCloseShutter(const Call& c) {
    return asked(c, service::Request::Close);
}

Route putAbortSlew(const Call& c) {
    return asked(c, service::Request::Abort);
}

Route getIsSafe(const Call& c) {
    return flag(c, safety(c.v).safe);
}

Route getMonitorState(const Call& c) {
    return value(c, json::array({{{"Name", "IsSafe"}, {"Value", safety(c.v).safe}},
                                 {{"Name", "TimeStamp"}, {"Value", readingTime(c.v)}}}));
}

using Kind = Parameter::Kind;
constexpr bool GET = true;
constexpr bool PUT = false;

}  // namespace

const std::vector<Member>& commonMembers() {
    // Names are matched exactly, in lower case. The dispatcher's index holds pointers to these
    // rows, so the list must not change once built; it takes the device's own list after this one,
    // and a row there with the same name and verb would win. A Call has a single flag, so a row
    // can give its handler one Bool at most.
    static const std::vector<Member> kMembers = {
        {"connected", GET, Needs::Nothing, getConnected, false},
        {"connected", PUT, Needs::Nothing, putConnected, nullptr, {"Connected", Kind::Bool}},
        {"connecting", GET, Needs::Nothing, getConnecting, false},
        {"connect", PUT, Needs::Nothing, putConnect},
        {"disconnect", PUT, Needs::Nothing, putDisconnect},
        {"description", GET, Needs::Nothing, getDescription, ""},
        {"driverinfo", GET, Needs::Nothing, getDriverInfo, ""},
        {"driverversion", GET, Needs::Nothing, getDriverVersion, ""},
        {"interfaceversion", GET, Needs::Nothing, getInterfaceVersion, 0},
        {"name", GET, Needs::Nothing, getName, ""},
        {"supportedactions", GET, Needs::Nothing, getSupportedActions, json::array()},
        {"action", PUT, Needs::Nothing, putAction, nullptr, {"Action"}, {"Parameters"}},
        {"commandblind",
         PUT,
         Needs::Nothing,
         putCommand,
         nullptr,
         {"Command"},
         {"Raw", Kind::Bool}},
        {"commandbool", PUT, Needs::Nothing, putCommand, nullptr, {"Command"}, {"Raw", Kind::Bool}},
        {"commandstring",
         PUT,
         Needs::Nothing,
         putCommand,
         nullptr,
         {"Command"},
         {"Raw", Kind::Bool}}};
    return kMembers;
}

const std::vector<Member>& domeMembers() {
    // Parameters are checked even for movements the roof lacks: slewtoaltitude without Altitude is
    // HTTP 400, with a good number it is error 0x400. The last three rows use ConnectionOrWorker:
    // while only the SafetyMonitor holds the link, a Dome client is refused until it connects.
    static const std::vector<Member> kMembers = {
        {"altitude", GET, Needs::Nothing, notImplemented, 0.0},
        {"azimuth", GET, Needs::Nothing, notImplemented, 0.0},
        {"canfindhome", GET, Needs::Nothing, no, false},
        {"canpark", GET, Needs::Nothing, no, false},
        {"cansetaltitude", GET, Needs::Nothing, no, false},
        {"cansetazimuth", GET, Needs::Nothing, no, false},
        {"cansetpark", GET, Needs::Nothing, no, false},
        {"cansetshutter", GET, Needs::Nothing, yes, false},
        {"canslave", GET, Needs::Nothing, no, false},
        {"cansyncazimuth", GET, Needs::Nothing, no, false},
        {"slaved", GET, Needs::Nothing, no, false},
        {"slaved", PUT, Needs::Nothing, putSlaved, nullptr, {"Slaved", Kind::Bool}},
        {"findhome", PUT, Needs::Nothing, notImplemented},
        {"park", PUT, Needs::Nothing, notImplemented},
        {"setpark", PUT, Needs::Nothing, notImplemented},
        {"slewtoaltitude",
         PUT,
         Needs::Nothing,
         notImplemented,
         nullptr,
         {"Altitude", Kind::Number}},
        {"slewtoazimuth", PUT, Needs::Nothing, notImplemented, nullptr, {"Azimuth", Kind::Number}},
        {"synctoazimuth", PUT, Needs::Nothing, notImplemented, nullptr, {"Azimuth", Kind::Number}},
        {"shutterstatus", GET, Needs::Connection, getShutterStatus, 0},
        {"slewing", GET, Needs::Connection, getSlewing, false},
        {"athome", GET, Needs::Connection, no, false},
        {"atpark", GET, Needs::Connection, no, false},
        {"devicestate", GET, Needs::Connection, getDomeState, json::array()},
        {"openshutter", PUT, Needs::ConnectionOrWorker, putOpenShutter},
        {"closeshutter", PUT, Needs::ConnectionOrWorker, putCloseShutter},
        {"abortslew", PUT, Needs::ConnectionOrWorker, putAbortSlew}};
    return kMembers;
}

const std::vector<Member>& monitorMembers() {
    // The empty value of issafe is false, so a monitor that is not connected reads as unsafe even
    // to a client that ignores the error number.
    static const std::vector<Member> kMembers = {
        {"issafe", GET, Needs::Connection, getIsSafe, false},
        {"devicestate", GET, Needs::Connection, getMonitorState, json::array()}};
    return kMembers;
}

}  // namespace talvora::alpaca::members
