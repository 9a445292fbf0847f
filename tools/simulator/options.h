#pragma once

// The simulator program's command line, checked whole.

#include <iosfwd>
#include <string>
#include <vector>

#include "simulator.h"

namespace talvora::sim {

struct SimulatorOptions {
    std::string address = "127.0.0.1";
    std::string stranger;  // empty: the address with its last number 254 (253 when that is it)
    double travelSeconds = 15.0;
    double start = 0.0;  // 0 closed, 1 open
    int safe = 0;
    int mount = 0;
    std::string firmware = "sim-1.0";
    Faults faults;
    bool quiet = false;
};

// Fills `options` from the arguments (without the program name). -1: run. 0: --help or
// --version, written to `out`. 2: a usage error, written to `err`: an unknown option, a
// missing value or one out of its range (travel finite, above 0 and at most an hour; shares
// 0 to 1; delays 0 to 60 s; inputs 0 or 1).
int parseSimulatorOptions(const std::vector<std::string>& args, SimulatorOptions& options,
                          std::ostream& out, std::ostream& err);

extern const char* const kSimulatorShortUsage;  // after a usage error

// The default stranger for `address`: beside it, in its own block.
std::string strangerBeside(const std::string& address);

}  // namespace talvora::sim
