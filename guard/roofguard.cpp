/*
 * Runs the guard on its own thread: it gathers what the weather file, the safety monitor and the
 * roof say, hands it to the policy and carries out the answer. Each pass of run() takes a
 * snapshot, reads the sky, settles the fate of a close, asks policy_.look(), updates the reopen
 * hold and the display, and then begins a close or sleeps in poll(). `fate_`, `fateWhy_` and
 * `closeNumber_` carry a close from one pass to the next. The destructor wakes the thread through
 * a pipe and joins it.
 */
#include "roofguard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "alpacapeer.h"
#include "lockfolder.h"
#include "reopenhold.h"

namespace talvora::guard {

namespace {

using namespace std::chrono_literals;

// A weather line is a few hundred bytes; more is not one.
constexpr std::size_t kMostWeatherBytes = 1024;
// Without a watch on its folder, the weather file is read this often.
constexpr auto kWeatherPoll = 10s;
// A roof that will not link is asked again this often.
constexpr auto kRelink = 10s;
// A close under way is followed this closely.
constexpr auto kFollow = 250ms;
// The reopen hold is moved on when it has moved this far: its end is never sooner than that.
constexpr auto kHoldStep = std::chrono::seconds(30);

// A sentence made part of another: without its full stop.
std::string clause(std::string sentence) {
    if (!sentence.empty() && sentence.back() == '.') {
        sentence.pop_back();
    }
    return sentence;
}

nlohmann::json lineValues(const WeatherLine& w) {
    return {{"sky", w.sky},
            {"ambient", w.ambient},
            {"wind", w.wind},
            {"humidity", w.humidity},
            {"rainFlag", w.rainFlag},
            {"wetFlag", w.wetFlag},
            {"cloud", w.cloud},
            {"windCondition", w.windCondition},
            {"rain", w.rain},
            {"daylight", w.daylight},
            {"roofClose", w.roofClose},
            {"alert", w.alert},
            {"secondsSinceData", w.secondsSinceData}};
}

}  // namespace

// The thread is started last, because run() uses the pipe, the watch and `monitorGoodAt_` from its
// first pass on.
RoofGuard::RoofGuard(service::RoofWorker& worker, GuardConfig config, GuardHooks hooks)
    : worker_(worker),
      config_(std::move(config)),
      hooks_(std::move(hooks)),
      policy_(config_.policy) {
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = Descriptor(wake[0]);
        wakeWrite_ = Descriptor(wake[1]);
    }
    if (!config_.weatherFile.empty()) {
        inotify_ = Descriptor(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        watchWeatherFolder();
    }
    const auto now = std::chrono::steady_clock::now();
    // A source is given its age of grace from the start, as from its last good answer.
    monitorGoodAt_ = now;
    thread_ = std::thread([this] { run(); });
}

// `stop_` is set before the byte is written, so that the woken thread finds it set. Nothing reads
// the byte, so the pipe stays readable and each later poll() returns at once as well. A request to
// a peer that is under way has to end before join() returns.
RoofGuard::~RoofGuard() {
    stop_ = true;
    const char byte = 1;
    (void)!::write(wakeWrite_.get(), &byte, 1);
    thread_.join();
}

// Does nothing when a watch stands, so run() may call it again while `watch_` is negative, for
// instance until a missing folder appears.
void RoofGuard::watchWeatherFolder() {
    if (inotify_.get() < 0 || watch_ >= 0) {
        return;
    }
    // The folder, not the file: a sensor's program often writes a new file and renames it over
    // the old one, which a watch on the old file would not see.
    watch_ = ::inotify_add_watch(
        inotify_.get(), std::filesystem::path(config_.weatherFile).parent_path().c_str(),
        IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB |
            IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF);
}

// Leaves its verdict in `weatherWhy_`, empty when the line was read and found harmless. A file
// that is missing, empty or half written counts as unsafe at once, with no time of grace; the
// policy's delay is what bridges a short gap.
void RoofGuard::readWeather(WallTime wallNow) {
    weatherChanged_ = false;
    weatherStaleAt_.reset();
    const std::string& path = config_.weatherFile;
    // O_NONBLOCK keeps the open from waiting if the path is a named pipe. fstat() asks about the
    // opened file itself, so the type and the time belong to what is read, even if the path is
    // replaced meanwhile.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat facts {};
    if (fd.get() < 0 || ::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
        weatherWhy_ = fd.get() < 0 ? clause(systemError("cannot read the weather file " + path))
                                   : "the weather file " + path + " is no plain file";
        weatherValues_ = nullptr;
        return;
    }
    // One byte more than allowed, so that a file that is too long shows itself: 1025 bytes read
    // means too long, 1024 still passes.
    char buffer[kMostWeatherBytes + 1];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    std::string problem;
    std::optional<WeatherLine> line;
    if (n > 0 && static_cast<std::size_t>(n) <= kMostWeatherBytes) {
        line = parseWeatherLine(std::string(buffer, static_cast<std::size_t>(n)), problem);
    } else {
        problem = n == 0 ? "the weather file is empty" : "the weather file is too long";
    }
    if (!line) {
        weatherWhy_ = problem + " (" + path + ")";
        weatherValues_ = nullptr;
        return;
    }
    const WallTime written = std::chrono::system_clock::from_time_t(facts.st_mtim.tv_sec) +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::nanoseconds(facts.st_mtim.tv_nsec));
    // The file's age and the sensor's own are added: written 20 s ago with 4 s since the last good
    // data makes 24 s. A write time ahead of the clock can make the sum negative, which is taken
    // as 0.
    const double age =
        std::chrono::duration<double>(wallNow - written).count() + line->secondsSinceData;
    weatherWhy_ = weatherUnsafe(*line, config_.weatherUnsafe, std::max(0.0, age),
                                config_.weatherMaxAgeSeconds);
    weatherValues_ = lineValues(*line);
    weatherValues_["ageSeconds"] = std::lround(std::max(0.0, age));
    if (weatherWhy_.empty()) {
        // The moment at which a line that is fine now becomes too old without any change to the
        // file. With a limit of 300 s and 4 s since the last data, that is 296 s after the write.
        // An unsafe line needs no such moment: it waits for the file to change.
        weatherStaleAt_ = written + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                        std::chrono::duration<double>(config_.weatherMaxAgeSeconds -
                                                                      line->secondsSinceData));
    }
}

void RoofGuard::askSafetyMonitor(SteadyTime now) {
    // Set before asking, so that a failed ask also waits its turn.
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
        monitorWhy_ =
            a.value ? "" : "the safety monitor at " + config_.safetyMonitorUrl + " says unsafe";
        return;
    }
    const long silent =
        static_cast<long>(std::lround(std::chrono::duration<double>(now - monitorGoodAt_).count()));
    // Until the silence reaches the limit the last verdict stands, safe or unsafe. With a limit of
    // 300 s and a good answer at 12:00, a failure at 12:04 changes nothing and one at 12:05 makes
    // it unsafe. The limit is the weather file's own setting.
    if (silent >= config_.weatherMaxAgeSeconds) {
        monitorWhy_ = "the safety monitor has not answered for " + std::to_string(silent) + " s (" +
                      a.problem + ")";
    }
}

RoofGuard::Sky RoofGuard::readSky(SteadyTime now, WallTime wallNow) {
    Sky sky;
    if (!config_.weatherFile.empty()) {
        // Read again when the folder reported a change or the line has grown too old; on other
        // passes the verdict from the last read is used.
        if (weatherChanged_ || (weatherStaleAt_ && wallNow >= *weatherStaleAt_)) {
            readWeather(wallNow);
        }
        sky.why = weatherWhy_;
        sky.values["weather"] = weatherValues_;
    }
    if (!config_.safetyMonitorUrl.empty()) {
        if (now >= nextAsk_) {
            askSafetyMonitor(now);
        }
        if (!monitorWhy_.empty()) {
            // Both reasons are kept when both sources object, joined as the policy joins its own.
            sky.why = sky.why.empty() ? monitorWhy_ : sky.why + "; " + monitorWhy_;
        }
        sky.values["safetyMonitor"] =
            monitorWhy_.empty() ? nlohmann::json(true) : nlohmann::json(monitorWhy_);
    }
    return sky;
}

// Answers with an empty string once the mount is parked, else with the reason why not. It holds up
// the guard's thread for up to the configured wait and longer if a request is slow, and the sky is
// not looked at meanwhile.
std::string RoofGuard::parkMount() {
    const auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(config_.mountParkWaitSeconds));
    const auto until = std::chrono::steady_clock::now() + bound;
    AlpacaPeer mount(config_.mountUrl, config_.peerBound);
    // Asked first, so that a mount already parked is neither connected nor sent a command.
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
    std::string last;
    // The mount is asked before the time is tested, so it gets at least one look even with a wait
    // of 0, and one more after the last sleep.
    while (!stop_) {
        const PeerAnswer a = mount.getBool("atpark");
        if (a.ok && a.value) {
            return "";
        }
        last = a.ok ? "" : " (" + a.problem + ")";
        if (std::chrono::steady_clock::now() >= until) {
            break;
        }
        sleepFor(500ms);
    }
    return "the mount did not park within " +
           std::to_string(std::lround(config_.mountParkWaitSeconds)) + " s" + last +
           "; the roof stays open rather than close on it";
}

// The roof is asked to close after the mount has parked, or at once when no mount is configured. A
// `closeNumber_` other than 0 means that run() must follow the request; a fate known already here
// is left in `fate_` for the next pass.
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
    // The number is cleared so that followClose() does not run on the next pass and replace the
    // fate set here.
    if (d.refused()) {
        fate_ = CloseFate::Failed;
        fateWhy_ = clause(service::decisionSentence(d));
        closeNumber_ = 0;
    } else if (d.outcome == service::Decision::Outcome::Nothing) {
        // The worker had nothing to do, which counts as a close that reached its end.
        fate_ = CloseFate::Closed;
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

void RoofGuard::keepHold(const GuardView& view) {
    if (config_.address.empty()) {
        return;
    }
    std::string problem;
    // No hold in the view means that one written earlier is ended. `heldUntil_` is forgotten even
    // if that fails, so the problem is noted once and not at each pass.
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
    // With a hold of 30 minutes, an unsafe look at 02:00:00 wants 02:30:00 and writes 02:30:30. A
    // look at 02:00:20 wants 02:30:20, which is covered; one at 02:00:31 wants 02:30:31 and writes
    // 02:31:01.
    const WallTime until = moving ? *view.holdUntil + kHoldStep : *view.holdUntil;
    // The upper bound of two steps catches a wall clock that was set back, after which the written
    // end would lie far too late. A change between unsafe and safe writes anew, as does another
    // reason.
    if (heldUntil_ && view.holdReason == heldFor_ && heldUnsafe_ == moving &&
        (moving ? *heldUntil_ >= *view.holdUntil && *heldUntil_ - *view.holdUntil <= 2 * kHoldStep
                : *heldUntil_ == until)) {
        return;
    }
    if (!holdReopen(config_.address, until, view.holdReason, view.unsafe, problem)) {
        // The same problem is noted once until a hold succeeds or the problem changes.
        // `heldUntil_` stays as it was, so the next pass tries again.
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

// Waits on the pipe and not with a plain sleep, so that the destructor can cut it short. False
// means that the guard is stopping.
bool RoofGuard::sleepFor(std::chrono::milliseconds span) {
    pollfd fd{wakeRead_.get(), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(span.count()));
    return !stop_;
}

void RoofGuard::run() {
    while (!stop_) {
        // Both clocks are read once per pass, so that all comparisons in it speak of the same
        // moment: the steady one for delays, the wall clock for file times and the hold.
        const SteadyTime now = std::chrono::steady_clock::now();
        const WallTime wallNow = std::chrono::system_clock::now();
        const service::RoofSnapshot s = worker_.snapshot();
        // A guarded roof is watched whether or not a client has connected it.
        if (!s.linked && now >= nextLink_) {
            // Moved on before the answer is known, so that a roof that does not link is asked
            // every 10 s and not at each pass.
            nextLink_ = now + kRelink;
            worker_.request(service::Request::Link, kGuardName);
        }
        const Sky sky = readSky(now, wallNow);
        // Skipped when beginClose() already settled the matter: its fate and reason then go to the
        // policy as they are.
        if (closeNumber_ != 0) {
            std::string why;
            fate_ = followClose(s, why);
            if (fate_ != CloseFate::Underway) {
                closeNumber_ = 0;
                fateWhy_ = clause(why);
            }
        }
        GuardFacts facts;
        facts.now = now;
        facts.wallNow = wallNow;
        facts.skyUnsafe = sky.why;
        facts.lastClientRequest = hooks_.lastClientRequest();
        facts.linked = s.linked;
        // Without a link or a good reading the roof counts as not closed, and so does one that is
        // moving, even if its closed limit still reads true.
        facts.closed = s.linked && s.limits.ok && s.limits.closed && !s.moving;
        facts.fate = fate_;
        facts.fateWhy = fateWhy_;
        GuardStep step = policy_.look(facts);
        // An end is told to the policy once. Left standing, it would be taken for the end of the
        // next close as soon as that one was asked for.
        if (fate_ != CloseFate::Underway) {
            fate_ = CloseFate::None;
        }
        for (const GuardNote& n : step.notes) {
            // The source values behind each decision go into the journal with it.
            hooks_.note(n.error, n.text, sky.values.is_null() ? nlohmann::json() : sky.values);
        }
        keepHold(policy_.view());
        hooks_.show(policy_.view());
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
        if (closeNumber_ != 0 || policy_.view().closeAt) {
            // A countdown is shown by the second; a close followed closely.
            wakeAt = std::min(
                wakeAt, now + (closeNumber_ != 0 ? kFollow : std::chrono::milliseconds(1000)));
        }
        if (!s.linked) {
            wakeAt = std::min(wakeAt, nextLink_);
        }
        if (!config_.weatherFile.empty()) {
            if (watch_ < 0) {
                // Tried again at each pass while there is no watch, so that a folder which appears
                // later is picked up. Until then the file counts as changed every time and is read
                // at least every 10 s.
                watchWeatherFolder();
            }
            if (watch_ < 0) {
                weatherChanged_ = true;
                wakeAt = std::min(wakeAt, now + kWeatherPoll);
            }
            if (weatherStaleAt_) {
                // The stale moment is on the wall clock; what is left of it is added to the steady
                // `now`, and a moment already past gives no wait.
                wakeAt = std::min(
                    wakeAt, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::max(*weatherStaleAt_ - wallNow,
                                               std::chrono::system_clock::duration::zero())));
            }
        }
        // A roof that moves is looked at as it moves: a close by someone else ends the countdown.
        if (s.moving || (!facts.closed && policy_.view().unsafe)) {
            wakeAt = std::min(wakeAt, now + std::chrono::milliseconds(1000));
        }
        // poll() takes milliseconds and waits without end on a negative number, so a wake time
        // already past is raised to 0. The upper bound of 60 s also keeps the value within an int.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now);
        pollfd fds[2] = {{wakeRead_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
        ::poll(fds, inotify_.get() >= 0 ? 2 : 1,
               static_cast<int>(std::max<long long>(0, std::min<long long>(wait.count(), 60000))));
        if (inotify_.get() >= 0 && (fds[1].revents & POLLIN) != 0) {
            // Aligned for inotify_event, since the bytes are read in place as such structures.
            alignas(inotify_event) char events[4096];
            ssize_t n = 0;
            const std::string base = std::filesystem::path(config_.weatherFile).filename();
            // Emptied until the read finds nothing more, which the non-blocking descriptor allows.
            // One rewrite of the file can bring several events, and together they lead to a single
            // read of it on the next pass.
            while ((n = ::read(inotify_.get(), events, sizeof events)) > 0) {
                for (char* p = events; p < events + n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(p);
                    // An event with a length of 0 carries no name and concerns the folder itself.
                    // Changes to other files in the folder are passed over.
                    if ((e->len > 0 && base == e->name) ||
                        (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                        weatherChanged_ = true;
                    }
                    if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                        ::inotify_rm_watch(inotify_.get(), watch_);
                        // Once the folder is deleted, moved or no longer watched, the old watch is
                        // given up; the negative value makes the next pass set a new one on the
                        // path.
                        watch_ = -1;
                    }
                    // Events vary in size: the name follows the structure and `len` counts its
                    // padding too, so both are added to reach the next event.
                    p += sizeof(inotify_event) + e->len;
                }
            }
        }
    }
}

}  // namespace talvora::guard
