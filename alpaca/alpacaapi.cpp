/*
 * Routes one request by its path. answer() first checks the client's numbers for /api/ and
 * /management/ paths, then hands the request to the management answers, to the device members, or
 * to the setup and observatory pages; a path that none of them takes gets 404. The addressed
 * device number is passed down beside the View, and the two must name the same roof, or a device
 * request is refused.
 */
#include "alpacaapi.h"

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "devicenames.h"
#include "devices.h"
#include "envelope.h"
#include "htmlpages.h"
#include "observatory.h"
#include "roofsentences.h"
#include "setuppages.h"

namespace talvora::alpaca {

namespace {

using motion::Direction;
using nlohmann::json;

// Neither of these is the API that clients poll: kept apart from its code.
[[gnu::noinline]] Route management(const Request& r, const View& v, std::uint32_t server,
                                   const std::string& rest) {
    Route o;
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
            // The View's own IDs take the place of the site list's for the roof it was made for.
            // With number 1 and two roofs, roof 0 is listed from site[0] and roof 1 from the View;
            // for a roof still to be added the number lies past the end, so the whole list comes
            // from site.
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

// The setup pages and the observatory's page, its status and its buttons: true when the path
// is one, with its answer in `o`.
[[gnu::noinline]] bool answerPage(const Request& r, const View& v, int addressed, int known,
                                  Route& o) {
    const std::string& p = r.path;
    if (p == "/setup" || p == "/setup/") {
        o = setupRequest(r, v, false);
        return true;
    }
    // Prefix and suffix may share a slash: /setup/v1/dome/setup passes this test too, names no
    // number, and gets the 404 below instead of going on to observatory().
    if (startsWith(p, "/setup/v1/dome/") && p.size() > 6 &&
        p.compare(p.size() - 6, 6, "/setup") == 0) {
        // The setup page of each roof, and of the next one, which adds it.
        if (addressed >= 0 && addressed == v.number && addressed <= known &&
            p == setupPath(addressed)) {
            // Equality with setupPath() shuts out longer paths such as /setup/v1/dome/0/x/setup,
            // which still address roof 0. With two roofs, known is 2, so device 2's page is the
            // one that adds a roof.
            o = setupRequest(r, v, true);
            return true;
        }
        o.answer = plain(404, "No such setup page: the roofs are devices 0 to " +
                                  std::to_string(known - 1) + ", and device " +
                                  std::to_string(known) + "'s page adds one.");
        return true;
    }
    return observatory(r, v, o);
}

// /api/{version}/{device type}/{device number}/{member}
Route apiRequest(const Request& r, const View& v, std::uint32_t server, int addressed, int known) {
    Route o;
    std::string_view parts[5];
    std::size_t count = 0;
    const std::string_view path = r.path;
    std::size_t at = 5;
    // For /api/v1/dome/0/slewing the parts begin at 5, 8, 13 and 15, and the count is 4. An `at`
    // equal to the size still gives a part, an empty one: a slash after the member makes five
    // parts and is refused below, while /api/v1/dome/0/ has four and fails later as an unknown
    // member.
    while (at <= path.size() && count < 5) {
        const std::size_t slash = path.find('/', at);
        parts[count++] = path.substr(at, slash == std::string_view::npos ? slash : slash - at);
        if (slash == std::string_view::npos) {
            break;
        }
        at = slash + 1;
    }
    if (count != 4) {
        o.answer = plain(400, "An Alpaca request is /api/v1/{device type}/{number}/{member}.");
        return o;
    }
    if (parts[0] != "v1") {
        o.answer = plain(
            400, "Unknown API version '" + std::string(parts[0]) + "': this server speaks v1.");
        return o;
    }
    if (parts[1] != "dome" && parts[1] != "safetymonitor") {
        o.answer = plain(400, "Unknown device type '" + std::string(parts[1]) +
                                  "': this server has domes and safety monitors.");
        return o;
    }
    // -1 stands for a number that is missing or not written plainly, such as 01. The View must be
    // of the roof asked for, or one roof's state would answer for another; a roof still to be
    // added has a setup page but no devices.
    if (addressed < 0 || addressed != v.number || v.added || addressed >= known) {
        // Named after the type asked for: a safety monitor's client reads of safety monitors.
        const std::string type = parts[1] == "dome" ? "dome" : "safety monitor";
        o.answer = plain(400, "Unknown device number '" + std::string(parts[2]) + "': " +
                                  (known == 1 ? "the " + type + " is number 0."
                                              : "the " + type + "s are numbers 0 to " +
                                                    std::to_string(known - 1) + "."));
        return o;
    }
    return deviceRequest(r, v, server, parts[1] == "dome" ? Device::Dome : Device::SafetyMonitor,
                         std::string(parts[3]));
}

}  // namespace

Route answer(const Request& r, const View& v, std::uint32_t server) {
    return answer(r, v, server, addressedRoof(r));
}

Route answer(const Request& r, const View& v, std::uint32_t server, int addressed) {
    const std::string& p = r.path;
    const bool api = startsWith(p, "/api/");
    const bool managing = !api && startsWith(p, "/management/");
    Route o;
    if (api || managing) {
        // The client's own numbers are checked first, for every device and member alike.
        const std::string bad = badClientNumbers(r);
        if (!bad.empty()) {
            o.answer = plain(400, bad);
            return o;
        }
    }
    if (managing) {
        // Drops the 12 characters of /management/, so /management/v1/description arrives as
        // v1/description.
        return management(r, v, server, p.substr(12));
    }
    // Signed, so that it compares rightly with an addressed roof of -1.
    const int known = static_cast<int>(v.site.size());
    // The API, which every client asks most, has none of the pages' paths.
    if (api) {
        return apiRequest(r, v, server, addressed, known);
    }
    if (!answerPage(r, v, addressed, known, o)) {
        o.answer = plain(404, "Not found: " + p);
    }
    return o;
}

}  // namespace talvora::alpaca
