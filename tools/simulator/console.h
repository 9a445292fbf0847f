#pragma once

// The simulator's console: commands typed on its standard input while it runs.

#include <string>

#include "simulator.h"

namespace talvora::sim {

// Carries out one console line on `server` ("safe 1", "drop 0.5", "silent on", ...).
// Returns what to tell the user; sets `quit` for "quit".
std::string runConsoleCommand(SimulatorServer& server, const std::string& line, bool& quit);

extern const char* const kConsoleHelp;

// Inputs read 0 or 1; nothing else is a value of one.
bool checkInputValue(double value);

}  // namespace talvora::sim
