#pragma once

// Waits on what the controller simulator has seen: the facts a test waits for where a sleep
// would race them under load.

#include <chrono>
#include <cstddef>

#include "simulator.h"
#include "testutil.h"

namespace talvora::testing {

// Until the simulator has answered `more` commands after this call: whoever reads the roof has
// read it again since, and what a reading makes it do (a pulse that must not come, a refusal
// that must be read) has had its chance. False after 10 s.
inline bool heardMore(const sim::SimulatorServer& simulator, std::size_t more) {
    const std::size_t from = simulator.status().commands;
    return eventually([&] { return simulator.status().commands >= from + more; },
                      std::chrono::seconds(10));
}

// Until the simulated roof has travelled `fraction` of its way from where it was.
inline bool travelled(const sim::SimulatorServer& simulator, double fraction) {
    const double from = simulator.status().position;
    return eventually([&] {
        const double now = simulator.status().position;
        return now - from >= fraction || from - now >= fraction;
    });
}

}  // namespace talvora::testing
