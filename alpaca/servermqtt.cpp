// The server on the site's MQTT broker: the link made as the settings say, each roof's topics
// from what the logger sees of it, and a command from the broker decided by the roof's worker
// like any other request.

#include <unistd.h>

#include <cstdio>

#include "devicenames.h"
#include "lockfolder.h"
#include "observatory.h"
#include "roofstate.h"
#include "server.h"
#include "timedfile.h"
#include "timetext.h"

namespace talvora::alpaca {

namespace {

using json = nlohmann::ordered_json;

std::string text(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A time of the steady clock as the wall clock's, to the second; empty for none. Made once for
// each time seen, so that the topic does not change with each look.
std::string wallTime(const std::optional<std::chrono::steady_clock::time_point>& at,
                     std::chrono::steady_clock::time_point& seen, std::string& made) {
    if (!at) {
        return "";
    }
    if (*at != seen || made.empty()) {
        seen = *at;
        made = isoTime(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           *at - std::chrono::steady_clock::now()));
    }
    return made;
}

}  // namespace

void AlpacaServer::takeMqtt(const SiteConfig& site) {
    if (mqtt_ == nullptr) {
        MqttFront::Calls calls;
        calls.act = [this](int number, mqtt::Command command, const std::string& who) {
            return mqttAct(number, command, who);
        };
        calls.note = [this](int number, bool error, const std::string& line) {
            report(number, roofs().size() > 1, error, "MQTT", line, nullptr);
        };
        calls.log = [this](const std::string& line) {
            std::fprintf(stderr, "talvora-alpaca: %s.\n", line.c_str());
            sayMqtt(line);
        };
        mqtt_ = std::make_unique<MqttFront>(std::move(calls));
    }
    // The roofs as the server took them (the settings read are theirs now).
    std::vector<mqtt::DiscoveryFacts> roofs;
    const std::vector<RoofPtr> all = this->roofs();
    for (std::size_t n = 0; n < all.size(); ++n) {
        mqtt::DiscoveryFacts f;
        f.number = static_cast<int>(n);
        f.name = deviceName(f.number);
        {
            Looking lock(*all[n]);
            f.uniqueId = all[n]->config.uniqueId;
        }
        f.version = kVersion;
        roofs.push_back(std::move(f));
    }
    const std::string clientId =
        "talvora-alpaca-" + (roofs.empty() ? std::string("0") : roofs[0].uniqueId);
    mqtt_->configure(site.mqtt, roofs, clientId.substr(0, 64));
    if (!site.mqtt.on && site.mqtt.problem.empty()) {
        sayMqtt("");
    }
}

void AlpacaServer::sayMqtt(const std::string& line) {
    // Beside each roof's lock, where talvora-host status finds it; none while MQTT is off.
    for (const RoofPtr& r : roofs()) {
        std::string address;
        {
            Looking lock(*r);
            address = r->config.settings.address;
        }
        LockPaths paths;
        std::string problem;
        if (address.empty() || !lockPaths(address, paths, problem)) {
            continue;
        }
        if (line.empty()) {
            ::unlink(paths.mqttFile.c_str());
        } else {
            replaceFile(paths.mqttFile, line + "\n", problem);
        }
    }
}

std::pair<bool, std::string> AlpacaServer::mqttAct(int number, mqtt::Command command,
                                                   const std::string& who) {
    const RoofPtr target = roof(number);
    if (target == nullptr) {
        return {false, "No such roof: " + std::to_string(number) + "; nothing was sent."};
    }
    const service::Request asked = command == mqtt::Command::Open    ? service::Request::Open
                                   : command == mqtt::Command::Close ? service::Request::Close
                                                                     : service::Request::Abort;
    return decisionWords(decide(*target, asked, who));
}

void AlpacaServer::publishRoof(int number, Roof& roof, const View& v, const Safety& safety) {
    if (mqtt_ == nullptr) {
        return;
    }
    RoofTopics t;
    t.state = roofWord(v);
    t.safe = safety.safe;
    // The watch is the logger's own; the guard's view is under the roof's lock.
    Roof::Watch& w = roof.watch;
    // A movement seen for the first time: who asked, and when.
    if (v.roof.moving && v.roof.movingSince != w.lastSince) {
        w.lastSince = v.roof.movingSince;
        w.lastCause = v.roof.movingFor;
        w.lastTime = isoTime(std::chrono::system_clock::now());
    }
    json attributes = {{"name", deviceName(number)},
                       {"address", v.settings.address},
                       {"last_movement_cause", w.lastCause},
                       {"last_movement_time", w.lastTime},
                       {"holder", v.holder}};
    t.attributes = text(attributes);
    if (v.guarded) {
        guard::GuardView g;
        {
            Looking lock(roof);
            g = roof.guardView;
        }
        json guard = {{"unsafe", v.guardUnsafe},
                      {"why", g.unsafe ? g.why : g.failure},
                      {"closing", g.closing},
                      {"aside", v.guardAside}};
        if (const std::string hold = wallTime(g.holdUntil, w.holdSeen, w.holdText); !hold.empty()) {
            guard["hold_until"] = hold;
            guard["hold_reason"] = g.holdReason;
        }
        if (const std::string aside = wallTime(g.asideUntil, w.asideSeen, w.asideText);
            !aside.empty()) {
            guard["aside_until"] = aside;
        }
        guard["sources"] = v.guardSources;
        t.guard = text(guard);
    }
    mqtt_->publishRoof(number, t);
}

}  // namespace talvora::alpaca
