#pragma once

// A TCP connection from a loopback address of the caller's choosing, for the tests and the
// benchmarks that play several clients at once.

#include <string>

namespace talvora::tools {

// A socket connected from `from` (port chosen by the system) to `to`:`port`; -1 when it could
// not bind or connect.
int connectFrom(const std::string& from, const std::string& to, int port);

}  // namespace talvora::tools
