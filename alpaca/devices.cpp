#include "devices.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "answers.h"
#include "roofstate.h"

namespace talvora::alpaca {

namespace {

using motion::Direction;
using nlohmann::json;

constexpr const char* kDescription = "Talvora roll-off roof: one relay, two limit switches";
constexpr const char* kMonitorDescription =
    "Safe while the Talvora roll-off roof stands open: is the roof open for imaging, not is the "
    "weather good";
constexpr const char* kDriverInfo =
    "talvora-alpaca, the Alpaca server of the Talvora roll-off roof controller";
constexpr int kInterfaceVersion = 3;

// Every member of each device: whether it answers GET and PUT, and for GET the empty value of
// its type, which an error's answer carries too: every GET answer has a Value, as ConformU's
// strict mode wants.
struct Member {
    const char* name;
    bool get;
    bool put;
    json empty;
};

const std::vector<Member>& commonMembers() {
    static const std::vector<Member> kMembers = {{"connected", true, true, false},
                                                 {"connecting", true, false, false},
                                                 {"connect", false, true, nullptr},
                                                 {"disconnect", false, true, nullptr},
                                                 {"description", true, false, ""},
                                                 {"driverinfo", true, false, ""},
                                                 {"driverversion", true, false, ""},
                                                 {"interfaceversion", true, false, 0},
                                                 {"name", true, false, ""},
                                                 {"supportedactions", true, false, json::array()},
                                                 {"devicestate", true, false, json::array()},
                                                 {"action", false, true, nullptr},
                                                 {"commandblind", false, true, nullptr},
                                                 {"commandbool", false, true, nullptr},
                                                 {"commandstring", false, true, nullptr}};
    return kMembers;
}

const std::vector<Member>& domeMembers() {
    static const std::vector<Member> kMembers = {
        {"altitude", true, false, 0.0},          {"athome", true, false, false},
        {"atpark", true, false, false},          {"azimuth", true, false, 0.0},
        {"canfindhome", true, false, false},     {"canpark", true, false, false},
        {"cansetaltitude", true, false, false},  {"cansetazimuth", true, false, false},
        {"cansetpark", true, false, false},      {"cansetshutter", true, false, false},
        {"canslave", true, false, false},        {"cansyncazimuth", true, false, false},
        {"shutterstatus", true, false, 0},       {"slaved", true, true, false},
        {"slewing", true, false, false},         {"abortslew", false, true, nullptr},
        {"closeshutter", false, true, nullptr},  {"findhome", false, true, nullptr},
        {"openshutter", false, true, nullptr},   {"park", false, true, nullptr},
        {"setpark", false, true, nullptr},       {"slewtoaltitude", false, true, nullptr},
        {"slewtoazimuth", false, true, nullptr}, {"synctoazimuth", false, true, nullptr}};
    return kMembers;
}

const std::vector<Member>& monitorMembers() {
    static const std::vector<Member> kMembers = {{"issafe", true, false, false}};
    return kMembers;
}

// The member `name` of a device of `kind`, or null.
const Member* findMember(Device kind, const std::string& name) {
    for (const auto* list :
         {&commonMembers(), kind == Device::Dome ? &domeMembers() : &monitorMembers()}) {
        for (const Member& m : *list) {
            if (name == m.name) {
                return &m;
            }
        }
    }
    return nullptr;
}

// The Dome members that a roll-off roof does not have.
bool notImplementedMember(const std::string& m) {
    static const char* const kMembers[] = {"altitude",      "azimuth",      "findhome",
                                           "park",          "setpark",      "slewtoaltitude",
                                           "slewtoazimuth", "synctoazimuth"};
    return std::find_if(std::begin(kMembers), std::end(kMembers),
                        [&](const char* k) { return m == k; }) != std::end(kMembers);
}

}  // namespace

Outcome deviceRequest(const Request& r, const View& v, std::uint32_t server, Device kind,
                      const std::string& member) {
    Outcome o;
    o.device = kind;
    const bool dome = kind == Device::Dome;
    const bool get = r.method == "GET";
    const std::string type = dome ? "Dome" : "SafetyMonitor";
    const Member* known = findMember(kind, member);
    if (known == nullptr) {
        o.answer = plain(400, "Unknown member '" + member + "' of the " + type + ".");
        return o;
    }
    if (!(get ? known->get : r.method == "PUT" && known->put)) {
        o.answer = plain(405, "Method " + r.method + " is not allowed for " + member + ".");
        return o;
    }
    // An error's answer; to a GET, with the empty value of the member's type.
    const auto failure = [&](const Request& request, std::uint32_t number, int error,
                             const std::string& message) {
        return get ? failedValue(request, number, error, message, known->empty)
                   : alpaca::failure(request, number, error, message);
    };
    const bool connected = v.connected[static_cast<int>(kind)];
    // Parameters first: a missing or invalid one is a malformed request, whatever the state.
    const auto need = [&](const std::string& name, std::string& text) {
        const std::string* p = parameter(r, name);
        if (p == nullptr) {
            o.answer = plain(400, "Missing parameter " + name + ".");
            return false;
        }
        text = *p;
        return true;
    };
    std::string text;
    bool flag = false;
    double number = 0;
    if (!get && (member == "connected" || member == "slaved")) {
        const std::string name = member == "connected" ? "Connected" : "Slaved";
        if (!need(name, text)) {
            return o;
        }
        if (!readBool(text, flag)) {
            o.answer = plain(400, name + " must be true or false, not '" + text + "'.");
            return o;
        }
    } else if (!get && (member == "slewtoaltitude" || member == "slewtoazimuth" ||
                        member == "synctoazimuth")) {
        const std::string name = member == "slewtoaltitude" ? "Altitude" : "Azimuth";
        if (!need(name, text)) {
            return o;
        }
        if (!readDouble(text, number)) {
            o.answer = plain(400, name + " must be a number, not '" + text + "'.");
            return o;
        }
    } else if (!get && member == "action") {
        if (!need("Action", text) || !need("Parameters", text)) {
            return o;
        }
    } else if (!get && member.rfind("command", 0) == 0) {
        if (!need("Command", text) || !need("Raw", text)) {
            return o;
        }
        if (!readBool(text, flag)) {
            o.answer = plain(400, "Raw must be true or false, not '" + text + "'.");
            return o;
        }
    }

    // Members that need no connection.
    if (get) {
        if (member == "connected") {
            o.answer = value(r, server, connected);
            return o;
        }
        if (member == "connecting") {
            o.answer = value(r, server, v.linkPending);
            return o;
        }
        if (member == "description") {
            o.answer = value(r, server, dome ? kDescription : kMonitorDescription);
            return o;
        }
        if (member == "driverinfo") {
            o.answer = value(r, server, kDriverInfo);
            return o;
        }
        if (member == "driverversion") {
            o.answer = value(r, server, v.version);
            return o;
        }
        if (member == "interfaceversion") {
            o.answer = value(r, server, kInterfaceVersion);
            return o;
        }
        if (member == "name") {
            o.answer = value(r, server, deviceName(v.number, kind));
            return o;
        }
        if (member == "supportedactions") {
            o.answer = value(r, server, json::array());
            return o;
        }
        if (member == "cansetshutter") {
            o.answer = value(r, server, true);
            return o;
        }
        if (member.rfind("can", 0) == 0) {
            o.answer = value(r, server, false);
            return o;
        }
        if (member == "slaved") {
            o.answer = value(r, server, false);
            return o;
        }
    } else {
        if ((member == "connected" && flag) || member == "connect") {
            if (!connected && v.settings.address.empty()) {
                o.answer = failure(r, server, err::kNotConnected,
                                   "No controller address is set: enter it on the setup page (" +
                                       setupPath(v.number) + ").");
                return o;
            }
        }
        // The server knows whether the roof's link is already up for the other device.
        if (member == "connected") {
            o.answer = done(r, server);
            o.action = flag ? (connected ? Action::None : Action::LinkAndWait) : Action::Unlink;
            return o;
        }
        if (member == "connect") {
            o.answer = done(r, server);
            o.action = connected ? Action::None : Action::Link;
            return o;
        }
        if (member == "disconnect") {
            o.answer = done(r, server);
            o.action = Action::Unlink;
            return o;
        }
        if (member == "action") {
            o.answer = failure(r, server, err::kActionNotImplemented,
                               "This " + type + " has no actions (SupportedActions is empty).");
            return o;
        }
        if (member.rfind("command", 0) == 0) {
            o.answer = failure(r, server, err::kNotImplemented,
                               "The controller takes no raw commands through this server.");
            return o;
        }
        if (member == "slaved") {
            o.answer = flag ? failure(r, server, err::kNotImplemented,
                                      "A roll-off roof cannot be slaved to a telescope.")
                            : done(r, server);
            return o;
        }
    }
    if (!dome) {
        if (!connected) {
            o.answer = failure(r, server, err::kNotConnected,
                               "The safety monitor is not connected: PUT Connected=true first.");
            return o;
        }
        const Safety s = safety(v);
        if (member == "issafe") {
            o.answer = value(r, server, s.safe);
        } else {
            o.answer = value(r, server,
                             json::array({{{"Name", "IsSafe"}, {"Value", s.safe}},
                                          {{"Name", "TimeStamp"}, {"Value", v.now}}}));
        }
        return o;
    }
    if (notImplementedMember(member)) {
        o.answer = failure(r, server, err::kNotImplemented,
                           "A roll-off roof has no " + member + "; only its shutter moves.");
        return o;
    }

    // The hardware. A roof whose link only the safety monitor holds moves for no Dome client
    // that has not connected; with no link at all the worker says so itself.
    const bool moving =
        member == "openshutter" || member == "closeshutter" || member == "abortslew";
    if (!connected && (!moving || v.roof.linked)) {
        o.answer = failure(r, server, err::kNotConnected,
                           "The roof is not connected: PUT Connected=true first.");
        return o;
    }
    if (member == "shutterstatus") {
        o.answer = value(r, server, static_cast<int>(shutterStatus(v)));
    } else if (member == "slewing") {
        // A close that waits for the mount is under way, nothing sent yet: the shutter is
        // still what its limits say.
        o.answer = value(r, server, slewing(v) || v.roof.waitingForMount);
    } else if (member == "athome" || member == "atpark") {
        o.answer = value(r, server, false);
    } else if (member == "devicestate") {
        o.answer = value(
            r, server,
            json::array({{{"Name", "ShutterStatus"}, {"Value", static_cast<int>(shutterStatus(v))}},
                         {{"Name", "Slewing"}, {"Value", slewing(v) || v.roof.waitingForMount}}}));
    } else if (member == "openshutter" || member == "closeshutter" || member == "abortslew") {
        // The worker decides, on its own fresh reading, whether the roof moves; until it has,
        // the answer is no success.
        o.action = member == "openshutter"    ? Action::Open
                   : member == "closeshutter" ? Action::Close
                                              : Action::Abort;
        o.answer = decidedAnswer(r, o.action, service::Decision{}, server);
    } else {
        o.answer = plain(400, "Unknown member '" + member + "' of the Dome.");
    }
    return o;
}

}  // namespace talvora::alpaca
