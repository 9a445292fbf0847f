#include "roofguard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <tuple>

#include "alpacapeer.h"
#include "guardoverride.h"
#include "lockfolder.h"
#include "numbertext.h"
#include "reopenhold.h"
#include "timetext.h"

namespace talvora::guard {

namespace {

using namespace std::chrono_literals;

// Without a watch on its folder, the weather file is read this often.
constexpr auto kWeatherPoll = 10s;
// A roof that will not link is asked again this often.
constexpr auto kRelink = 10s;
// A close under way is followed this closely.
constexpr auto kFollow = 250ms;
// The mount is asked this often whether it has parked.
constexpr auto kMountAsk = 500ms;
// The reopen hold is moved on when it has moved this far: its end is never sooner than that.
constexpr auto kHoldStep = std::chrono::seconds(30);
// Symbolic links followed from the weather file's path to the file.
constexpr int kMostLinks = 8;
// What the weather file's folders are watched for.
constexpr std::uint32_t kWatched = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                                   IN_DELETE | IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF |
                                   IN_MOVE_SELF;
// Of those, what may change where a link leads.
constexpr std::uint32_t kRelinked = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

// A sentence made part of another: without its full stop.
std::string clause(std::string sentence) {
    if (!sentence.empty() && sentence.back() == '.') {
        sentence.pop_back();
    }
    return sentence;
}

void join(std::string& into, const std::string& part) {
    if (!part.empty()) {
        into += (into.empty() ? "" : "; ") + part;
    }
}

}  // namespace

RoofGuard::RoofGuard(service::RoofWorker& worker, GuardConfig config, GuardHooks hooks)
    : worker_(worker),
      config_(std::move(config)),
      hooks_(std::move(hooks)),
      policy_(config_.policy),
      weather_(config_.weatherFile, config_.weatherUnsafe, config_.weatherMaxAgeSeconds,
               config_.weatherSettleSeconds),
      page_(config_.weatherUrl, config_.weatherUnsafe, config_.weatherMaxAgeSeconds,
            config_.weatherSettleSeconds, "the weather page") {
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = Descriptor(wake[0]);
        wakeWrite_ = Descriptor(wake[1]);
    }
    inotify_ = Descriptor(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!config_.weatherFile.empty()) {
        watchWeather();
    }
    std::string problem;
    pathsKnown_ = !config_.address.empty() && lockPaths(config_.address, paths_, problem);
    if (pathsKnown_ && inotify_.get() >= 0) {
        // The owner's setting-aside is seen at once.
        lockWatch_ = ::inotify_add_watch(inotify_.get(), paths_.folder.c_str(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE);
    }
    const auto now = std::chrono::steady_clock::now();
    // A source is given its age of grace from the start, as from its last good answer.
    monitorGoodAt_ = now;
    conditionsGoodAt_ = now;
    thread_ = std::thread([this] { run(); });
}

RoofGuard::~RoofGuard() {
    stop_ = true;
    const char byte = 1;
    (void)!::write(wakeWrite_.get(), &byte, 1);
    thread_.join();
    // A close that waits for the mount is not left to start once the lock is let go.
    letMountGo(closeNumber_ != 0,
               "the guard ended while its close waited for the mount; the "
               "close is called off and nothing was sent.");
    if (pathsKnown_) {
        ::unlink(paths_.guardFile.c_str());  // no guard runs for the roof now
    }
}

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

std::string RoofGuard::parkMount() {
    AlpacaPeer mount(config_.mountUrl, config_.peerBound);
    if (PeerAnswer a = mount.getBool("atpark"); a.ok && a.value) {
        return "";
    }
    if (PeerAnswer a = mount.put("connected", "Connected=true"); !a.ok) {
        return "the mount could not be connected: " + a.problem;
    }
    if (PeerAnswer a = mount.put("park", ""); !a.ok) {
        return "the mount refused to park: " + a.problem;
    }
    hooks_.note(false, "the guard asked the mount to park; the roof closes once it is parked.",
                nullptr);
    // The worker's close waits while the mount is locked, and a stop calls that wait off.
    parking_ = true;
    nextMountAsk_ = std::chrono::steady_clock::now() + kMountAsk;
    worker_.setMountLocked(true);
    return "";
}

void RoofGuard::askMountParked(SteadyTime now) {
    nextMountAsk_ = now + kMountAsk;
    AlpacaPeer mount(config_.mountUrl, config_.peerBound);
    if (const PeerAnswer a = mount.getBool("atpark"); a.ok && a.value) {
        parking_ = false;
        worker_.setMountLocked(false);  // the waiting close goes on
    }
}

void RoofGuard::letMountGo(bool callOff, const std::string& why) {
    if (!parking_) {
        return;
    }
    if (callOff) {
        worker_.callOffMountWait(closeNumber_, why);
    }
    parking_ = false;
    worker_.setMountLocked(false);
}

void RoofGuard::beginClose() {
    fate_ = CloseFate::Underway;
    fateWhy_.clear();
    if (!config_.mountUrl.empty()) {
        if (std::string why = parkMount(); !why.empty()) {
            fate_ = CloseFate::Failed;
            fateWhy_ = why;
            return;
        }
    }
    closeNumber_ = worker_.request(service::Request::Close, kGuardName);
    const service::Decision d = worker_.awaitDecision(closeNumber_, 5s, service::RoofWorker::Keep);
    if (!d.decided()) {
        return;  // decided later: followed on the snapshot
    }
    if (d.refused()) {
        fate_ = CloseFate::Failed;
        fateWhy_ = clause(service::decisionSentence(d));
        letMountGo(false, "");
        closeNumber_ = 0;
    } else if (d.outcome == service::Decision::Outcome::Nothing) {
        fate_ = CloseFate::Closed;
        letMountGo(false, "");
        closeNumber_ = 0;
    }
}

CloseFate RoofGuard::followClose(const service::RoofSnapshot& s, std::string& why) {
    const service::Decision d = worker_.decision(closeNumber_);
    if (!d.decided()) {
        return CloseFate::Underway;
    }
    if (d.refused()) {
        why = service::decisionSentence(d);
        return CloseFate::Failed;
    }
    if ((s.moving || s.waitingForMount) && s.movingFor == kGuardName) {
        return CloseFate::Underway;
    }
    if (s.limits.ok && s.limits.closed) {
        return CloseFate::Closed;
    }
    if (s.finished == closeNumber_ && s.lastFailed) {
        why = s.lastError.empty() ? "the close failed" : s.lastError;
        return CloseFate::Failed;
    }
    return CloseFate::Stopped;
}

void RoofGuard::keepHold(const GuardView& view, SteadyTime now, WallTime wallNow) {
    if (config_.address.empty()) {
        return;
    }
    std::string problem;
    if (!view.holdUntil) {
        if (heldUntil_ && !endReopenHold(config_.address, problem)) {
            hooks_.note(true, "the guard: " + problem, nullptr);
        }
        heldUntil_.reset();
        return;
    }
    // While unsafe the hold's end moves on with every look: written ahead, so that it is not
    // rewritten at each one. Once safe again its end is fixed, and written as it is.
    const bool moving = view.unsafe;
    const SteadyTime until = moving ? *view.holdUntil + kHoldStep : *view.holdUntil;
    if (heldUntil_ && view.holdReason == heldFor_ && heldUnsafe_ == moving &&
        (moving ? *heldUntil_ >= *view.holdUntil && *heldUntil_ - *view.holdUntil <= 2 * kHoldStep
                : *heldUntil_ == until)) {
        return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    if (!holdReopen(config_.address, left, view.holdReason, view.unsafe, problem, {wallNow, now})) {
        if (problem != holdProblem_) {
            hooks_.note(true,
                        "the guard cannot hold the roof closed for other programs: " + problem,
                        nullptr);
        }
        holdProblem_ = problem;
        return;
    }
    holdProblem_.clear();
    heldUntil_ = until;
    heldFor_ = view.holdReason;
    heldUnsafe_ = view.unsafe;
}

void RoofGuard::writeView(const GuardView& view, const nlohmann::json& sources, SteadyTime now,
                          WallTime wallNow) {
    if (!pathsKnown_) {
        return;
    }
    nlohmann::json verdicts = nlohmann::json::array();
    for (const nlohmann::json& s : sources) {
        verdicts.push_back({s["source"], s["verdict"], s["why"]});
    }
    const std::string says = guardSentence(view, now);
    const std::string key = says + verdicts.dump();
    if (key == viewWritten_ && now - viewWrittenAt_ < 10s) {
        return;
    }
    const nlohmann::json j = {
        {"time", isoTime(wallNow)},
        {"says", says},
        {"unsafe", view.unsafe || !view.failure.empty() || view.asideUntil.has_value()},
        {"aside", view.asideUntil.has_value()},
        {"sources", sources}};
    const std::string text =
        j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const std::string temporary = paths_.guardFile + ".new";
    Descriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
    if (fd.get() < 0 ||
        ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::rename(temporary.c_str(), paths_.guardFile.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return;  // talvora-host guard then says the view is old; the guard goes on
    }
    viewWritten_ = key;
    viewWrittenAt_ = now;
}

void RoofGuard::run() {
    while (!stop_) {
        const SteadyTime now = std::chrono::steady_clock::now();
        const WallTime wallNow = std::chrono::system_clock::now();
        const service::RoofSnapshot s = worker_.snapshot();
        // A guarded roof is watched whether or not a client has connected it.
        if (!s.linked && now >= nextLink_) {
            nextLink_ = now + kRelink;
            worker_.request(service::Request::Link, kGuardName);
        }
        const Sky sky = readSky(now, wallNow);
        if (closeNumber_ != 0) {
            std::string why;
            fate_ = followClose(s, why);
            if (fate_ != CloseFate::Underway) {
                letMountGo(false, "");
                closeNumber_ = 0;
                fateWhy_ = clause(why);
            } else if (parking_ && now >= nextMountAsk_) {
                askMountParked(now);
            }
        }
        GuardFacts facts;
        facts.now = now;
        facts.wallNow = wallNow;
        facts.skyUnsafe = sky.why;
        facts.skyBlind = sky.blind;
        facts.lastClientRequest = hooks_.lastClientRequest();
        facts.linked = s.linked;
        facts.closed = s.linked && s.limits.ok && s.limits.closed && !s.moving;
        facts.waitingForMount =
            closeNumber_ != 0 && (parking_ || (s.waitingForMount && s.movingFor == kGuardName));
        facts.fate = fate_;
        facts.fateWhy = fateWhy_;
        if (const GuardAside aside = guardAsideOf(config_.address, {wallNow, now}); aside.aside) {
            facts.asideSeconds = aside.secondsLeft;
            facts.asideWho = aside.who.empty() ? "its owner" : aside.who;
        }
        GuardStep step = policy_.look(facts);
        if (fate_ != CloseFate::Underway) {
            fate_ = CloseFate::None;
        }
        if (step.callOff) {
            letMountGo(true,
                       "the guard called off its close that waited for the mount: it is "
                       "safe again, and nothing was sent.");
            closeNumber_ = 0;
            fate_ = CloseFate::None;
        }
        for (const GuardNote& n : step.notes) {
            // The source values behind each decision go into the journal with it.
            hooks_.note(n.error, n.text, sky.values.is_null() ? nlohmann::json() : sky.values);
        }
        keepHold(policy_.view(), now, wallNow);
        hooks_.show(policy_.view(), sky.sources);
        writeView(policy_.view(), sky.sources, now, wallNow);
        if (step.close) {
            beginClose();
            continue;  // its fate is looked at at once
        }
        // Asleep until something can have changed: the weather folder, the next ask of the
        // safety monitor, the clock's own next moment, a close to follow.
        SteadyTime wakeAt = step.nextLook;
        if (!config_.safetyMonitorUrl.empty()) {
            wakeAt = std::min(wakeAt, nextAsk_);
        }
        if (!config_.weatherUrl.empty()) {
            wakeAt = std::min(wakeAt, nextPageAsk_);
        }
        if (!config_.observingConditionsUrl.empty()) {
            wakeAt = std::min(wakeAt, nextConditionsAsk_);
        }
        if (sky.changesAt) {
            wakeAt = std::min(wakeAt, *sky.changesAt);
        }
        if (closeNumber_ != 0 || policy_.view().closeAt) {
            // A countdown is shown by the second; a close followed closely.
            wakeAt = std::min(wakeAt, now + (closeNumber_ != 0 ? kFollow : 1000ms));
        }
        if (!s.linked) {
            wakeAt = std::min(wakeAt, nextLink_);
        }
        if (!config_.weatherFile.empty() && watches_.empty()) {
            watchWeather();
            if (watches_.empty()) {
                weatherChanged_ = true;
                wakeAt = std::min(wakeAt, now + kWeatherPoll);
            }
        }
        // A roof that moves is looked at as it moves: a close by someone else ends the countdown.
        if (s.moving || (!facts.closed && policy_.view().unsafe)) {
            wakeAt = std::min(wakeAt, now + 1000ms);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now);
        pollfd fds[2] = {{wakeRead_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
        ::poll(fds, inotify_.get() >= 0 ? 2 : 1,
               static_cast<int>(std::max<long long>(0, std::min<long long>(wait.count(), 60000))));
        if (inotify_.get() >= 0 && (fds[1].revents & POLLIN) != 0) {
            takeWeatherEvents();
        }
    }
}

}  // namespace talvora::guard
