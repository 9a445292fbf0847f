#include "options.h"

#include "console.h"
#include "numbertext.h"

namespace talvora::sim {

const char* const kSimulatorUsage =
    "usage: talvora-sim [options]\n"
    "  --address A        answer on A, port 10000 (default 127.0.0.1)\n"
    "  --stranger-address B  where --stranger replies come from (default: A with its last\n"
    "                     number 254, so that it stays in A's loopback block)\n"
    "  --travel SECONDS   roof travel time from limit to limit, up to 3600 (default 15)\n"
    "  --start closed|open|half   where the roof starts (default closed)\n"
    "  --safe 0|1, --mount 0|1   values of input 2 (safe to move) and input 7 (mount\n"
    "                     parked); 0 lets the roof move (default 0)\n"
    "  --firmware TEXT    the version the controller reports (default sim-1.0)\n"
    "  faults: --silent, --drop SHARE (0 to 1), --late MS (0 to 60000), --split, --error,\n"
    "          --stranger, --other-port (replies from another port of the simulator's own\n"
    "          address), --lose-pulse-replies\n"
    "  --quiet            no status line\n"
    "  --version          the program's version\n"
    "While it runs, type commands on standard input ('help' lists them); Ctrl-C stops it.\n";

const char* const kSimulatorShortUsage =
    "usage: talvora-sim [--address A] [--travel SECONDS] [--start closed|open|half] [faults] "
    "(talvora-sim --help tells more)\n";

std::string strangerBeside(const std::string& address) {
    const auto dot = address.rfind('.');
    if (dot == std::string::npos) {
        return "127.0.0.254";
    }
    const std::string last = address.substr(dot + 1);
    return address.substr(0, dot + 1) + (last == "254" ? "253" : "254");
}

bool parseSimulatorOptions(const std::vector<std::string>& args, SimulatorOptions& o,
                           std::string& problem) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string text;
        const auto value = [&]() {
            if (i + 1 >= args.size()) {
                problem = arg + " needs a value";
                return false;
            }
            text = args[++i];
            return true;
        };
        // A number from `low` to `high`, read whole.
        const auto number = [&](double low, double high, double& out) {
            if (!value()) {
                return false;
            }
            std::string why;
            double n = 0;
            if (!readNumber(text, n, why) || n < low || n > high) {
                problem =
                    arg + " takes a number from " + formatPlain(low) + " to " + formatPlain(high);
                return false;
            }
            out = n;
            return true;
        };
        const auto input = [&](int& out) {
            double n = 0;
            if (!number(0, 1, n) || !checkInputValue(n)) {
                problem = arg + " takes 0 or 1";
                return false;
            }
            out = static_cast<int>(n);
            return true;
        };
        double n = 0;
        if (arg == "--address" || arg == "--stranger-address" || arg == "--firmware") {
            if (!value()) {
                return false;
            }
            (arg == "--address" ? o.address : arg == "--firmware" ? o.firmware : o.stranger) = text;
        } else if (arg == "--travel") {
            if (!number(0, 3600, o.travelSeconds)) {
                return false;
            }
            if (o.travelSeconds <= 0) {
                problem = "--travel must be more than 0 seconds";
                return false;
            }
        } else if (arg == "--start") {
            if (!value()) {
                return false;
            }
            o.start = text == "open" ? 1.0 : text == "half" ? 0.5 : text == "closed" ? 0.0 : -1;
            if (o.start < 0) {
                problem = "--start takes closed, open or half";
                return false;
            }
        } else if (arg == "--safe" || arg == "--mount") {
            if (!input(arg == "--safe" ? o.safe : o.mount)) {
                return false;
            }
        } else if (arg == "--drop") {
            if (!number(0, 1, o.faults.dropShare)) {
                return false;
            }
        } else if (arg == "--late") {
            if (!number(0, 60000, n)) {
                return false;
            }
            o.faults.late = std::chrono::milliseconds(static_cast<long>(n));
        } else if (arg == "--silent") {
            o.faults.silent = true;
        } else if (arg == "--split") {
            o.faults.split = true;
        } else if (arg == "--error") {
            o.faults.answerError = true;
        } else if (arg == "--stranger") {
            o.faults.fromStranger = true;
        } else if (arg == "--other-port") {
            o.faults.fromOtherPort = true;
        } else if (arg == "--lose-pulse-replies") {
            o.faults.losePulseReplies = true;
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else {
            problem = "unknown option " + arg;
            return false;
        }
    }
    if (o.stranger.empty()) {
        o.stranger = strangerBeside(o.address);
    }
    return true;
}

}  // namespace talvora::sim
