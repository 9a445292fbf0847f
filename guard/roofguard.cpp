#include "roofguard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "alpacapeer.h"
#include "guardoverride.h"
#include "lockfolder.h"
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

// A sentence made part of another: without its full stop.
std::string clause(std::string sentence) {
    if (!sentence.empty() && sentence.back() == '.') {
        sentence.pop_back();
    }
    return sentence;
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
        lockWatch_ = ::inotify_add_watch(inotify_.get(), paths_.sharedFolder.c_str(),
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

// The order of the tests matters. A close not yet decided, or still moving for the guard, is under
// way. After that the closed limit counts before any error, and what is left, an end without limit
// and without failure, is taken as stopped by someone.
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
    // `lastFailed` alone could belong to an earlier request; the number ties it to this one.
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
    std::string problem;
    if (!replaceFile(paths_.guardFile,
                     j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                     problem)) {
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
        // From the lock's paths found once: the controller's name is not resolved at each look.
        if (const GuardAside aside =
                pathsKnown_ ? guardAsideOf(paths_, {wallNow, now}) : GuardAside{};
            aside.aside) {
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
