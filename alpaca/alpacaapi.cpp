#include "alpacaapi.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "answers.h"
#include "devices.h"
#include "observatory.h"
#include "roofsentences.h"
#include "setuppages.h"

namespace talvora::alpaca {

namespace {

using motion::Direction;
using nlohmann::json;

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
        // Each roof's Dome, then its SafetyMonitor of the same number.
        json devices = json::array();
        for (std::size_t n = 0; n < v.site.size(); ++n) {
            const int number = static_cast<int>(n);
            const bool own = number == v.number;
            devices.push_back({{"DeviceName", deviceName(number)},
                               {"DeviceType", "Dome"},
                               {"DeviceNumber", n},
                               {"UniqueID", own ? v.uniqueId : v.site[n].uniqueId}});
            devices.push_back({{"DeviceName", deviceName(number, Device::SafetyMonitor)},
                               {"DeviceType", "SafetyMonitor"},
                               {"DeviceNumber", n},
                               {"UniqueID", own ? v.monitorUniqueId : v.site[n].monitorUniqueId}});
        }
        o.answer = value(r, server, devices);
    } else {
        o.answer = plain(400, "Unknown management request '" + rest + "'.");
    }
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

std::string deviceName(int number, Device device) {
    const std::string roof =
        number == 0 ? "Talvora Roof" : "Talvora Roof " + std::to_string(number);
    return device == Device::Dome ? roof : roof + " Safety";
}

Safety safety(const View& v) {
    const auto unsafe = [](std::string why) { return Safety{false, std::move(why)}; };
    if (!v.roof.linked) {
        return unsafe(v.linkPending ? "the roof is being connected" : "the roof is not connected");
    }
    // Two polls: one reading late is no news yet; two are.
    if (v.readingAgeSeconds < 0 || v.readingAgeSeconds > 2 * v.pollSeconds + 0.25 ||
        !v.roof.limits.ok) {
        return unsafe("the controller gives no fresh reading of the roof");
    }
    if (slewing(v)) {
        return unsafe(slewDirection(v) == Direction::Open ? "the roof is opening"
                                                          : "the roof is closing");
    }
    if (!v.holder.empty()) {
        return unsafe(v.holder + " moves the roof");
    }
    const motion::LimitReading& l = v.roof.limits;
    if (l.both()) {
        return unsafe("both limit switches read on");
    }
    if (l.at(Direction::Close)) {
        return unsafe("the roof is closed");
    }
    if (!l.at(Direction::Open)) {
        return unsafe("the roof stands between its limits");
    }
    for (int i = 0; i < 2; ++i) {
        const service::InterlockReading reading = v.roof.interlocks[i];
        if (reading == service::InterlockReading::Off ||
            reading == service::InterlockReading::Allows) {
            continue;
        }
        const std::string name = motion::interlockName(static_cast<motion::Interlock>(i));
        return unsafe("the " + name +
                      (reading == service::InterlockReading::Refuses  ? " refuses"
                       : reading == service::InterlockReading::Failed ? " gives no reading"
                                                                      : " is not read yet"));
    }
    return {true, ""};
}

std::string safetySentence(const Safety& s) {
    return s.safe ? "Safe for imaging" : "Not safe for imaging: " + s.reason;
}

int addressedRoof(const Request& r) {
    const std::string& p = r.path;
    std::string rest;
    for (const char* prefix :
         {"/api/v1/dome/", "/api/v1/safetymonitor/", "/setup/v1/dome/", "/roof/"}) {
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
        return setupRequest(r, v, false);
    }
    const int addressed = addressedRoof(r);
    const int known = static_cast<int>(v.site.size());
    if (p.rfind("/setup/v1/dome/", 0) == 0 && p.size() > 6 &&
        p.compare(p.size() - 6, 6, "/setup") == 0) {
        // The setup page of each roof, and of the next one, which adds it.
        if (addressed >= 0 && addressed == v.number && addressed <= known &&
            p == setupPath(addressed)) {
            return setupRequest(r, v, true);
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
    if (parts[1] != "dome" && parts[1] != "safetymonitor") {
        o.answer = plain(400, "Unknown device type '" + parts[1] +
                                  "': this server has domes and safety monitors.");
        return o;
    }
    if (addressed < 0 || addressed != v.number || v.added || addressed >= known) {
        o.answer = plain(400, "Unknown device number '" + parts[2] + "': " +
                                  (known == 1 ? std::string("the dome is number 0.")
                                              : "the domes are numbers 0 to " +
                                                    std::to_string(known - 1) + "."));
        return o;
    }
    return deviceRequest(r, v, server, parts[1] == "dome" ? Device::Dome : Device::SafetyMonitor,
                         parts[3]);
}

}  // namespace talvora::alpaca
