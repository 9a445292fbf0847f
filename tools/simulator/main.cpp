// talvora-sim: a Talvora roof controller on a loopback address, for trying the plug-in and
// the command-line host without a roof.

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "console.h"
#include "simulator.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;
void onSignal(int) {
    interrupted = 1;
}

const char* const kUsage =
    "usage: talvora-sim [options]\n"
    "  --address A        answer on A, port 10000 (default 127.0.0.1)\n"
    "  --stranger-address B  where --stranger replies come from (default 127.0.0.254)\n"
    "  --travel SECONDS   roof travel time from limit to limit (default 15)\n"
    "  --start closed|open|half   where the roof starts (default closed)\n"
    "  --safe V, --mount V   values of input 2 (safe to move) and input 7 (mount parked);\n"
    "                     0 lets the roof move (default 0)\n"
    "  --firmware TEXT    the version the controller reports (default sim-1.0)\n"
    "  faults: --silent, --drop SHARE, --late MS, --split, --error, --stranger,\n"
    "          --other-port (replies from another port of the simulator's own address)\n"
    "  --quiet            no status line\n"
    "While it runs, type commands on standard input ('help' lists them); Ctrl-C stops it.\n";

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "talvora-sim: " << problem << "\n" << kUsage;
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talvora::sim;
    std::string address = "127.0.0.1";
    std::string stranger = "127.0.0.254";
    double travel = 15.0;
    double start = 0.0;
    int safe = 0;
    int mount = 0;
    std::string firmware = "sim-1.0";
    Faults faults;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(arg + " needs a value");
            }
            return argv[++i];
        };
        try {
            if (arg == "--address") {
                address = value();
            } else if (arg == "--stranger-address") {
                stranger = value();
            } else if (arg == "--travel") {
                travel = std::stod(value());
            } else if (arg == "--start") {
                const std::string where = value();
                start = where == "open"     ? 1.0
                        : where == "half"   ? 0.5
                        : where == "closed" ? 0.0
                                            : -1;
                if (start < 0) {
                    usage("--start takes closed, open or half");
                }
            } else if (arg == "--safe") {
                safe = std::stoi(value());
            } else if (arg == "--mount") {
                mount = std::stoi(value());
            } else if (arg == "--firmware") {
                firmware = value();
            } else if (arg == "--silent") {
                faults.silent = true;
            } else if (arg == "--drop") {
                faults.dropShare = std::stod(value());
            } else if (arg == "--late") {
                faults.late = std::chrono::milliseconds(std::stol(value()));
            } else if (arg == "--split") {
                faults.split = true;
            } else if (arg == "--error") {
                faults.answerError = true;
            } else if (arg == "--stranger") {
                faults.fromStranger = true;
            } else if (arg == "--other-port") {
                faults.fromOtherPort = true;
            } else if (arg == "--quiet") {
                quiet = true;
            } else if (arg == "--help" || arg == "-h") {
                std::cout << kUsage;
                return 0;
            } else {
                usage("unknown option " + arg);
            }
        } catch (const std::logic_error&) {
            usage(arg + " takes a number");
        }
    }
    if (travel <= 0) {
        usage("--travel must be more than 0 seconds");
    }

    SteadyClock clock;
    std::unique_ptr<SimulatorServer> server;
    try {
        auto model = std::make_unique<ControllerModel>(
            clock, std::chrono::milliseconds(static_cast<long>(travel * 1000)), start, firmware);
        model->setInput(2, safe);
        model->setInput(7, mount);
        server = std::make_unique<SimulatorServer>(address, std::move(model), stranger);
    } catch (const std::exception& e) {
        std::cerr << "talvora-sim: " << e.what()
                  << " (is another simulator or controller tool using it?)\n";
        return 1;
    }
    server->setFaults(faults);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    const bool tty = ::isatty(STDOUT_FILENO) != 0;
    std::cout << "talvora-sim: controller on " << address << ":10000, roof travel " << travel
              << " s. Type 'help' for commands, Ctrl-C to stop." << std::endl;
    bool quit = false;
    bool stdinOpen = true;
    std::size_t shown = static_cast<std::size_t>(-1);
    std::string pendingLine;
    while (!quit && !interrupted) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = stdinOpen ? ::poll(&input, 1, 200) : (::usleep(200000), 0);
        if (ready > 0) {
            char chunk[256];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                stdinOpen = false;  // no console: run until a signal
            } else {
                pendingLine.append(chunk, static_cast<std::size_t>(n));
                std::size_t end;
                while ((end = pendingLine.find('\n')) != std::string::npos) {
                    const std::string said =
                        runConsoleCommand(*server, pendingLine.substr(0, end), quit);
                    pendingLine.erase(0, end + 1);
                    if (!said.empty()) {
                        std::cout << (tty ? "\r\x1b[K" : "") << said << std::endl;
                    }
                }
            }
        }
        if (quiet) {
            continue;
        }
        const Status status = server->status();
        if (tty) {
            std::cout << "\r\x1b[K" << statusLine(status) << std::flush;
        } else if (status.commands != shown) {
            std::cout << statusLine(status) << std::endl;
            shown = status.commands;
        }
    }
    std::cout << (tty ? "\n" : "") << "talvora-sim: stopped" << std::endl;
    return 0;
}
