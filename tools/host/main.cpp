// talvora-host: the plug-in from a terminal, loaded and called as the host application does.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "commandline.h"

namespace {
volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t abortRequested = 0;
void onInterrupt(int) {
    interrupted = 1;
}
void onAbort(int) {
    abortRequested = 1;
}
}  // namespace

int main(int argc, char** argv) {
    // No SA_RESTART: a signal that lands inside an exchange ends its wait at once.
    struct sigaction interrupt {};
    interrupt.sa_handler = onInterrupt;
    sigaction(SIGINT, &interrupt, nullptr);
    sigaction(SIGTERM, &interrupt, nullptr);
    // 'talvora-host abort' asks a running open or close to stop with this one.
    struct sigaction stop {};
    stop.sa_handler = onAbort;
    sigaction(SIGUSR1, &stop, nullptr);
    const std::vector<std::string> args(argv + 1, argv + argc);
    const talvora::host::Signals signals{[] { return interrupted != 0; },
                                         [] { return abortRequested != 0; }};
    return talvora::host::runCommandLine(args, std::cout, std::cerr, signals);
}
