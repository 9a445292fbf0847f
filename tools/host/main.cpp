// talvora-host: the plug-in from a terminal, loaded and called as the host application does.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "commandline.h"

namespace {
volatile std::sig_atomic_t interrupted = 0;
void onSignal(int) {
    interrupted = 1;
}
}  // namespace

int main(int argc, char** argv) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return talvora::host::runCommandLine(args, std::cout, std::cerr,
                                         [] { return interrupted != 0; });
}
