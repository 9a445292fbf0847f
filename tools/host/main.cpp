// talvora-host: the plug-in from a terminal, loaded and called as the host application does.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "commandline.h"

namespace {
volatile std::sig_atomic_t interrupted = 0;
int wakeWrite = -1;
void onInterrupt(int) {
    interrupted = 1;
    if (wakeWrite >= 0) {
        const char byte = 1;
        (void)!::write(wakeWrite, &byte, 1);
    }
}
}  // namespace

int main(int argc, char** argv) {
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeWrite = wake[1];
    }
    // No SA_RESTART: a signal that lands inside an exchange ends its wait at once.
    struct sigaction interrupt {};
    interrupt.sa_handler = onInterrupt;
    sigaction(SIGINT, &interrupt, nullptr);
    sigaction(SIGTERM, &interrupt, nullptr);
    // A dropped ssh session or a closed pipe must not abandon a roof on its way: the movement
    // is followed to its end, and the exit code says how it ended.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, nullptr);
    sigaction(SIGPIPE, &ignore, nullptr);
    const std::vector<std::string> args(argv + 1, argv + argc);
    talvora::host::Signals signals;
    signals.interrupted = [] { return interrupted != 0; };
    signals.wakeFd = wake[0];
    return talvora::host::runCommandLine(args, std::cout, std::cerr, signals);
}
