#pragma once

// Other programs started as a test or a benchmark starts them: output to a log file, input from
// /dev/null, and a bounded way to end them.

#include <sys/types.h>

#include <string>
#include <vector>

namespace talvora::tools {

// Starts argv[0] (searched on PATH when it has no '/') with `argv`, its output appended to
// `logPath` and its input from /dev/null, and returns its pid (0 when it cannot start).
// `environment` entries ("NAME=value") replace or add to this process's own; what sudo says of
// its caller (SUDO_USER and the like) is not passed on unless given there.
pid_t startProgram(const std::vector<std::string>& argv, const std::string& logPath,
                   const std::vector<std::string>& environment = {});
// Ends a program that startProgram started (SIGTERM) and reaps it; its exit code, or -1 when
// it did not exit by itself. `pid` becomes 0; a 0 does nothing.
int stopProgram(pid_t& pid);

}  // namespace talvora::tools
