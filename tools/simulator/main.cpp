// talvora-sim: a Talvora roof controller on a loopback address, for trying the plug-in and
// the command-line host without a roof.

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "options.h"
#include "simulator.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;
void onSignal(int) {
    interrupted = 1;
}

// The status line lives on the terminal's top row, outside the scrolling region, and is drawn
// with the cursor saved and restored: what the user is typing below is never touched, and a
// line cut to the terminal's width never wraps.
class StatusRow {
public:
    StatusRow() { resize(); }
    ~StatusRow() {
        // Give the whole screen back, and leave the cursor on a fresh line at the bottom.
        std::cout << "\0337\x1b[1;1H\x1b[2K\0338\x1b[r\x1b[" << rows_ << ";1H\n" << std::flush;
    }
    void draw(const talvora::sim::Status& status) {
        resize();
        std::cout << "\0337\x1b[1;1H\x1b[2K" << talvora::sim::statusLine(status, columns_)
                  << "\0338" << std::flush;
    }

private:
    void resize() {
        winsize size{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_row < 3 || size.ws_col < 10) {
            size.ws_row = 24;
            size.ws_col = 80;
        }
        if (size.ws_row == rows_ && size.ws_col == columns_) {
            return;
        }
        const bool first = rows_ == 0;
        rows_ = size.ws_row;
        columns_ = size.ws_col;
        // Setting the region moves the cursor home: keep it where the user types.
        std::cout << (first ? "\n" : "") << "\0337\x1b[2;" << rows_ << "r\0338";
        if (first) {
            std::cout << "\x1b[" << rows_ << ";1H";
        }
        std::cout << std::flush;
    }
    unsigned short rows_ = 0;
    unsigned short columns_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace talvora::sim;
    SimulatorOptions options;
    if (const int ended = parseSimulatorOptions(std::vector<std::string>(argv + 1, argv + argc),
                                                options, std::cout, std::cerr);
        ended >= 0) {
        return ended;
    }

    SteadyClock clock;
    std::unique_ptr<SimulatorServer> server;
    try {
        auto model = std::make_unique<ControllerModel>(
            clock, std::chrono::milliseconds(std::lround(options.travelSeconds * 1000)),
            options.start, options.firmware);
        model->setInput(2, options.safe);
        model->setInput(7, options.mount);
        server =
            std::make_unique<SimulatorServer>(options.address, std::move(model), options.stranger);
    } catch (const std::exception& e) {
        std::cerr << "talvora-sim: " << e.what()
                  << " (is another simulator or controller tool using it?)\n";
        return 1;
    }
    server->setFaults(options.faults);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    const bool tty = ::isatty(STDOUT_FILENO) != 0;
    std::unique_ptr<StatusRow> row;
    if (tty && !options.quiet) {
        row = std::make_unique<StatusRow>();
    }
    std::cout << "talvora-sim: controller on " << options.address << ":10000, roof travel "
              << options.travelSeconds << " s. Type 'help' for commands, Ctrl-C to stop."
              << std::endl;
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
                        std::cout << said << std::endl;
                    }
                }
            }
        }
        if (options.quiet) {
            continue;
        }
        const Status status = server->status();
        if (row) {
            row->draw(status);
        } else if (status.commands != shown) {
            std::cout << statusLine(status) << std::endl;
            shown = status.commands;
        }
    }
    row.reset();
    std::cout << "talvora-sim: stopped" << std::endl;
    return 0;
}
