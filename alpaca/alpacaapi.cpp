#include "alpacaapi.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "inputcheck.h"
#include "observatory.h"
#include "roofsentences.h"

namespace talvora::alpaca {

namespace {

using motion::Direction;
using nlohmann::json;

constexpr const char* kDescription = "Talvora roll-off roof: one relay, two limit switches";
constexpr const char* kDriverInfo =
    "talvora-alpaca, the Alpaca server of the Talvora roll-off roof controller";
constexpr int kInterfaceVersion = 3;

bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A parameter by the Alpaca rules: any casing in a GET query, exactly as named in a PUT form.
const std::string* parameter(const Request& r, const std::string& name) {
    if (r.method == "GET") {
        for (const auto& [key, value] : r.query) {
            if (sameText(key, name)) {
                return &value;
            }
        }
        return nullptr;
    }
    for (const auto& [key, value] : r.form) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

Answer plain(int status, const std::string& text) {
    return {status, "text/plain; charset=utf-8", text};
}

json envelope(const Request& r, std::uint32_t server, int error, const std::string& message) {
    json j;
    j["ClientTransactionID"] = clientTransaction(r);
    j["ServerTransactionID"] = server;
    j["ErrorNumber"] = error;
    j["ErrorMessage"] = message;
    return j;
}

Answer jsonAnswer(const json& j) {
    return {200, "application/json", j.dump(-1, ' ', false, json::error_handler_t::replace)};
}

Answer value(const Request& r, std::uint32_t server, json v) {
    json j = envelope(r, server, 0, "");
    j["Value"] = std::move(v);
    return jsonAnswer(j);
}

Answer done(const Request& r, std::uint32_t server) {
    return jsonAnswer(envelope(r, server, 0, ""));
}

Answer failure(const Request& r, std::uint32_t server, int error, const std::string& message) {
    return jsonAnswer(envelope(r, server, error, message));
}

bool readBool(const std::string& text, bool& out) {
    if (sameText(text, "true")) {
        out = true;
        return true;
    }
    if (sameText(text, "false")) {
        out = false;
        return true;
    }
    return false;
}

bool readDouble(const std::string& text, double& out) {
    std::string problem;
    return readNumber(text, out, problem);
}

std::string html(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string page(const std::string& title, const std::string& body, const std::string& nonce) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           html(title) + "</title><style nonce=\"" + nonce +
           "\">body{background:#140606;color:#e8b4a8;font:16px sans-serif;"
           "margin:1.5em;max-width:40em}a{color:#ff8a70}label{display:block;margin:.8em 0 .2em}"
           "input{background:#2a0d0a;color:#ffd0c4;border:1px solid #7a2a20;padding:.4em;"
           "font-size:1em}button{margin-top:1em;padding:.5em 1.2em;font-size:1em;"
           "background:#5a1a12;color:#ffd0c4;border:1px solid #a33}</style></head><body><h1>" +
           html(title) + "</h1>\n" + body + "\n</body></html>\n";
}

Answer htmlAnswer(const View& v, int status, const std::string& title, const std::string& body) {
    return {status, "text/html; charset=utf-8", page(title, body, v.nonce), v.nonce};
}

std::string setupPath(int number) {
    return "/setup/v1/dome/" + std::to_string(number) + "/setup";
}

std::string hiddenToken(const View& v) {
    return "<input type=\"hidden\" name=\"token\" value=\"" + html(v.setupToken) + "\">\n";
}

Answer setupForm(const View& v, const std::string& note) {
    const SettingsView& s = v.settings;
    const std::string number = std::to_string(v.number);
    std::string body = note.empty() ? "" : "<p>" + html(note) + "</p>\n";
    if (v.added) {
        body += "<p>A new roof: Store adds it as device " + number + ", " +
                html(deviceName(v.number)) + " (Dome), beside the others.</p>\n";
    } else {
        body += "<p>Device " + number + ": " + html(deviceName(v.number)) + " (Dome). UniqueID " +
                html(v.uniqueId) + ". talvora-alpaca " + html(v.version) + ".</p>\n";
    }
    if (v.roof.linked) {
        body += "<p>The roof is connected: disconnect it first to change these.</p>\n";
    }
    body += "<form method=\"post\" action=\"" + setupPath(v.number) + "\">\n" + hiddenToken(v) +
            "<label for=\"IpAddress\">Controller address (host name or IPv4 address; port "
            "10000)</label><input id=\"IpAddress\" name=\"IpAddress\" value=\"" +
            html(s.address) +
            "\">\n"
            "<label for=\"RelayPulseTime\">Relay pulse (seconds, 0.05 to 30)</label>"
            "<input id=\"RelayPulseTime\" name=\"RelayPulseTime\" value=\"" +
            html(s.pulseSeconds) +
            "\">\n"
            "<label><input type=\"checkbox\" name=\"checkSafeInput3\" value=\"1\"" +
            (s.checkSafe ? " checked" : "") +
            "> The roof moves only while the safe-to-move input (2) reads 0</label>\n"
            "<label><input type=\"checkbox\" name=\"checkSafeInput8\" value=\"1\"" +
            (s.checkMountParked ? " checked" : "") +
            "> The roof moves only while the mount-parked input (7) reads 0</label>\n"
            "<label for=\"TravelTimeout\">Travel time-out (seconds, 1 to 86400)</label>"
            "<input id=\"TravelTimeout\" name=\"TravelTimeout\" value=\"" +
            html(s.travelTimeout) +
            "\">\n"
            "<button type=\"submit\">Store</button>\n</form>";
    if (!v.added && v.number > 0 && v.number + 1 == static_cast<int>(v.site.size())) {
        // Only the last: the others keep their numbers, which clients know them by.
        body += "\n<form method=\"post\" action=\"" + setupPath(v.number) + "\">\n" +
                hiddenToken(v) +
                "<input type=\"hidden\" name=\"remove\" value=\"1\">\n"
                "<button type=\"submit\">Remove this roof from the server</button>\n</form>";
    }
    body += "\n<p><a href=\"/setup\">Every roof of this server</a></p>";
    return htmlAnswer(v, 200, deviceName(v.number) + ": setup", body);
}

// The Dome members that a roll-off roof does not have.
bool notImplementedMember(const std::string& m) {
    static const char* const kMembers[] = {"altitude",      "azimuth",      "findhome",
                                           "park",          "setpark",      "slewtoaltitude",
                                           "slewtoazimuth", "synctoazimuth"};
    return std::find_if(std::begin(kMembers), std::end(kMembers),
                        [&](const char* k) { return m == k; }) != std::end(kMembers);
}

bool getMember(const std::string& m) {
    static const char* const kMembers[] = {
        "connected",        "connecting",    "description",      "driverinfo",    "driverversion",
        "interfaceversion", "name",          "supportedactions", "devicestate",   "altitude",
        "athome",           "atpark",        "azimuth",          "canfindhome",   "canpark",
        "cansetaltitude",   "cansetazimuth", "cansetpark",       "cansetshutter", "canslave",
        "cansyncazimuth",   "shutterstatus", "slaved",           "slewing"};
    return std::find_if(std::begin(kMembers), std::end(kMembers),
                        [&](const char* k) { return m == k; }) != std::end(kMembers);
}

bool putMember(const std::string& m) {
    static const char* const kMembers[] = {
        "connected",     "connect",       "disconnect", "action",       "commandblind",
        "commandbool",   "commandstring", "abortslew",  "closeshutter", "findhome",
        "openshutter",   "park",          "setpark",    "slaved",       "slewtoaltitude",
        "slewtoazimuth", "synctoazimuth"};
    return std::find_if(std::begin(kMembers), std::end(kMembers),
                        [&](const char* k) { return m == k; }) != std::end(kMembers);
}

Outcome device(const Request& r, const View& v, std::uint32_t server, const std::string& member) {
    Outcome o;
    const bool get = r.method == "GET";
    if (!(get ? getMember(member) : r.method == "PUT" && putMember(member))) {
        if (getMember(member) || putMember(member)) {
            o.answer = plain(405, "Method " + r.method + " is not allowed for " + member + ".");
        } else {
            o.answer = plain(400, "Unknown member '" + member + "' of the Dome.");
        }
        return o;
    }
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
            o.answer = value(r, server, v.roof.linked);
            return o;
        }
        if (member == "connecting") {
            o.answer = value(r, server, v.linkPending);
            return o;
        }
        if (member == "description") {
            o.answer = value(r, server, kDescription);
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
            o.answer = value(r, server, deviceName(v.number));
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
            if (!v.roof.linked && v.settings.address.empty()) {
                o.answer = failure(r, server, err::kNotConnected,
                                   "No controller address is set: enter it on the setup page (" +
                                       setupPath(v.number) + ").");
                return o;
            }
        }
        if (member == "connected") {
            o.answer = done(r, server);
            o.action = flag ? (v.roof.linked ? Action::None : Action::LinkAndWait) : Action::Unlink;
            return o;
        }
        if (member == "connect") {
            o.answer = done(r, server);
            o.action = v.roof.linked ? Action::None : Action::Link;
            return o;
        }
        if (member == "disconnect") {
            o.answer = done(r, server);
            o.action = Action::Unlink;
            return o;
        }
        if (member == "action") {
            o.answer = failure(r, server, err::kActionNotImplemented,
                               "This roof has no actions (SupportedActions is empty).");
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
    if (notImplementedMember(member)) {
        o.answer = failure(r, server, err::kNotImplemented,
                           "A roll-off roof has no " + member + "; only its shutter moves.");
        return o;
    }

    // The hardware.
    if (!v.roof.linked && member != "openshutter" && member != "closeshutter" &&
        member != "abortslew") {
        o.answer = failure(r, server, err::kNotConnected,
                           "The roof is not connected: PUT Connected=true first.");
        return o;
    }
    if (member == "shutterstatus") {
        o.answer = value(r, server, static_cast<int>(shutterStatus(v)));
    } else if (member == "slewing") {
        o.answer = value(r, server, slewing(v));
    } else if (member == "athome" || member == "atpark") {
        o.answer = value(r, server, false);
    } else if (member == "devicestate") {
        o.answer = value(
            r, server,
            json::array({{{"Name", "ShutterStatus"}, {"Value", static_cast<int>(shutterStatus(v))}},
                         {{"Name", "Slewing"}, {"Value", slewing(v)}}}));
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

Outcome management(const Request& r, const View& v, std::uint32_t server, const std::string& rest) {
    Outcome o;
    if (r.method != "GET") {
        o.answer = plain(405, "The management API answers GET only.");
        return o;
    }
    if (rest == "apiversions") {
        o.answer = value(r, server, json::array({1}));
    } else if (rest == "v1/description") {
        o.answer = value(r, server,
                         {{"ServerName", "talvora-alpaca"},
                          {"Manufacturer", "Nocterra Astonomy"},
                          {"ManufacturerVersion", v.version},
                          {"Location", v.location}});
    } else if (rest == "v1/configureddevices") {
        json devices = json::array();
        for (std::size_t n = 0; n < v.site.size(); ++n) {
            devices.push_back(
                {{"DeviceName", deviceName(static_cast<int>(n))},
                 {"DeviceType", "Dome"},
                 {"DeviceNumber", n},
                 {"UniqueID", static_cast<int>(n) == v.number ? v.uniqueId : v.site[n].uniqueId}});
        }
        o.answer = value(r, server, devices);
    } else {
        o.answer = plain(400, "Unknown management request '" + rest + "'.");
    }
    return o;
}

Outcome setup(const Request& r, const View& v, bool devicePage) {
    Outcome o;
    if (!devicePage) {
        if (r.method != "GET") {
            o.answer = plain(405, "The setup page answers GET only.");
            return o;
        }
        std::string body = "<p>Server talvora-alpaca " + html(v.version) + ", Alpaca port " +
                           std::to_string(v.alpacaPort) + ".</p>\n";
        for (std::size_t n = 0; n < v.site.size(); ++n) {
            const int number = static_cast<int>(n);
            body += "<p>Device " + std::to_string(n) + ": <a href=\"" + setupPath(number) + "\">" +
                    html(deviceName(number)) + " (Dome)</a>, " +
                    (v.site[n].address.empty() ? std::string("no controller address")
                                               : "controller " + html(v.site[n].address)) +
                    ", UniqueID " + html(v.site[n].uniqueId) + ".</p>\n";
        }
        const int next = static_cast<int>(v.site.size());
        body += "<p><a href=\"" + setupPath(next) + "\">Add a roof (device " +
                std::to_string(next) + ")</a></p>\n<p><a href=\"/\">The roofs</a></p>";
        o.answer = htmlAnswer(v, 200, "talvora-alpaca", body);
        return o;
    }
    if (r.method == "GET") {
        o.answer = setupForm(v, "");
        return o;
    }
    if (r.method != "POST") {
        o.answer = plain(405, "The setup form answers GET and POST.");
        return o;
    }
    const auto field = [&](const std::string& name) -> const std::string* {
        for (const auto& [key, value] : r.form) {
            if (key == name) {
                return &value;
            }
        }
        return nullptr;
    };
    // A page of another site can post here from the user's browser; only this server's own
    // form carries the token.
    const std::string* token = field("token");
    const std::string title = deviceName(v.number) + ": setup";
    if (token == nullptr || v.setupToken.empty() || *token != v.setupToken) {
        o.answer = htmlAnswer(v, 403, title,
                              "<p>This form is out of date or did not come from this server: "
                              "nothing was stored. <a href=\"" +
                                  setupPath(v.number) + "\">Open the setup page again</a>.</p>");
        return o;
    }
    if (v.roof.linked || v.linkPending) {
        o.answer = htmlAnswer(v, 409, title,
                              "<p>The roof is connected: nothing was stored. Disconnect it "
                              "first.</p>");
        return o;
    }
    if (field("remove") != nullptr) {
        if (v.added || v.number == 0 || v.number + 1 != static_cast<int>(v.site.size())) {
            o.answer = htmlAnswer(
                v, 400, title,
                "<p>Nothing was removed: only the last roof (device " +
                    std::to_string(v.site.size() - 1) +
                    ", not device 0) can be removed, so that every other roof keeps the number "
                    "its clients know it by. Change this roof's settings instead.</p>");
            return o;
        }
        o.action = Action::RemoveRoof;
        o.answer = roofRemovedPage(v, v.number, "");
        return o;
    }
    Parameters store;
    for (const char* key : {"IpAddress", "RelayPulseTime", "TravelTimeout"}) {
        const std::string* given = field(key);
        std::string problem;
        if (given == nullptr || !checkNewSetting(key, *given, problem)) {
            o.answer =
                setupForm(v, "Nothing was stored: " +
                                 (given == nullptr ? std::string(key) + " is missing." : problem));
            o.answer.status = 400;
            return o;
        }
        store.emplace_back(key, *given);
    }
    // One roof per controller: two would be two movers of one roof.
    const std::string& address = store.front().second;
    for (std::size_t n = 0; n < v.site.size(); ++n) {
        if (static_cast<int>(n) != v.number && !address.empty() &&
            sameText(v.site[n].address, address)) {
            o.answer = setupForm(
                v, "Nothing was stored: " + address + " is already the controller of " +
                       deviceName(static_cast<int>(n)) + " (device " + std::to_string(n) + ").");
            o.answer.status = 400;
            return o;
        }
    }
    for (const char* key : {"checkSafeInput3", "checkSafeInput8"}) {
        const std::string* given = field(key);
        // A checkbox that is not ticked is not sent.
        const std::string text = given == nullptr ? "0" : *given;
        std::string problem;
        if (!checkSetting(key, text, problem)) {
            o.answer = setupForm(v, "Nothing was stored: " + problem);
            o.answer.status = 400;
            return o;
        }
        store.emplace_back(key, text);
    }
    o.action = Action::StoreSettings;
    o.store = std::move(store);
    // The server shows the page again once the values are stored, or says why they were not.
    o.answer = setupStoredPage(v, "");
    return o;
}

}  // namespace

const std::string* header(const Request& r, const std::string& name) {
    for (const auto& [key, value] : r.headers) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

std::uint32_t clientTransaction(const Request& r) {
    const std::string* text = parameter(r, "ClientTransactionID");
    if (text == nullptr || text->empty() || text->size() > 10 ||
        !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    const unsigned long long n = std::strtoull(text->c_str(), nullptr, 10);
    return n <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(n) : 0;
}

bool slewing(const View& v) {
    return v.roof.moving;
}

Direction slewDirection(const View& v) {
    return v.roof.direction;
}

bool workerRequest(Action action, service::Request& request) {
    switch (action) {
        case Action::Link:
        case Action::LinkAndWait:
            request = service::Request::Link;
            return true;
        case Action::Unlink:
            request = service::Request::Unlink;
            return true;
        case Action::Open:
            request = service::Request::Open;
            return true;
        case Action::Close:
            request = service::Request::Close;
            return true;
        case Action::Abort:
            request = service::Request::Abort;
            return true;
        case Action::None:
        case Action::StoreSettings:
        case Action::RemoveRoof:
            break;
    }
    return false;
}

Hindrance hindrance(const View& v, Direction d) {
    Hindrance h;
    if (slewing(v)) {
        h.kind = Hindrance::Kind::Moving;
        h.moving = slewDirection(v);
    } else if (v.roof.limits.at(d)) {
        h.kind = Hindrance::Kind::AlreadyThere;
    } else {
        for (int i = 0; i < 2; ++i) {
            const service::InterlockReading reading = v.roof.interlocks[i];
            if (reading == service::InterlockReading::Refuses ||
                reading == service::InterlockReading::Failed) {
                h.kind = Hindrance::Kind::Interlock;
                h.interlock = static_cast<motion::Interlock>(i);
                h.answered = reading == service::InterlockReading::Refuses;
                break;
            }
        }
    }
    return h;
}

Shutter shutterStatus(const View& v) {
    if (slewing(v)) {
        return slewDirection(v) == Direction::Open ? Shutter::Opening : Shutter::Closing;
    }
    const motion::LimitReading& l = v.roof.limits;
    if (l.at(Direction::Open)) {
        return Shutter::Open;
    }
    if (l.at(Direction::Close)) {
        return Shutter::Closed;
    }
    // Both limits on, no reading, or standing part-way: never Open before it is open.
    return Shutter::Error;
}

Answer decidedAnswer(const Request& r, Action, const service::Decision& d, std::uint32_t server) {
    using Outcome = service::Decision::Outcome;
    using Reason = service::Decision::Reason;
    if (!d.decided()) {
        return failure(
            r, server, err::kDriverError,
            "the roof's worker did not decide within " + std::to_string(kDecisionWaitSeconds) +
                " s (is the controller slow?); " +
                (d.reason == Reason::Withdrawn ? "the request was withdrawn and nothing was sent."
                                               : "it may still act on it: read ShutterStatus."));
    }
    if (d.outcome != Outcome::Refused) {
        return done(r, server);
    }
    const bool link = d.reason == Reason::NotLinked || d.reason == Reason::Unlinked ||
                      d.reason == Reason::LinkFailed;
    return failure(r, server, link ? err::kNotConnected : err::kInvalidOperation,
                   service::decisionSentence(d, "AbortSlew"));
}

Answer setupStoredPage(const View& v, const std::string& problem) {
    if (!problem.empty()) {
        Answer a = setupForm(v, "Nothing was stored: " + problem);
        a.status = 500;
        return a;
    }
    return setupForm(v, v.added ? "Stored: the roof is added."
                                : "Stored. The new settings take effect at the next connection.");
}

Answer roofRemovedPage(const View& v, int number, const std::string& problem) {
    const std::string said = problem.empty()
                                 ? deviceName(number) + " (device " + std::to_string(number) +
                                       ") is removed from this server."
                                 : "Nothing was removed: " + problem;
    return htmlAnswer(
        v, problem.empty() ? 200 : 500, "talvora-alpaca",
        "<p>" + html(said) + "</p>\n<p><a href=\"/setup\">Every roof of this " + "server</a></p>");
}

std::string deviceName(int number) {
    return number == 0 ? "Talvora Roof" : "Talvora Roof " + std::to_string(number);
}

int addressedRoof(const Request& r) {
    const std::string& p = r.path;
    std::string rest;
    for (const char* prefix : {"/api/v1/dome/", "/setup/v1/dome/", "/roof/"}) {
        if (p.rfind(prefix, 0) == 0) {
            rest = p.substr(std::char_traits<char>::length(prefix));
            break;
        }
    }
    const std::size_t slash = rest.find('/');
    const std::string digits = rest.substr(0, slash);
    // The number as it is written: a client that asks for "01" or "+1" asks for no device.
    if (slash == std::string::npos || digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0')) {
        return -1;
    }
    return std::stoi(digits);
}

Outcome answer(const Request& r, const View& v, std::uint32_t server) {
    const std::string& p = r.path;
    Outcome o;
    if (p.rfind("/management/", 0) == 0) {
        return management(r, v, server, p.substr(12));
    }
    if (p == "/setup" || p == "/setup/") {
        return setup(r, v, false);
    }
    const int addressed = addressedRoof(r);
    const int known = static_cast<int>(v.site.size());
    if (p.rfind("/setup/v1/dome/", 0) == 0 && p.size() > 6 &&
        p.compare(p.size() - 6, 6, "/setup") == 0) {
        // The setup page of each roof, and of the next one, which adds it.
        if (addressed >= 0 && addressed == v.number && addressed <= known &&
            p == setupPath(addressed)) {
            return setup(r, v, true);
        }
        o.answer = plain(404, "No such setup page: the roofs are devices 0 to " +
                                  std::to_string(known - 1) + ", and device " +
                                  std::to_string(known) + "'s page adds one.");
        return o;
    }
    if (observatory(r, v, o)) {
        return o;
    }
    if (p.rfind("/api/", 0) != 0) {
        o.answer = plain(404, "Not found: " + p);
        return o;
    }
    // /api/{version}/{device type}/{device number}/{member}
    std::vector<std::string> parts;
    std::size_t at = 5;
    while (at <= p.size()) {
        const std::size_t slash = p.find('/', at);
        parts.push_back(p.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) {
            break;
        }
        at = slash + 1;
    }
    if (parts.size() != 4) {
        o.answer = plain(400, "An Alpaca request is /api/v1/{device type}/{number}/{member}.");
        return o;
    }
    if (parts[0] != "v1") {
        o.answer = plain(400, "Unknown API version '" + parts[0] + "': this server speaks v1.");
        return o;
    }
    if (parts[1] != "dome") {
        o.answer = plain(400, "Unknown device type '" + parts[1] + "': this server has a dome.");
        return o;
    }
    if (addressed < 0 || addressed != v.number || v.added || addressed >= known) {
        o.answer = plain(400, "Unknown device number '" + parts[2] + "': " +
                                  (known == 1 ? std::string("the dome is number 0.")
                                              : "the domes are numbers 0 to " +
                                                    std::to_string(known - 1) + "."));
        return o;
    }
    return device(r, v, server, parts[3]);
}

}  // namespace talvora::alpaca
