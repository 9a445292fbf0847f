#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include "controllerdrive.h"
#include "inputcheck.h"
#include "lockfolder.h"
#include "movementsupervisor.h"
#include "numbertext.h"
#include "pluginlink.h"
#include "roofworker.h"
#include "session.h"

namespace talvora::host {

namespace {

using motion::Direction;
using motion::Event;
using motion::LimitReading;

constexpr auto kAbortWait = std::chrono::seconds(15);
// How long talvora-host waits for the worker's word on its link and on its request: each is
// a few exchanges, each bounded.
constexpr auto kDecisionWait = std::chrono::seconds(30);
// How often a wait for the worker's word looks for a Ctrl-C.
constexpr auto kSignalWatch = std::chrono::milliseconds(20);

// The progress line on a terminal: direction, time against the expected travel with a bar,
// the limit readings and the time-out.
std::string progressLine(const char* going, double elapsed, std::optional<double> expected,
                         const LimitReading& reading, const std::string& timeout) {
    std::ostringstream line;
    line << going << "  " << std::fixed << std::setprecision(1) << elapsed << " s";
    if (expected) {
        constexpr int kWidth = 20;
        const int filled =
            std::min(kWidth, static_cast<int>(std::lround(elapsed / *expected * kWidth)));
        line << " of ~" << *expected << " s [" << std::string(static_cast<std::size_t>(filled), '#')
             << std::string(static_cast<std::size_t>(kWidth - filled), '.') << "]";
    }
    line << "  " << readingText(reading) << "  time-out " << timeout << " s";
    return line.str();
}

// The worker's thread takes no signal: Ctrl-C wakes this thread, which asks for the stop, and
// no exchange of the worker's is cut by it.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_{};
};

std::unique_ptr<service::RoofWorker> startWorker(DomeDriverInterface& dome,
                                                 PluginLink::Explain explain) {
    SignalsBlocked blocked;
    return std::make_unique<service::RoofWorker>(
        "talvora-host", std::make_unique<PluginLink>(dome, std::move(explain)));
}

}  // namespace

std::optional<double> Session::expectedTravel() const {
    const double learned = settings_->readDouble(kToolSection, kTravelKey, -1.0);
    if (learned > 0 && std::isfinite(learned)) {
        return learned;
    }
    return std::nullopt;
}

int Session::move(Direction direction) {
    // The same worker as every other front-end's decides the movement, on its own readings:
    // this command only asks, follows and words what it hears.
    std::unique_ptr<service::RoofWorker> worker = startWorker(
        *dome_, [this](int code, const std::string& heard) { return linkFailure(code, heard); });
    service::RoofSettings settings;
    settings.address = address_;
    settings.checkSafe = settings_->readInt(kSettingsSection, "checkSafeInput3", 0) == 1;
    settings.checkMountParked = settings_->readInt(kSettingsSection, "checkSafeInput8", 0) == 1;
    settings.travelTimeoutSeconds = timeout_;
    const std::string* wait = settings_->find(kToolSection, "MountParkWait");
    std::string unused;
    if (wait != nullptr && checkSetting("MountParkWait", *wait, unused)) {
        readNumber(*wait, settings.mountParkWaitSeconds, unused);
    }
    // A roof that stands part-way for longer than that was stopped by someone else.
    settings.learnedTravelSeconds = expectedTravel().value_or(0.0);
    const double movingSince = settings_->readDouble(kToolSection, kMovingSinceKey, 0.0);
    settings.unfinishedSinceEpoch = std::isfinite(movingSince) && movingSince > 0 ? movingSince : 0;
    settings.poll = std::chrono::milliseconds(std::lround(options_.pollSeconds * 1000));
    // The movement's own first reading follows at once: nothing is read twice.
    settings.readOnLink = false;
    worker->configure(settings);

    const service::Decision linked =
        worker->awaitDecision(worker->request(service::Request::Link), kDecisionWait);
    if (linked.refused() || !linked.decided()) {
        return fail(linked.detail.empty() ? explainResult(203, address_) : linked.detail);
    }
    // Who asked, as the roof's journal names it.
    const std::string who = "talvora-host (" + userName(::getuid()) + ")";
    const unsigned asked = worker->request(
        direction == Direction::Open ? service::Request::Open : service::Request::Close, who);
    // A Ctrl-C before the pulse is a stop asked for: the worker then sends nothing at all.
    service::Decision decided;
    bool stopAsked = false;
    for (auto waited = kSignalWatch * 0; !decided.decided() && waited < kDecisionWait;
         waited += kSignalWatch) {
        decided = worker->awaitDecision(asked, kSignalWatch, service::RoofWorker::Keep);
        if (!decided.decided() && !stopAsked && interrupted()) {
            stopAsked = true;
            worker->request(service::Request::Abort, who);
        }
    }
    worker->takeMessages();  // what they say, the decision says
    if (!decided.decided()) {
        return fail("the roof's worker gave no answer; run 'talvora-host status' to see the roof.");
    }
    if (decided.outcome == service::Decision::Outcome::Nothing) {
        out_ << service::decisionSentence(decided) << "\n";
        return kExitOk;
    }
    if (decided.refused()) {
        if (decided.reason == service::Decision::Reason::StopFirst && interrupted()) {
            err_ << "talvora-host: interrupted; nothing was sent." << std::endl;
            return kExitInterrupted;
        }
        return fail(service::decisionSentence(decided));
    }
    if (decided.waitingForMount) {
        out_ << service::decisionSentence(decided) << std::endl;
    }
    // Kept while the movement is followed, whatever way this run ends but a kill.
    settings_->store(
        kToolSection, kMovingSinceKey,
        formatDouble(std::round(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count())));
    const int result = follow(*worker, asked, direction, stopAsked);
    settings_->removeKey(kToolSection, kMovingSinceKey);
    return result;
}

int Session::follow(service::RoofWorker& worker, unsigned asked, Direction direction,
                    bool stopAsked) {
    const bool tty = ::isatty(STDOUT_FILENO) != 0;
    const service::RoofSnapshot first = worker.snapshot();
    // A movement from the other limit is a whole travel, worth learning its time from.
    const bool fullTravel = first.limits.at(motion::opposite(direction));
    // From part-way a single-button roof may run either way: it is "moving" until the wrong-way
    // pulse turns it, and the estimate then starts again from that pulse.
    bool directionKnown = fullTravel;
    std::chrono::duration<double> estimateFrom{0};
    const char* going = direction == Direction::Open ? "opening" : "closing";
    const std::optional<double> expected = expectedTravel();
    const std::string timeout = std::to_string(static_cast<long>(timeout_));
    long lastShown = -1;
    bool wrongWay = false;
    std::optional<motion::Report> ended;
    std::string endSentence;
    for (;;) {
        for (const service::Message& m : worker.takeMessages()) {
            if (!m.about) {
                continue;
            }
            if (m.report.event == Event::WrongDirection) {
                wrongWay = true;
                directionKnown = true;
                estimateFrom = m.report.elapsed;
                lastShown = -1;
                out_ << (tty ? "\r\x1b[K" : "") << m.text << std::endl;
            } else if (m.report.stopWaitsForArrival) {
                lastShown = -1;
                out_ << (tty ? "\r\x1b[K" : "") << m.text << std::endl;
            } else if (!m.report.moving && m.report.event != Event::Started) {
                ended = m.report;
                endSentence = m.text;
            }
        }
        const service::RoofSnapshot s = worker.snapshot();
        if (s.finished >= asked && !s.moving) {
            break;
        }
        if (!stopAsked && interrupted()) {
            stopAsked = true;
            worker.request(service::Request::Abort, "talvora-host (" + userName(::getuid()) + ")");
        }
        if (s.moving) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                                 s.movingSince - estimateFrom)
                                       .count();
            const char* shownGoing = directionKnown ? going : "moving";
            const long second = static_cast<long>(elapsed);
            if (tty) {
                out_ << "\r\x1b[K"
                     << progressLine(shownGoing, elapsed, directionKnown ? expected : std::nullopt,
                                     s.limits, timeout)
                     << std::flush;
            } else if (second != lastShown) {
                out_ << shownGoing << " " << second << " s (" << readingText(s.limits) << ")"
                     << std::endl;
                lastShown = second;
            }
        }
        // The worker's news or a signal ends the wait at once; a terminal's line is redrawn.
        pollfd fds[2] = {{worker.changedFd(), POLLIN, 0}, {signals_.wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, tty ? 100 : 250) > 0) {
            worker.takeChanged();
            if ((fds[1].revents & POLLIN) != 0) {
                char drained[16];
                while (::read(signals_.wakeFd, drained, sizeof drained) > 0) {
                }
            }
        }
    }
    out_ << (tty ? "\r\x1b[K" : "");
    for (const service::Message& m : worker.takeMessages()) {
        if (m.about && !m.report.moving && m.report.event != Event::Started) {
            ended = m.report;
            endSentence = m.text;
        }
    }
    if (!ended) {
        return fail("the movement ended unexpectedly.");
    }
    const motion::Report& r = *ended;
    switch (r.event) {
        case Event::Arrived:
            out_ << endSentence << std::endl;
            if (fullTravel || wrongWay) {
                // What the next progress bar measures against: a travel from one limit to the
                // other, from the start or from the wrong-way pulse. Not worth failing the move
                // for.
                // The supervisor's own measure, from the pulse to the limit, when it has one.
                const double took = std::chrono::duration<double>(r.travelled > r.travelled.zero()
                                                                      ? r.travelled
                                                                      : r.elapsed - estimateFrom)
                                        .count();
                settings_->store(kToolSection, kTravelKey,
                                 formatDouble(std::round(took * 10) / 10));
            }
            return kExitOk;
        case Event::Aborted: {
            const std::string what = r.stopSent && !r.stopMetArrival
                                         ? "a stop pulse was sent to the roof."
                                         : motion::stopOutcome(r);
            if (!stopAsked) {
                return fail(
                    "stopped on request from outside ('talvora-host abort', or Stop on the "
                    "observatory page); " +
                    what);
            }
            err_ << "talvora-host: interrupted; " << what << std::endl;
            return kExitInterrupted;
        }
        default:
            return fail(endSentence.empty() ? "the movement ended unexpectedly." : endSentence);
    }
}

int Session::abort() {
    LockHolder holder;
    std::string problem;
    if (!MovementLock::requestAbort(address_, holder, problem)) {
        return fail(problem + (holder.held ? "" : " Nothing was sent."));
    }
    const auto until = std::chrono::steady_clock::now() + kAbortWait;
    while (MovementLock::holderOf(address_).held) {
        if (std::chrono::steady_clock::now() > until) {
            return fail("the movement of " + holder.describe() + " did not end within " +
                        std::to_string(kAbortWait.count()) + " s.");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    out_ << "the movement of " << holder.describe() << " stopped.\n";
    return kExitOk;
}

int Session::pulse() {
    MovementLock lock;
    if (!takeLock(lock)) {
        return kExitFailed;
    }
    CTalvora probe;
    probeInterlocks(probe);
    if (const ResultCode r = probe.Connect(address_); r != rc::kOk) {
        return failWith(r);
    }
    if (probe.getState() != rc::kOk) {
        return fail(
            "the controller gave no valid roof-state reading (inputs 0 and 1); nothing "
            "was sent.");
    }
    // At a limit the roof stands, and the pulse starts it: the interlocks must allow that.
    // Between its limits it may be moving, and the pulse may be what stops it.
    const LimitReading limits = motion::limitsOf(probe);
    if (limits.atLimit()) {
        const motion::InterlockCheck check = motion::readInterlocks(probe);
        motion::Interlock which = motion::Interlock::SafeToMove;
        if (check.refuses(which) || check.failed()) {
            return fail(std::string("the roof stands at its ") + (limits.open ? "open" : "closed") +
                        " limit and the " + motion::interlockName(which) +
                        (check.failed() && !check.refuses(which) ? " did not answer" : " refuses") +
                        "; nothing was sent.");
        }
    }
    Pulse sent = Pulse::NotSent;
    if (const ResultCode r = probe.pulseRelayOnce(sent); r != rc::kOk) {
        return fail(
            sent == Pulse::NotSent
                ? "the pulse could not be sent (error " + std::to_string(r) + "); nothing was sent."
                : "the pulse got no reply (error " + std::to_string(r) +
                      "); it may have gone out. Run 'talvora-host status' to see the roof.");
    }
    out_ << "one pulse sent (" << readingText(limits)
         << "): a roof that stood now moves, one that moved now stands.\n";
    return kExitOk;
}

int Session::position(const std::vector<std::string>& command) {
    if (link() != 0) {
        return kExitFailed;
    }
    std::string problem;
    double azimuth = 0;
    double elevation = 0;
    readNumber(command[1], azimuth, problem);
    if (command.size() > 2) {
        readNumber(command[2], elevation, problem);
    }
    const int result = command[0] == "goto" ? dome_->dapiGotoAzEl(azimuth, 0.0)
                                            : dome_->dapiSync(azimuth, elevation);
    if (result != 0) {
        return failWith(result);
    }
    double az = 0;
    double el = 0;
    dome_->dapiGetAzEl(&az, &el);
    out_ << "azimuth " << az << ", elevation " << el << "\n";
    return kExitOk;
}

}  // namespace talvora::host
