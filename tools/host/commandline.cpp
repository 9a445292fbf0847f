#include "commandline.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "ctalvora.h"
#include "hostservices.h"
#include "inisettings.h"
#include "pluginloader.h"
#include "udpendpoint.h"

namespace talvora::host {

const char* const kHostUsage =
    "usage: talvora-host [options] COMMAND\n"
    "commands:\n"
    "  status             link, firmware version, roof state and interlocks\n"
    "  open | close       move the roof and wait for its limit, showing progress\n"
    "  abort              stop a movement this driver started (a fresh run has none)\n"
    "  goto AZIMUTH       remember an azimuth (the roof does not turn)\n"
    "  sync AZIMUTH ELEVATION\n"
    "  get [KEY]          show the stored settings, or one of them\n"
    "  set KEY VALUE      store a setting: IpAddress, RelayPulseTime (seconds),\n"
    "                     checkSafeInput3 and checkSafeInput8 (1 = interlock on)\n"
    "options:\n"
    "  --address A        the controller's address for this run (not stored)\n"
    "  --settings FILE    the settings file (default ~/.config/talvora/settings.ini)\n"
    "  --plugin FILE      the plug-in to load (default: the one built beside this program)\n"
    "  --timeout SECONDS  how long open and close wait for the limit (default 120)\n";

namespace {

constexpr const char* kSection = "Talvora";
const char* const kKeys[] = {"IpAddress", "RelayPulseTime", "checkSafeInput3", "checkSafeInput8"};

std::string addressOf(IniSettings& settings) {
    const std::string* stored = settings.find(kSection, "IpAddress");
    return stored != nullptr ? *stored : "192.168.1.123";
}

bool interlockOn(IniSettings& settings, const char* key) {
    return settings.readInt(kSection, key, 0) == 1;
}

// Finds out which step of a refused movement failed, by asking the controller directly the
// questions the driver asked before it pulsed the relay.
std::string diagnoseRefusal(IniSettings& settings, const std::string& address) {
    CTalvora probe;
    if (probe.Connect(address) != 0) {
        return "the controller at " + address + ":10000 stopped answering";
    }
    if (probe.getState() != 0) {
        return "the controller gave no valid roof-state reading (inputs 0 and 1)";
    }
    probe.setCheckSafe(interlockOn(settings, "checkSafeInput3"));
    probe.setCheckMountParked(interlockOn(settings, "checkSafeInput8"));
    bool allows = false;
    if (probe.getSafeState(allows) != 0) {
        return "the safe-to-move interlock (input 2) did not answer";
    }
    if (!allows) {
        return "the safe-to-move interlock refuses: input 2 does not read 0";
    }
    if (probe.getSafeMountState(allows) != 0) {
        return "the mount-parked interlock (input 7) did not answer";
    }
    if (!allows) {
        return "the mount-parked interlock refuses: input 7 does not read 0 (is the mount parked?)";
    }
    return "the relay-pulse command got no valid reply";
}

// A controller that answers from the wrong port, or another program flooding ours, shows
// only as missing replies; this line says so in one go.
void reportIgnored(const CTalvora& probe, std::ostream& out) {
    if (probe.getDroppedDatagrams() > 0) {
        out << "ignored:   " << probe.getDroppedDatagrams() << " datagram"
            << (probe.getDroppedDatagrams() == 1 ? "" : "s") << " from "
            << tools::describe(probe.getLastDroppedSender())
            << " (only port 10000 of the controller's address is listened to)\n";
    }
}

class Session {
public:
    Session(const Options& options, std::ostream& out, std::ostream& err,
            const std::function<bool()>& interrupted)
        : options_(options), out_(out), err_(err), interrupted_(interrupted) {}

    int run(const std::vector<std::string>& command);

private:
    bool load();
    int link();
    int fail(const std::string& sentence) {
        err_ << "talvora-host: " << sentence << std::endl;
        return kExitFailed;
    }
    int failWith(int code) { return fail(explainResult(code, address_)); }
    int status();
    int move(bool open);
    int stopInterrupted() {
        dome_->dapiAbort();
        err_ << "talvora-host: interrupted; a stop pulse was sent to the roof." << std::endl;
        return kExitInterrupted;
    }
    int get(const std::vector<std::string>& command);
    int set(const std::vector<std::string>& command);

    const Options& options_;
    std::ostream& out_;
    std::ostream& err_;
    std::function<bool()> interrupted_;
    IniSettings* settings_ = nullptr;  // owned by the driver once it exists
    std::unique_ptr<IniSettings> unowned_;
    std::unique_ptr<LoadedPlugin> plugin_;
    std::unique_ptr<DomeDriverInterface> dome_;
    std::string address_;
};

bool Session::load() {
    unowned_ = std::make_unique<IniSettings>(options_.settingsPath);
    settings_ = unowned_.get();
    if (!options_.address.empty()) {
        settings_->overrideValue(kSection, "IpAddress", options_.address);
    }
    address_ = addressOf(*settings_);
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
    const int linked = dome_->establishLink();
    if (linked != 0) {
        failWith(linked);
    }
    return linked;
}

int Session::status() {
    out_ << "plug-in:   " << plugin_->name() << "\n";
    out_ << "address:   " << address_ << ":10000\n";
    if (link() != 0) {
        out_ << "link:      not linked\n";
        CTalvora probe;
        probe.Connect(address_);
        reportIgnored(probe, out_);
        return kExitFailed;
    }
    HostString version;
    dome_->deviceInfoFirmwareVersion(version);
    out_ << "link:      linked\n";
    out_ << "firmware:  " << version.text() << "\n";
    bool open = false;
    bool closed = false;
    const int openRead = dome_->dapiIsOpenComplete(&open);
    const int closedRead = dome_->dapiIsCloseComplete(&closed);
    if (openRead != 0 || closedRead != 0) {
        out_ << "roof:      no valid reading\n";
    } else {
        out_ << "roof:      "
             << (open     ? "open"
                 : closed ? "closed"
                          : "between its limits (or the limits disagree)")
             << "\n";
    }
    dome_->terminateLink();

    CTalvora probe;
    probe.setCheckSafe(true);
    probe.setCheckMountParked(true);
    const bool reachable = probe.Connect(address_) == 0;
    const std::pair<const char*, const char*> interlocks[] = {
        {"checkSafeInput3", "safe to move (input 2)"},
        {"checkSafeInput8", "mount parked (input 7)"}};
    for (const auto& [key, name] : interlocks) {
        bool allows = false;
        const int read = !reachable                              ? 3
                         : std::string(key) == "checkSafeInput3" ? probe.getSafeState(allows)
                                                                 : probe.getSafeMountState(allows);
        out_ << "interlock: " << name << ": " << (interlockOn(*settings_, key) ? "on" : "off")
             << ", "
             << (read != 0 ? "no answer"
                 : allows  ? "reads 0 (allows)"
                           : "does not read 0")
             << "\n";
    }
    reportIgnored(probe, out_);
    return openRead == 0 && closedRead == 0 ? kExitOk : failWith(206);
}

int Session::move(bool open) {
    if (link() != 0) {
        return kExitFailed;
    }
    const char* limit = open ? "open" : "closed";
    const int started = open ? dome_->dapiOpen() : dome_->dapiClose();
    if (started != 0 && interrupted_()) {
        // Ctrl-C may have cut the pulse's reply short; the roof may be moving all the same.
        return stopInterrupted();
    }
    if (started != 0) {
        dome_->terminateLink();
        if (started == 206) {
            return fail(std::string("the roof was not ") + (open ? "opened" : "closed") + ": " +
                        diagnoseRefusal(*settings_, address_) + ".");
        }
        return failWith(started);
    }
    const bool tty = ::isatty(STDOUT_FILENO) != 0;
    const auto start = std::chrono::steady_clock::now();
    const char spinner[] = {'|', '/', '-', '\\'};
    int lastShown = -1;
    for (int tick = 0;; ++tick) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bool complete = false;
        const int polled =
            open ? dome_->dapiIsOpenComplete(&complete) : dome_->dapiIsCloseComplete(&complete);
        // Ctrl-C during an exchange ends its receive early, failing that poll: an interrupt,
        // not a lost controller.
        if (polled != 0 && !interrupted_()) {
            dome_->dapiAbort();
            return fail(
                "lost the roof's limit readings while it moved; a stop pulse was sent. "
                "Check the controller's power and network.");
        }
        if (complete) {
            out_ << (tty ? "\r\x1b[K" : "") << "roof " << limit << " after " << std::fixed
                 << std::setprecision(1) << elapsed << " s" << std::endl;
            return kExitOk;
        }
        if (interrupted_()) {
            out_ << (tty ? "\n" : "");
            return stopInterrupted();
        }
        if (elapsed >= options_.timeoutSeconds) {
            dome_->dapiAbort();
            out_ << (tty ? "\n" : "");
            return fail("the roof did not reach its " + std::string(limit) + " limit within " +
                        std::to_string(static_cast<int>(options_.timeoutSeconds)) +
                        " s; a stop pulse was sent. Check the roof drive and the " +
                        (open ? "open-limit switch (input 0)." : "closed-limit switch (input 1)."));
        }
        const int second = static_cast<int>(elapsed);
        if (tty) {
            out_ << "\r\x1b[K" << spinner[tick % 4] << " " << (open ? "opening" : "closing") << "  "
                 << std::fixed << std::setprecision(1) << elapsed << " s" << std::flush;
        } else if (second != lastShown) {
            out_ << (open ? "opening" : "closing") << " " << second << " s" << std::endl;
            lastShown = second;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(options_.pollSeconds));
    }
}

int Session::get(const std::vector<std::string>& command) {
    IniSettings settings(options_.settingsPath);
    for (const char* key : kKeys) {
        if (command.size() > 1 && command[1] != key) {
            continue;
        }
        const std::string* value = settings.find(kSection, key);
        out_ << key << "=" << (value != nullptr ? *value : "(not set)") << "\n";
    }
    return kExitOk;
}

int Session::set(const std::vector<std::string>& command) {
    const std::string& key = command[1];
    const std::string& value = command[2];
    bool known = false;
    for (const char* k : kKeys) {
        known = known || key == k;
    }
    if (!known) {
        return fail("unknown setting '" + key +
                    "'; the settings are IpAddress, RelayPulseTime, checkSafeInput3 and "
                    "checkSafeInput8.");
    }
    if (key == "RelayPulseTime") {
        std::istringstream in(value);
        in.imbue(std::locale::classic());
        double seconds = 0;
        if (!(in >> seconds) || !std::isfinite(seconds) || seconds < 0 || seconds > 60) {
            return fail("RelayPulseTime is a number of seconds from 0 to 60, like 1.0.");
        }
    } else if (key != "IpAddress" && value != "0" && value != "1") {
        return fail(key + " is 1 (interlock on) or 0 (off).");
    }
    IniSettings settings(options_.settingsPath);
    if (!settings.store(kSection, key, value)) {
        return fail("cannot write the settings file " + options_.settingsPath + ".");
    }
    out_ << key << "=" << value << "\n";
    return kExitOk;
}

int Session::run(const std::vector<std::string>& command) {
    const std::string& verb = command[0];
    if (verb == "get") {
        return get(command);
    }
    if (verb == "set") {
        return set(command);
    }
    if (!load()) {
        return kExitFailed;
    }
    if (verb == "status") {
        return status();
    }
    if (verb == "open" || verb == "close") {
        return move(verb == "open");
    }
    if (link() != 0) {
        return kExitFailed;
    }
    if (verb == "abort") {
        dome_->dapiAbort();
        out_ << "stop requested (a pulse goes out only for a movement this driver started)\n";
        return kExitOk;
    }
    const double azimuth = std::stod(command[1]);
    const int result = verb == "goto" ? dome_->dapiGotoAzEl(azimuth, 0.0)
                                      : dome_->dapiSync(azimuth, std::stod(command[2]));
    if (result != 0) {
        return failWith(result);
    }
    double az = 0;
    double el = 0;
    dome_->dapiGetAzEl(&az, &el);
    out_ << "azimuth " << az << ", elevation " << el << "\n";
    return kExitOk;
}

bool parseNumber(const std::string& text, double& value) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    return (in >> value) && in.peek() == std::char_traits<char>::eof() && std::isfinite(value);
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
                   const std::function<bool()>& interrupted) {
    Options options;
    options.settingsPath = defaultSettingsPath();
    options.pluginPath = defaultPluginPath();
    std::vector<std::string> command;
    auto usage = [&](const std::string& problem) {
        err << "talvora-host: " << problem << "\n" << kHostUsage;
        return kExitUsage;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--help" || arg == "-h") {
            out << kHostUsage;
            return kExitOk;
        } else if (arg == "--address" || arg == "--settings" || arg == "--plugin" ||
                   arg == "--timeout") {
            if (!hasValue) {
                return usage(arg + " needs a value");
            }
            const std::string& value = args[++i];
            if (arg == "--address") {
                options.address = value;
            } else if (arg == "--settings") {
                options.settingsPath = value;
            } else if (arg == "--plugin") {
                options.pluginPath = value;
            } else if (!parseNumber(value, options.timeoutSeconds) || options.timeoutSeconds <= 0) {
                return usage("--timeout takes a number of seconds");
            }
        } else if (arg.rfind("--", 0) == 0) {
            return usage("unknown option " + arg);
        } else {
            command.push_back(arg);
        }
    }
    if (command.empty()) {
        return usage("no command given");
    }
    const std::string& verb = command[0];
    const std::size_t operands = command.size() - 1;
    double number = 0;
    if (verb == "status" || verb == "open" || verb == "close" || verb == "abort") {
        if (operands != 0) {
            return usage(verb + " takes no operand");
        }
    } else if (verb == "goto") {
        if (operands != 1 || !parseNumber(command[1], number)) {
            return usage("goto takes an azimuth in degrees");
        }
    } else if (verb == "sync") {
        if (operands != 2 || !parseNumber(command[1], number) || !parseNumber(command[2], number)) {
            return usage("sync takes an azimuth and an elevation in degrees");
        }
    } else if (verb == "get") {
        if (operands > 1) {
            return usage("get takes at most one key");
        }
    } else if (verb == "set") {
        if (operands != 2) {
            return usage("set takes a key and a value");
        }
    } else {
        return usage("unknown command " + verb);
    }
    Session session(options, out, err, interrupted);
    return session.run(command);
}

}  // namespace talvora::host
