// What the roof's guard reads of the sky: the weather file (watched by inotify in its folder
// and in each folder a symbolic link on its way leads to), a station's key=value page, another
// program's ObservingConditions and SafetyMonitor, each source's verdict and values. The
// guard's thread and what it does with the sky are in roofguard.cpp.

#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <tuple>

#include "alpacapeer.h"
#include "numbertext.h"
#include "roofguard.h"

namespace talvora::guard {

namespace {

using namespace std::chrono_literals;

// Symbolic links followed from the weather file's path to the file.
constexpr int kMostLinks = 8;
// What the weather file's folders are watched for.
constexpr std::uint32_t kWatched = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                   IN_DELETE | IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF |
                                   IN_MOVE_SELF;
// Of those, what may change where a link leads.
constexpr std::uint32_t kRelinked = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

void join(std::string& into, const std::string& part) {
    if (!part.empty()) {
        into += (into.empty() ? "" : "; ") + part;
    }
}

}  // namespace

void RoofGuard::watchWeather() {
    if (inotify_.get() < 0) {
        return;
    }
    for (const Watch& w : watches_) {
        ::inotify_rm_watch(inotify_.get(), w.descriptor);
    }
    watches_.clear();
    // The folder, not the file: a sensor's program often writes a new file and renames it over
    // the old one, which a watch on the old file would not see. A link is followed to its
    // target's folder, which is where the writes happen.
    std::filesystem::path path = config_.weatherFile;
    for (int hop = 0; hop < kMostLinks; ++hop) {
        const int wd = ::inotify_add_watch(inotify_.get(), path.parent_path().c_str(), kWatched);
        if (wd < 0) {
            break;
        }
        watches_.push_back({wd, path.filename()});
        std::error_code error;
        if (!std::filesystem::is_symlink(path, error)) {
            break;
        }
        const std::filesystem::path target = std::filesystem::read_symlink(path, error);
        if (error) {
            break;
        }
        path = (target.is_absolute() ? target : path.parent_path() / target).lexically_normal();
    }
}

void RoofGuard::takeWeatherEvents() {
    alignas(inotify_event) char events[4096];
    ssize_t n = 0;
    bool relink = false;
    while ((n = ::read(inotify_.get(), events, sizeof events)) > 0) {
        for (char* p = events; p < events + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->wd == lockWatch_) {
                p += sizeof(inotify_event) + e->len;
                continue;  // it woke the guard, which looks again
            }
            for (const Watch& w : watches_) {
                const bool self = (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
                if (w.descriptor == e->wd && (self || (e->len > 0 && w.name == e->name))) {
                    weatherChanged_ = true;
                    relink = relink || (e->mask & kRelinked) != 0;
                }
            }
            p += sizeof(inotify_event) + e->len;
        }
    }
    if (relink) {
        watchWeather();  // a link may lead elsewhere now, or a folder be made again
    }
}

void RoofGuard::askSafetyMonitor(SteadyTime now) {
    nextAsk_ = now + config_.askEvery;
    AlpacaPeer peer(config_.safetyMonitorUrl, config_.peerBound);
    PeerAnswer a = peer.getBool("issafe");
    if (!a.ok && a.problem.find("error 1031") != std::string::npos) {
        // Not connected (0x407): connected, then asked again.
        if (peer.put("connected", "Connected=true").ok) {
            a = peer.getBool("issafe");
        }
    }
    if (a.ok) {
        monitorGoodAt_ = now;
        monitorBlind_.clear();
        monitorWhy_ =
            a.value ? "" : "the safety monitor at " + config_.safetyMonitorUrl + " says unsafe";
        return;
    }
    monitorWhy_.clear();
    if (a.answered) {
        // An answer that is no good answer (an error, a page of another kind) vouches for
        // nothing: at once, not after the data's age.
        monitorBlind_ = "the safety monitor gives no good answer (" + a.problem + ")";
        return;
    }
    const long silent =
        static_cast<long>(std::lround(std::chrono::duration<double>(now - monitorGoodAt_).count()));
    if (silent >= config_.weatherMaxAgeSeconds) {
        monitorBlind_ = "the safety monitor has not answered for " + std::to_string(silent) +
                        " s (" + a.problem + ")";
    }
}

void RoofGuard::askWeatherPage(SteadyTime now, WallTime wallNow) {
    nextPageAsk_ = now + config_.askEvery;
    AlpacaPeer station(config_.weatherUrl, config_.peerBound);
    const PeerAnswer a = station.page();
    FileRead read;
    read.opened = a.ok;
    read.problem = a.problem;
    if (a.ok) {
        // A page that stays the same is a station that has stopped: it ages from its change.
        if (a.text != pageText_ || pageChangedAt_ == WallTime{}) {
            pageText_ = a.text;
            pageChangedAt_ = wallNow;
        }
        read.text = a.text;
        read.modified = pageChangedAt_;
    }
    page_.take(read, now, wallNow);
    if (const std::optional<SteadyTime> settled = page_.settleEnd()) {
        nextPageAsk_ = std::min(nextPageAsk_, std::max(now + 1s, *settled));
    }
}

void RoofGuard::askObservingConditions(SteadyTime now) {
    nextConditionsAsk_ = now + config_.askEvery;
    // Each property once, through one connection.
    AlpacaPeer device(config_.observingConditionsUrl, config_.peerBound);
    struct Property {
        const char* name;
        std::optional<double> value;
    };
    Property p[] = {{"rainrate", {}}, {"cloudcover", {}},         {"windspeed", {}},
                    {"windgust", {}}, {"humidity", {}},           {"temperature", {}},
                    {"dewpoint", {}}, {"timesincelastupdate", {}}};
    std::string problem;
    bool answered = true;
    for (Property& property : p) {
        const std::string query =
            std::string(property.name) == "timesincelastupdate" ? "SensorName=" : "";
        PeerAnswer a = device.getNumber(property.name, query);
        if (!a.ok && a.errorNumber == 0x407 && device.put("connected", "Connected=true").ok) {
            a = device.getNumber(property.name, query);
        }
        if (a.ok) {
            property.value = a.number;
        } else if (a.errorNumber != 0x400) {  // a property it does not have is left out
            problem = a.problem;
            answered = a.answered;
            break;
        }
    }
    conditionsWhy_.clear();
    if (!problem.empty()) {
        if (answered) {
            conditionsBlind_ = "the observing conditions give no good answer (" + problem + ")";
            return;
        }
        const long silent = static_cast<long>(
            std::lround(std::chrono::duration<double>(now - conditionsGoodAt_).count()));
        if (silent >= config_.weatherMaxAgeSeconds) {
            conditionsBlind_ = "the observing conditions have not answered for " +
                               std::to_string(silent) + " s (" + problem + ")";
        }
        return;
    }
    conditionsGoodAt_ = now;
    conditionsBlind_.clear();
    conditionsValues_ = nlohmann::json::object();
    for (const Property& property : p) {
        conditionsValues_[property.name] =
            property.value ? nlohmann::json(*property.value) : nlohmann::json(nullptr);
    }
    const auto [rain, cloud, wind, gust, humidity, temperature, dew, age] =
        std::tuple{p[0].value, p[1].value, p[2].value, p[3].value,
                   p[4].value, p[5].value, p[6].value, p[7].value};
    const GuardConfig::Limits& l = config_.limits;
    const auto beyond = [&](const char* what, const std::optional<double>& v, double most,
                            const char* unit) {
        if (v && *v > most) {
            join(conditionsWhy_, std::string(what) + " " + formatPlain(*v) + " " + unit +
                                     " (more than " + formatPlain(most) + " " + unit + ")");
        }
    };
    if (age && *age > config_.weatherMaxAgeSeconds) {
        conditionsBlind_ = "the observing conditions' data is " +
                           std::to_string(std::lround(*age)) + " s old (more than " +
                           std::to_string(std::lround(config_.weatherMaxAgeSeconds)) + " s)";
        return;
    }
    if (rain && *rain > 0) {
        join(conditionsWhy_, "rain in the observing conditions (" + formatPlain(*rain) + " mm/h)");
    }
    beyond("cloud cover", cloud, l.cloudCoverMax, "%");
    beyond("wind", wind, l.windMax, "m/s");
    beyond("gusts", gust, l.gustMax, "m/s");
    beyond("humidity", humidity, l.humidityMax, "%");
    if (temperature && dew && *temperature - *dew < l.dewMargin) {
        join(conditionsWhy_, "dew: the temperature " + formatPlain(*temperature) +
                                 " °C is within " + formatPlain(l.dewMargin) +
                                 " °C of the dew point " + formatPlain(*dew) + " °C");
    }
}

RoofGuard::Sky RoofGuard::readSky(SteadyTime now, WallTime wallNow) {
    Sky sky;
    const auto source = [&](const char* name, const std::string& at, const std::string& unsafe,
                            const std::string& blind, const nlohmann::json& values) {
        sky.sources.push_back({{"source", name},
                               {"at", at},
                               {"verdict", !blind.empty()    ? "cannot see"
                                           : !unsafe.empty() ? "unsafe"
                                                             : "safe"},
                               {"why", !blind.empty() ? blind : unsafe},
                               {"values", values}});
    };
    const auto sinceAnswer = [&](SteadyTime goodAt) {
        return nlohmann::json{{"secondsSinceAnswer",
                               std::lround(std::chrono::duration<double>(now - goodAt).count())}};
    };
    if (!config_.weatherFile.empty()) {
        // A bad read is looked at again when it has lasted: it may have been a write under way.
        const std::optional<SteadyTime> settled = weather_.settleEnd();
        if (weatherChanged_ || (settled && now >= *settled)) {
            weatherChanged_ = false;
            weather_.take(readWeatherFile(config_.weatherFile), now, wallNow);
        }
        const WeatherVerdict v = weather_.verdict(now);
        sky.why = v.unsafe;
        sky.blind = v.blind;
        sky.changesAt = v.changesAt;
        sky.values["weather"] = v.values;
        source("the weather file", config_.weatherFile, v.unsafe, v.blind, v.values);
        sky.sources.back()["counts"] = conditionsText(config_.weatherUnsafe);
    }
    if (!config_.safetyMonitorUrl.empty()) {
        if (now >= nextAsk_) {
            askSafetyMonitor(now);
        }
        join(sky.why, monitorWhy_);
        join(sky.blind, monitorBlind_);
        const std::string& said = monitorWhy_.empty() ? monitorBlind_ : monitorWhy_;
        sky.values["safetyMonitor"] = said.empty() ? nlohmann::json(true) : nlohmann::json(said);
        source("the safety monitor", config_.safetyMonitorUrl, monitorWhy_, monitorBlind_,
               sinceAnswer(monitorGoodAt_));
    }
    if (!config_.weatherUrl.empty()) {
        if (now >= nextPageAsk_) {
            askWeatherPage(now, wallNow);
        }
        const WeatherVerdict v = page_.verdict(now);
        join(sky.why, v.unsafe);
        join(sky.blind, v.blind);
        if (v.changesAt) {
            sky.changesAt = sky.changesAt ? std::min(*sky.changesAt, *v.changesAt) : *v.changesAt;
        }
        sky.values["weatherPage"] = v.values;
        source("the weather page", config_.weatherUrl, v.unsafe, v.blind, v.values);
        const std::string names = conditionNames(config_.weatherUnsafe);
        sky.sources.back()["counts"] =
            "safe=0" + (names.empty() ? "" : " and the verdicts of " + names);
    }
    if (!config_.observingConditionsUrl.empty()) {
        if (now >= nextConditionsAsk_) {
            askObservingConditions(now);
        }
        join(sky.why, conditionsWhy_);
        join(sky.blind, conditionsBlind_);
        sky.values["observingConditions"] = conditionsValues_;
        nlohmann::json values =
            conditionsValues_.is_object() ? conditionsValues_ : nlohmann::json::object();
        values.update(sinceAnswer(conditionsGoodAt_));
        source("the observing conditions", config_.observingConditionsUrl, conditionsWhy_,
               conditionsBlind_, values);
    }
    return sky;
}

}  // namespace talvora::guard
