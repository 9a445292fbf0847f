#pragma once

// Waits on what the controller simulator has seen: the facts a test waits for where a sleep
// would race them under load.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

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

// Turns the safe-to-move interlock (input 2) to refuse once a closing roof is within `share`
// of its travel from the closed limit, then follows the roof until it has stood still for a
// second (at most `bound`). True when it turned and the roof only ever went down after: a stop
// that started it again sends it back up.
inline bool interlockNearArrivalStartsNothing(sim::SimulatorServer& simulator, double share,
                                              std::chrono::milliseconds bound) {
    using namespace std::chrono_literals;
    bool turned = false;
    bool ranBack = false;
    double lowest = 1.0;
    const auto start = std::chrono::steady_clock::now();
    auto stoodSince = start;
    for (auto now = start; now - start < bound; now = std::chrono::steady_clock::now()) {
        const sim::Status s = simulator.status();
        if (!turned && s.travel == sim::Travel::Closing && s.position <= share) {
            simulator.setInput(2, 1);
            turned = true;
        }
        ranBack |= turned && s.position > lowest + 0.01;
        lowest = std::min(lowest, s.position);
        if (s.travel != sim::Travel::Stopped) {
            stoodSince = now;
        } else if (turned && now - stoodSince > 1s) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return turned && !ranBack;
}

}  // namespace talvora::testing
