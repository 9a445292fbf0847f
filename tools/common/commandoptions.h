#pragma once

// What the command-line tools share around CLI11: the checks that give our own sentences for
// numbers, and one way to end on a usage error, on --help and on --version.

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <string>
#include <vector>

namespace talvora::tools {

// A number read whole (see readNumber) from `low` to `high`; `what` names it in the refusal,
// as in "--travel: a number of seconds from 0 to 3600".
CLI::Validator numberFrom(double low, double high, const std::string& what);

// Parses `args` (without the program name). On a usage error writes "PROGRAM: problem" and
// `shortUsage` to `err` and answers 2; on --help or --version writes their text to `out` and
// answers 0; else answers -1: go on. An argument that holds a control character is a usage
// error before anything else.
int parseCommandLine(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err, const std::string& shortUsage);

}  // namespace talvora::tools
