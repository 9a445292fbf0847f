/*
 * Reports the roof, its link, its interlocks and the services around it, as text or as one JSON
 * document. Two clients are asked in turn: a CTalvora probe of the tool's own, then the plug-in's
 * driver, which is linked only once the probe has connected. The driver gives the firmware version
 * and the first limit readings; the probe goes on to serve the interlocks, the raw limit inputs
 * and the count of ignored datagrams. The exit code is chosen last, from the link and the limits.
 */
#include <fcntl.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "descriptor.h"
#include "guardoverride.h"
#include "hostservices.h"
#include "lockfolder.h"
#include "protocol.h"
#include "session.h"
#include "timetext.h"
#include "udpendpoint.h"

namespace talvora::host {

namespace {

// A controller that answers from the wrong port, or another program flooding ours, shows
// only as missing replies; this line says so in one go.
std::string ignoredText(const CTalvora& probe) {
    const std::size_t n = probe.getDroppedDatagrams();
    return std::to_string(n) + " datagram" + (n == 1 ? "" : "s") + " from " +
           tools::describe(probe.getLastDroppedSender());
}

// What talvora-alpaca last said of its link to the site's MQTT broker; empty when it has none.
std::string mqttOf(const std::string& address) {
    LockPaths paths;
    std::string problem;
    if (!lockPaths(address, paths, problem)) {
        return "";
    }
    // The path may hold something other than a plain file: O_NOFOLLOW refuses a symbolic link in
    // its last part, and O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    Descriptor fd(::open(paths.mqttFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    char buffer[1024];
    // A single read, so text past 1024 bytes is cut. A failed open, a failed read and an empty
    // file all end as empty text.
    const ssize_t n = fd.get() < 0 ? -1 : ::read(fd.get(), buffer, sizeof buffer);
    std::string text = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    // The text goes into one line of the report, which adds its own line end.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return showable(text);
}

}  // namespace

int Session::status() {
    const bool fileExists = settings_->exists();
    // The tool's own client asks first: a controller that does not answer costs one time-out,
    // and what it said instead of a version is known.
    CTalvora probe;
    // These switches are set on the probe whatever the settings say; whether an interlock is shown
    // as on comes from settings_ further down.
    probe.setCheckSafe(true);
    probe.setCheckMountParked(true);
    std::string heard;
    // Must be in place before Connect: linkFailure is given `heard` to explain a failure.
    probe.setExchangeObserver(hearReply(heard));
    int linked = probe.Connect(address_);
    std::string problem = linked == rc::kOk ? "" : linkFailure(linked, heard);
    HostString version;
    std::optional<bool> open;
    std::optional<bool> closed;
    if (linked == rc::kOk) {
        // From here `linked` holds the driver's result, so a plug-in that fails to link is
        // reported as not linked even though the probe connected.
        linked = dome_->establishLink();
        if (linked != 0) {
            problem = explainResult(linked, address_);
        } else {
            dome_->deviceInfoFirmwareVersion(version);
            // Shared by both polls and copied only when a poll returns 0. A failed poll leaves its
            // optional empty, which means no reading and not "off".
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
    struct Interlock {
        const char* key;
        const char* json;
        const char* name;
        int input;
        ResultCode (CTalvora::*readIt)(bool&);
        // The initial state stands for an interlock that could not be read, whether the probe
        // never connected or the read itself failed.
        bool enabled = false;
        std::string state = "no-answer";
    };
    Interlock interlocks[] = {
        {"checkSafeInput3", "safeToMove", "safe to move (input 2)", 2, &CTalvora::getSafeState},
        {"checkSafeInput8", "mountParked", "mount parked (input 7)", 7,
         &CTalvora::getSafeMountState}};
    for (Interlock& i : interlocks) {
        // Only a stored 1 counts as enabled; a missing key reads as 0.
        i.enabled = settings_->readInt(kSettingsSection, i.key, 0) == 1;
        bool allows = false;
        // Asked even when the interlock is disabled or the plug-in failed to link; only the
        // probe's own connection matters.
        if (probe.isConnected() && (probe.*i.readIt)(allows) == rc::kOk) {
            i.state = allows ? "allows" : "refuses";
        }
    }
    // The limits as their inputs read: both on is a fault to show as it is, which the
    // plug-in's completion polls, each true only at its own limit alone, cannot tell.
    if (probe.isConnected() && probe.getState() == rc::kOk) {
        // Both inputs must be present before either answer is replaced, so the pair comes from one
        // source. With both at 1, open and closed both become true and the roof is "both-limits";
        // with one missing, the driver's answers stand.
        const CTalvora::LimitInputs& inputs = probe.getLimitInputs();
        if (inputs.open && inputs.closed) {
            open = *inputs.open == 1;
            closed = *inputs.closed == 1;
        }
    }
    // Both limits must be known. The chain below dereferences the optionals only after `!read` has
    // been ruled out, so that test has to stay first. Open true with closed false gives "open";
    // both false gives "between".
    const bool read = open && closed;
    const std::string roof = !read              ? "unknown"
                             : *open && *closed ? "both-limits"
                             : *open            ? "open"
                             : *closed          ? "closed"
                                                : "between";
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
        // Firmware, error and problem hinge on the link: a linked run has a version and a null
        // error, a failed one a null version and the result code.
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
        // Guard and MQTT state are looked up by address and do not depend on the link, so they
        // appear even when the controller does not answer.
        const GuardAside aside = guardAsideOf(address_);
        doc["guardAside"] =
            aside.aside ? ordered_json{{"secondsLeft", aside.secondsLeft}, {"who", aside.who}}
                        : ordered_json(nullptr);
        const std::string mqtt = mqttOf(address_);
        doc["mqtt"] = mqtt.empty() ? ordered_json(nullptr) : ordered_json(mqtt);
        doc["ignoredDatagrams"] = probe.getDroppedDatagrams();
        // The sender means something only once a datagram has been dropped, hence null at a count
        // of 0.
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
            // The result is dropped on purpose: the rest of the report still has to be printed,
            // and the exit code is settled at the end.
            fail(problem);
            out_ << "link:      not linked\n";
        } else {
            out_ << "link:      linked\n";
            out_ << "firmware:  " << showable(version.text()) << "\n";
            // "open" and "closed" are printed as they are; the other words become sentences. The
            // JSON output keeps the bare word.
            out_ << "roof:      "
                 << (roof == "between"       ? "between its limits; it may be moving"
                     : roof == "unknown"     ? "no valid reading"
                     : roof == "both-limits" ? "both limit switches read on: check the "
                                               "switches and their wiring"
                                             : roof)
                 << "\n";
        }
        // Tests the probe and not `linked`, so the interlocks still show when only the plug-in's
        // link failed.
        if (probe.isConnected()) {
            for (const Interlock& i : interlocks) {
                out_ << "interlock: " << i.name << ": " << (i.enabled ? "on" : "off") << ", "
                     << sentence(i) << "\n";
            }
        }
        if (const GuardAside aside = guardAsideOf(address_); aside.aside) {
            out_ << "guard:     set aside by " << aside.who << " for "
                 << waitText(aside.secondsLeft)
                 << " more: it closes nothing and holds nothing (talvora-host guard on)\n";
        }
        if (const std::string mqtt = mqttOf(address_); !mqtt.empty()) {
            // Drops a leading "MQTT: ", six characters, since the line has its own label: "MQTT:
            // up" prints as "up". Text without that prefix is kept whole.
            out_ << "mqtt:      " << mqtt.substr(mqtt.rfind("MQTT: ", 0) == 0 ? 6 : 0)
                 << " (talvora-alpaca)\n";
        }
        if (probe.getDroppedDatagrams() > 0) {
            out_ << "ignored:   " << ignoredText(probe)
                 << " (only port 10000 of the controller's address is listened to)\n";
        }
    }
    // The link is judged first, so a run that never linked does not also complain about its
    // limits.
    if (linked != 0) {
        return kExitFailed;
    }
    if (!read) {
        // JSON readers already have roof "unknown", so only the text output adds a sentence. A
        // "both-limits" roof counts as read and exits with kExitOk.
        return options_.json ? kExitFailed : failWith(206);
    }
    return kExitOk;
}

}  // namespace talvora::host
