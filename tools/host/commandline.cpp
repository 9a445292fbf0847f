#include "commandline.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "commandoptions.h"
#include "controllerdrive.h"
#include "ctalvora.h"
#include "hostservices.h"
#include "inisettings.h"
#include "inputcheck.h"
#include "movementlock.h"
#include "movementsupervisor.h"
#include "plugindrive.h"
#include "pluginloader.h"
#include "protocol.h"
#include "replyassembler.h"
#include "roofsentences.h"
#include "udpendpoint.h"

namespace talvora::host {

const char* const kHostFooter =
    "SETTINGS (set KEY VALUE, get [KEY]):\n"
    "  IpAddress        the controller's host name or IPv4 address\n"
    "  RelayPulseTime   the relay pulse in seconds, 0.05 to 30, whole milliseconds\n"
    "  checkSafeInput3  1: the safe-to-move interlock (input 2) must allow a movement; 0: off\n"
    "  checkSafeInput8  1: the mount-parked interlock (input 7) must allow a movement; 0: off\n"
    "  TravelTimeout    seconds, 1 to 86400: how long open and close wait (--timeout)\n"
    "EXIT STATUS: 0 done, 1 failed (the sentence says why), 2 usage error, 130 interrupted.\n"
    "man talvora-host tells more.";

const char* const kShortUsage =
    "usage: talvora-host [options] status|open|close|abort|pulse|goto|sync|get|set ... "
    "(talvora-host --help tells more)\n";

namespace {

using motion::Direction;
using motion::Event;
using motion::limitName;
using motion::LimitReading;
using motion::MovementSupervisor;
using motion::Report;

constexpr const char* kSection = kSettingsSection;
constexpr const char* kTravelKey = "TravelSeconds";
constexpr const char* kDefaultAddress = "192.168.1.123";
constexpr auto kAbortWait = std::chrono::seconds(15);

struct Key {
    enum class Kind { Text, Seconds, Switch };
    const char* name;
    const char* defaultText;
    Kind kind;
};
const Key kKeys[] = {{"IpAddress", kDefaultAddress, Key::Kind::Text},
                     {"RelayPulseTime", "1", Key::Kind::Seconds},
                     {"checkSafeInput3", "0", Key::Kind::Switch},
                     {"checkSafeInput8", "0", Key::Kind::Switch},
                     {"TravelTimeout", "120", Key::Kind::Seconds}};

std::string readingText(const LimitReading& r) {
    if (!r.ok) {
        return "limits: no reading";
    }
    return std::string("open limit ") + (r.open ? "on" : "off") + ", closed limit " +
           (r.closed ? "on" : "off");
}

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

// A controller that answers from the wrong port, or another program flooding ours, shows
// only as missing replies; this line says so in one go.
std::string ignoredText(const CTalvora& probe) {
    const std::size_t n = probe.getDroppedDatagrams();
    return std::to_string(n) + " datagram" + (n == 1 ? "" : "s") + " from " +
           tools::describe(probe.getLastDroppedSender());
}

// An exchange observer that keeps the last reply heard in `heard`.
CTalvora::ExchangeObserver hearReply(std::string& heard) {
    return [&heard](std::string_view, std::string_view reply, ResultCode,
                    std::chrono::milliseconds) { heard = std::string(reply); };
}

class Session {
public:
    Session(const Options& options, std::ostream& out, std::ostream& err, const Signals& signals)
        : options_(options), out_(out), err_(err), signals_(signals) {}

    int run(const std::vector<std::string>& command);

private:
    bool openSettings(bool mustExist);
    bool load();
    int link();
    std::string linkFailure(int code, const std::string& heard) const;
    int fail(const std::string& sentence) {
        err_ << "talvora-host: " << sentence << std::endl;
        return kExitFailed;
    }
    int failWith(int code) { return fail(explainResult(code, address_)); }
    bool interrupted() const { return signals_.interrupted && signals_.interrupted(); }
    // Waits at most `bound` for a signal or a client of the movement lock.
    void wait(std::chrono::duration<double> bound) const;
    bool takeLock(MovementLock& lock);
    void probeInterlocks(CTalvora& probe) const;
    int status();
    int move(Direction direction);
    int follow(MovementSupervisor& supervisor, Direction direction, bool fullTravel);
    int abort();
    int pulse();
    int position(const std::vector<std::string>& command);
    int get(const std::vector<std::string>& command);
    int set(const std::vector<std::string>& command);
    std::optional<double> expectedTravel() const;

    const Options& options_;
    std::ostream& out_;
    std::ostream& err_;
    const Signals& signals_;
    IniSettings* settings_ = nullptr;  // owned by the driver once it exists
    std::unique_ptr<IniSettings> unowned_;
    std::unique_ptr<LoadedPlugin> plugin_;
    std::unique_ptr<DomeDriverInterface> dome_;
    std::string address_;
    bool addressKnown_ = false;               // given or stored
    double timeout_ = kDefaultTravelSeconds;  // given, stored, or the default
    MovementLock* lock_ = nullptr;            // held while a movement is followed
    bool abortAsked_ = false;                 // a client of the lock asked for a stop
};

bool Session::openSettings(bool mustExist) {
    unowned_ = std::make_unique<IniSettings>(options_.settingsPath);
    settings_ = unowned_.get();
    if (mustExist && options_.settingsGiven && !settings_->exists()) {
        // A mistyped path must not mean the defaults, and with them another controller.
        fail("the settings file " + options_.settingsPath +
             " does not exist; check the path, or make it with 'talvora-host --settings " +
             options_.settingsPath + " set KEY VALUE'. Nothing was sent.");
        return false;
    }
    if (!settings_->problem().empty()) {
        // Defaults in place of settings that exist but cannot be read would send the roof's
        // commands to a controller the user never named.
        fail(settings_->problem() + " Fix or remove it; nothing was sent.");
        return false;
    }
    if (!options_.address.empty()) {
        settings_->overrideValue(kSection, "IpAddress", options_.address);
    }
    const std::string* stored = settings_->find(kSection, "IpAddress");
    address_ = stored != nullptr ? *stored : kDefaultAddress;
    addressKnown_ = stored != nullptr;
    timeout_ = options_.timeoutSeconds;
    const std::string* travel = settings_->find(kToolSection, "TravelTimeout");
    std::string problem;
    if (!options_.timeoutGiven && travel != nullptr &&
        checkSetting("TravelTimeout", *travel, problem)) {
        readNumber(*travel, timeout_, problem);
    }
    return true;
}

void Session::wait(std::chrono::duration<double> bound) const {
    pollfd fds[2] = {{lock_ != nullptr ? lock_->fd() : -1, POLLIN, 0},
                     {signals_.wakeFd, POLLIN, 0}};
    const int ms = static_cast<int>(std::lround(bound.count() * 1000));
    if (::poll(fds, 2, ms) > 0 && (fds[1].revents & POLLIN) != 0) {
        char drained[16];
        while (::read(signals_.wakeFd, drained, sizeof drained) > 0) {
        }
    }
}

bool Session::takeLock(MovementLock& lock) {
    // One mover per controller, whoever runs it: a second pulse to a roof that is already
    // moving stops it on a single-button drive.
    LockHolder holder;
    std::string problem;
    if (!lock.acquire(address_, "talvora-host", holder, problem)) {
        fail(problem.empty() ? holder.describe() + " is moving the roof on " + address_ +
                                   "; wait for it, or stop it with 'talvora-host abort'."
                             : problem);
        return false;
    }
    lock_ = &lock;
    return true;
}

bool Session::load() {
    try {
        plugin_ = std::make_unique<LoadedPlugin>(options_.pluginPath);
        dome_ = plugin_->createDriver(unowned_.release(), nullptr);
    } catch (const std::exception& e) {
        fail(std::string("cannot load the plug-in: ") + e.what() +
             ". Build it first (./run-demo or cmake --build build) or give --plugin.");
        return false;
    }
    return true;
}

int Session::link() {
    const auto from = std::chrono::steady_clock::now();
    const int linked = dome_->establishLink();
    if (linked == 0) {
        return 0;
    }
    // A link check that failed sooner than a silent controller lets it failed on something the
    // controller said: one more question (a round trip) tells what.
    std::string heard;
    if (linked == rc::kNoVersion && std::chrono::steady_clock::now() - from < kReplyTimeout) {
        CTalvora diagnose;
        diagnose.setExchangeObserver(hearReply(heard));
        diagnose.Connect(address_);
    }
    fail(linkFailure(linked, heard));
    return linked;
}

// The sentence for a failed link check, after `heard`: what the controller answered to the
// version query, empty when nothing.
std::string Session::linkFailure(int code, const std::string& heard) const {
    if (code != rc::kNoVersion || heard.empty()) {
        return explainResult(code, address_);
    }
    const std::string shown = showable(heard.substr(0, 60));
    if (hasErrorToken(heard)) {
        return "the controller at " + address_ +
               ":10000 answered the version query with an "
               "error ('" +
               shown +
               "'): it is there, but refuses the query; restart it, or "
               "check its firmware.";
    }
    return "the controller at " + address_ + ":10000 answered the version query with '" + shown +
           "', which is not a version: check that the address is the Talvora controller's.";
}

void Session::probeInterlocks(CTalvora& probe) const {
    probe.setCheckSafe(settings_->readInt(kSection, "checkSafeInput3", 0) == 1);
    probe.setCheckMountParked(settings_->readInt(kSection, "checkSafeInput8", 0) == 1);
}

int Session::status() {
    const bool fileExists = settings_->exists();
    // The tool's own client asks first: a controller that does not answer costs one time-out,
    // and what it said instead of a version is known.
    CTalvora probe;
    probe.setCheckSafe(true);
    probe.setCheckMountParked(true);
    std::string heard;
    probe.setExchangeObserver(hearReply(heard));
    int linked = probe.Connect(address_);
    std::string problem = linked == rc::kOk ? "" : linkFailure(linked, heard);
    HostString version;
    std::optional<bool> open;
    std::optional<bool> closed;
    if (linked == rc::kOk) {
        linked = dome_->establishLink();
        if (linked != 0) {
            problem = explainResult(linked, address_);
        } else {
            dome_->deviceInfoFirmwareVersion(version);
            bool at = false;
            if (dome_->dapiIsOpenComplete(&at) == 0) {
                open = at;
            }
            if (dome_->dapiIsCloseComplete(&at) == 0) {
                closed = at;
            }
            dome_->terminateLink();
        }
    }
    const bool read = open && closed;
    const std::string roof = !read ? "unknown" : *open ? "open" : *closed ? "closed" : "between";
    struct Interlock {
        const char* key;
        const char* json;
        const char* name;
        int input;
        ResultCode (CTalvora::*readIt)(bool&);
        bool enabled = false;
        std::string state = "no-answer";
    };
    Interlock interlocks[] = {
        {"checkSafeInput3", "safeToMove", "safe to move (input 2)", 2, &CTalvora::getSafeState},
        {"checkSafeInput8", "mountParked", "mount parked (input 7)", 7,
         &CTalvora::getSafeMountState}};
    for (Interlock& i : interlocks) {
        i.enabled = settings_->readInt(kSection, i.key, 0) == 1;
        bool allows = false;
        if (probe.isConnected() && (probe.*i.readIt)(allows) == rc::kOk) {
            i.state = allows ? "allows" : "refuses";
        }
    }
    const auto sentence = [](const Interlock& i) {
        return i.state == "allows"    ? "reads 0 (allows)"
               : i.state == "refuses" ? "does not read 0 (refuses)"
                                      : "no answer";
    };

    if (options_.json) {
        using nlohmann::ordered_json;
        const auto orNull = [](const std::optional<bool>& b) {
            return b ? ordered_json(*b) : ordered_json(nullptr);
        };
        ordered_json doc;
        doc["plugin"] = plugin_->name();
        doc["address"] = address_;
        doc["port"] = kControllerPort;
        doc["settingsFile"] = settings_->path();
        doc["settingsFileExists"] = fileExists;
        doc["linked"] = linked == 0;
        doc["firmware"] =
            linked == 0 ? ordered_json(showable(version.text())) : ordered_json(nullptr);
        doc["error"] = linked == 0 ? ordered_json(nullptr) : ordered_json(linked);
        doc["problem"] = problem.empty() ? ordered_json(nullptr) : ordered_json(problem);
        doc["roof"] = roof;
        doc["limits"] = {{"open", orNull(open)}, {"closed", orNull(closed)}};
        ordered_json locks = ordered_json::object();
        for (const Interlock& i : interlocks) {
            locks[i.json] = {{"input", i.input}, {"enabled", i.enabled}, {"state", i.state}};
        }
        doc["interlocks"] = locks;
        doc["ignoredDatagrams"] = probe.getDroppedDatagrams();
        doc["lastIgnoredSender"] = probe.getDroppedDatagrams() > 0
                                       ? ordered_json(tools::describe(probe.getLastDroppedSender()))
                                       : ordered_json(nullptr);
        out_ << doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else {
        out_ << "plug-in:   " << plugin_->name() << "\n";
        out_ << "address:   " << address_ << ":" << kControllerPort << "\n";
        out_ << "settings:  " << settings_->path()
             << (fileExists ? "" : " (no such file: the defaults are in use)") << "\n";
        if (linked != 0) {
            fail(problem);
            out_ << "link:      not linked\n";
        } else {
            out_ << "link:      linked\n";
            out_ << "firmware:  " << showable(version.text()) << "\n";
            out_ << "roof:      "
                 << (roof == "between"   ? "between its limits (or the limits disagree)"
                     : roof == "unknown" ? "no valid reading"
                                         : roof)
                 << "\n";
        }
        if (probe.isConnected()) {
            for (const Interlock& i : interlocks) {
                out_ << "interlock: " << i.name << ": " << (i.enabled ? "on" : "off") << ", "
                     << sentence(i) << "\n";
            }
        }
        if (probe.getDroppedDatagrams() > 0) {
            out_ << "ignored:   " << ignoredText(probe)
                 << " (only port 10000 of the controller's address is listened to)\n";
        }
    }
    if (linked != 0) {
        return kExitFailed;
    }
    if (!read) {
        return options_.json ? kExitFailed : failWith(206);
    }
    return kExitOk;
}

std::optional<double> Session::expectedTravel() const {
    const double learned = settings_->readDouble(kToolSection, kTravelKey, -1.0);
    if (learned > 0 && std::isfinite(learned)) {
        return learned;
    }
    return std::nullopt;
}

int Session::move(Direction direction) {
    MovementLock lock;
    if (!takeLock(lock)) {
        return kExitFailed;
    }
    if (link() != 0) {
        return kExitFailed;
    }
    // The plug-in has just checked the link: the tool's own client asks nothing more of it.
    CTalvora probe;
    probeInterlocks(probe);
    if (const ResultCode r = probe.connectUnchecked(address_); r != rc::kOk) {
        dome_->terminateLink();
        return failWith(r);
    }
    PluginDrive drive(
        *dome_, probe, [this] { return interrupted(); },
        [&probe] { return motion::refusalReason(probe); });
    SteadyClock clock;
    MovementSupervisor supervisor(drive, clock,
                                  MovementSupervisor::Limits::withTravelTimeout(timeout_));

    const Report started = supervisor.request(direction);
    const char* verb = direction == Direction::Open ? "opened" : "closed";
    switch (started.event) {
        case Event::AlreadyThere:
            out_ << motion::movementSentence(started, timeout_) << "\n";
            return kExitOk;
        case Event::ReadingFailed:
            return fail(motion::movementSentence(started, timeout_));
        case Event::Refused:
            if (interrupted()) {
                err_ << "talvora-host: interrupted; nothing was sent." << std::endl;
                return kExitInterrupted;
            }
            return fail(std::string("the roof was not ") + verb + ": " + drive.refusal() + ".");
        default:
            break;
    }
    // A movement from the other limit is a whole travel, worth learning its time from.
    const bool fullTravel = started.lastGood.at(motion::opposite(direction));
    return follow(supervisor, direction, fullTravel);
}

int Session::follow(MovementSupervisor& supervisor, Direction direction, bool fullTravel) {
    const bool tty = ::isatty(STDOUT_FILENO) != 0;
    // From part-way a single-button roof may run either way: it is "moving" until the wrong-way
    // pulse turns it, and the estimate then starts again from that pulse.
    bool directionKnown = fullTravel;
    std::chrono::duration<double> estimateFrom{0};
    const char* going = direction == Direction::Open ? "opening" : "closing";
    const std::optional<double> expected = expectedTravel();
    const std::string timeout = std::to_string(static_cast<long>(timeout_));
    const auto poll = std::chrono::duration<double>(options_.pollSeconds);
    long lastShown = -1;
    bool wrongWay = false;
    bool stopAsked = false;
    bool byAbort = false;
    Report r = supervisor.report();
    auto nextPoll = std::chrono::steady_clock::now();
    while (r.moving) {
        if (lock_ != nullptr && lock_->abortRequested()) {
            abortAsked_ = true;
        }
        if (!stopAsked && (interrupted() || abortAsked_)) {
            stopAsked = true;
            byAbort = !interrupted();
            r = supervisor.abort();
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < nextPoll) {
            // A signal or 'talvora-host abort' ends the wait at once.
            wait(nextPoll - now);
            continue;
        }
        nextPoll = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(poll);
        r = supervisor.poll();
        if (r.event == Event::WrongDirection) {
            wrongWay = true;
            directionKnown = true;
            estimateFrom = r.elapsed;
            lastShown = -1;
            out_ << (tty ? "\r\x1b[K" : "") << motion::movementSentence(r, timeout_) << std::endl;
        }
        if (!r.moving) {
            break;
        }
        const char* shownGoing = directionKnown ? going : "moving";
        const double elapsed = std::chrono::duration<double>(r.elapsed - estimateFrom).count();
        const long second = static_cast<long>(elapsed);
        if (tty) {
            out_ << "\r\x1b[K"
                 << progressLine(shownGoing, elapsed, directionKnown ? expected : std::nullopt,
                                 r.last, timeout)
                 << std::flush;
        } else if (second != lastShown) {
            out_ << shownGoing << " " << second << " s (" << readingText(r.last) << ")"
                 << std::endl;
            lastShown = second;
        }
    }
    out_ << (tty ? "\r\x1b[K" : "");

    switch (r.event) {
        case Event::Arrived:
            out_ << motion::movementSentence(r, timeout_) << std::endl;
            if (fullTravel || wrongWay) {
                // What the next progress bar measures against: a travel from one limit to the
                // other, from the start or from the wrong-way pulse. Not worth failing the move
                // for.
                const double took = std::chrono::duration<double>(r.elapsed - estimateFrom).count();
                settings_->store(kToolSection, kTravelKey,
                                 formatDouble(std::round(took * 10) / 10));
            }
            return kExitOk;
        case Event::Aborted: {
            const std::string what = r.stopSent
                                         ? "a stop pulse was sent to the roof."
                                         : "no stop pulse was needed: the roof reads at a limit (" +
                                               readingText(r.last.ok ? r.last : r.lastGood) + ").";
            if (byAbort) {
                return fail(
                    "stopped on request from outside ('talvora-host abort', or Stop on the "
                    "observatory page); " +
                    what);
            }
            err_ << "talvora-host: interrupted; " << what << std::endl;
            return kExitInterrupted;
        }
        default: {
            const std::string sentence = motion::movementSentence(r, timeout_);
            return fail(sentence.empty() ? "the movement ended unexpectedly." : sentence);
        }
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

int Session::get(const std::vector<std::string>& command) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const Key& key : kKeys) {
        if (command.size() > 1 && command[1] != key.name) {
            continue;
        }
        // The value the plug-in takes, as it reads it.
        const std::string* stored = settings_->find(settingSection(key.name), key.name);
        std::string value = key.defaultText;
        std::string note = stored == nullptr ? "default" : "";
        if (stored != nullptr) {
            std::string problem;
            if (checkSetting(key.name, *stored, problem)) {
                value = *stored;
            } else {
                note = "stored value '" + *stored + "' is refused; the default is in effect";
            }
        }
        if (!options_.json) {
            out_ << key.name << "=" << value << (note.empty() ? "" : " (" + note + ")") << "\n";
            continue;
        }
        // Typed as scripts want them: the address a string, the interlocks booleans, the
        // times numbers of seconds.
        nlohmann::ordered_json typed = value;
        double number = 0;
        std::string ignored;
        if (key.kind == Key::Kind::Switch) {
            typed = value == "1";
        } else if (key.kind == Key::Kind::Seconds && readNumber(value, number, ignored)) {
            typed = number;
        }
        nlohmann::ordered_json entry = {{"value", typed}, {"default", !note.empty()}};
        entry["refused"] = stored != nullptr && !note.empty() ? nlohmann::ordered_json(*stored)
                                                              : nlohmann::ordered_json(nullptr);
        doc[key.name] = entry;
    }
    if (options_.json) {
        out_ << doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return kExitOk;
}

int Session::set(const std::vector<std::string>& command) {
    const std::string& key = command[1];
    const std::string& value = command[2];
    std::string problem;
    if (!checkNewSetting(key, value, problem)) {
        return fail(problem);
    }
    if (!settings_->store(settingSection(key), key, value)) {
        return fail(settings_->lastError());
    }
    out_ << key << "=" << value << "\n";
    return kExitOk;
}

int Session::run(const std::vector<std::string>& command) {
    const std::string& verb = command[0];
    if (!openSettings(verb != "set")) {
        return kExitFailed;
    }
    if (verb == "get") {
        return get(command);
    }
    if (verb == "set") {
        return set(command);
    }
    if (!addressKnown_) {
        return fail(
            "no controller address: give --address, or store one with 'talvora-host "
            "set IpAddress ADDRESS'. Nothing was sent.");
    }
    if (verb == "abort") {
        return abort();
    }
    if (verb == "pulse") {
        return pulse();
    }
    if (!load()) {
        return kExitFailed;
    }
    if (verb == "status") {
        return status();
    }
    if (verb == "open" || verb == "close") {
        return move(verb == "open" ? Direction::Open : Direction::Close);
    }
    return position(command);
}

}  // namespace

std::string explainResult(int code, const std::string& address) {
    switch (code) {
        case 0:
            return "done.";
        case 201:
            return "the controller address '" + address +
                   "' does not resolve: check the IpAddress setting or give --address.";
        case 203:
            return "no valid answer from " + address +
                   ":10000: check the controller's power, its network cable and the address.";
        case 206:
            return "a command to the controller failed or an interlock refused; run "
                   "'talvora-host status' to see the inputs.";
        case 211:
            return "the host could not show the settings form.";
        case 215:
            return "the driver is not linked to the controller; link it first.";
        default:
            return "the plug-in answered error " + std::to_string(code) + ".";
    }
}

int runCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const Signals& signals) {
    Options options;
    options.settingsPath = defaultSettingsPath();
    options.pluginPath = defaultPluginPath();
    auto usage = [&](const std::string& problem) {
        err << "talvora-host: " << problem << "\n" << kShortUsage;
        return kExitUsage;
    };

    CLI::App app{
        "The Talvora roof from a terminal, through the plug-in, as the "
        "host application drives it.",
        "talvora-host"};
    app.set_help_flag("-h,--help", "this text");
    app.set_version_flag("--version", std::string("talvora-host ") + kVersion,
                         "the program's version");
    app.add_option("--address", options.address,
                   "the controller's address for this run (not stored)")
        ->option_text("ADDRESS")
        ->check(CLI::Validator(
            [](std::string& text) {
                std::string problem;
                return checkAddress(text, problem) ? std::string() : problem;
            },
            "ADDRESS"));
    app.add_option("--settings", options.settingsPath,
                   "the settings file (default ~/.config/talvora/settings.ini)")
        ->option_text("FILE");
    app.add_option("--plugin", options.pluginPath,
                   "the plug-in to load (default: the one beside this program)")
        ->option_text("FILE");
    app.add_option("--timeout", options.timeoutSeconds,
                   "how long open and close wait for the limit (default: the stored "
                   "TravelTimeout, or 120)")
        ->option_text("SECONDS")
        ->check(tools::numberFrom(0.001, 86400, "a number of seconds"));
    app.add_flag("--json", options.json, "status and get: the result as one JSON object");
    app.require_subcommand(1);
    app.footer(kHostFooter);

    // The commands, with their operands as text: the checks below give their own sentences.
    std::vector<std::string> operands(2);
    struct Verb {
        const char* name;
        const char* help;
        std::vector<const char*> operands;
        std::size_t required;
    };
    const Verb verbs[] = {
        {"status", "link, firmware version, roof state and interlocks", {}, 0},
        {"open", "move the roof to its open limit and follow it there", {}, 0},
        {"close", "move the roof to its closed limit and follow it there", {}, 0},
        {"abort",
         "stop the movement that any program (another talvora-host, the INDI driver, the "
         "Alpaca server) runs on this controller, for any user",
         {},
         0},
        {"pulse",
         "send exactly one relay pulse, as the roof's own button does: it starts a standing "
         "roof and stops a moving one",
         {},
         0},
        {"goto", "remember an azimuth (the roof does not turn)", {"AZIMUTH"}, 1},
        {"sync", "set the azimuth and elevation on record", {"AZIMUTH", "ELEVATION"}, 2},
        {"get", "show the settings in effect (defaults marked), or one of them", {"KEY"}, 0},
        {"set", "store a setting (see SETTINGS below)", {"KEY", "VALUE"}, 2},
    };
    for (const Verb& verb : verbs) {
        CLI::App* sub = app.add_subcommand(verb.name, verb.help)->fallthrough();
        for (std::size_t i = 0; i < verb.operands.size(); ++i) {
            CLI::Option* operand = sub->add_option(verb.operands[i], operands[i]);
            if (i < verb.required) {
                operand->required();
            }
        }
    }
    if (const int ended = tools::parseCommandLine(app, args, out, err, kShortUsage); ended >= 0) {
        return ended;
    }
    const CLI::App* chosen = app.get_subcommands().front();
    const std::string verb = chosen->get_name();
    std::vector<std::string> command{verb};
    for (const CLI::Option* operand : chosen->get_options()) {
        if (operand->get_positional() && operand->count() > 0) {
            command.push_back(operand->as<std::string>());
        }
    }
    options.settingsGiven = app.count("--settings") > 0;
    options.timeoutGiven = app.count("--timeout") > 0;

    std::string problem;
    double number = 0;
    if (options.json && verb != "status" && verb != "get") {
        return usage("--json goes with status and get");
    }
    if (verb == "goto") {
        if (!readNumber(command[1], number, problem)) {
            return usage("goto takes an azimuth in degrees: " + problem);
        }
        if (!(number >= 0 && number < 360)) {
            return usage("goto takes an azimuth from 0 up to 360 degrees");
        }
    } else if (verb == "sync") {
        double elevation = 0;
        if (!readNumber(command[1], number, problem) ||
            !readNumber(command[2], elevation, problem)) {
            return usage("sync takes an azimuth and an elevation in degrees: " + problem);
        }
        if (!(number >= 0 && number < 360) || !(elevation >= 0 && elevation <= 90)) {
            return usage(
                "sync takes an azimuth from 0 up to 360 degrees and an elevation from 0 "
                "to 90");
        }
    } else if (verb == "get") {
        if (command.size() == 2 && !isSettingName(command[1])) {
            checkSetting(command[1], "", problem);
            err << "talvora-host: " << problem << "\n";
            return kExitUsage;
        }
    } else if (verb == "set") {
        // A refused value is a usage error, like a refused option: nothing is stored.
        if (!checkNewSetting(command[1], command[2], problem)) {
            err << "talvora-host: " << problem << "\n";
            return kExitUsage;
        }
    }
    Session session(options, out, err, signals);
    return session.run(command);
}

}  // namespace talvora::host
