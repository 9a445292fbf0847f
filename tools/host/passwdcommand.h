#pragma once

// talvora-host passwd NAME: one line of talvora-alpaca's users file, "NAME:HASH", made from a
// password asked for at the terminal (twice, not shown) or read as a line from the standard
// input.

#include <iosfwd>
#include <string>

namespace talvora::host {

// The exit status: 0 with the line on `out`, 1 (the sentence on `err`) when no line was made.
int runPasswdCommand(const std::string& name, std::ostream& out, std::ostream& err);

}  // namespace talvora::host
