#pragma once

// Clients of a roof's movement lock that never say a word, as a stuck or hostile local program's
// would: for the tests and the benchmark that hold the lock's holder to its bounds.

#include <cstddef>
#include <string>
#include <vector>

#include "descriptor.h"

namespace talvora::tools {

// `n` clients of the movement lock for `address` that connect and say nothing; fewer when its
// backlog stays full for a second.
std::vector<Descriptor> silentLockClients(const std::string& address, std::size_t n);

}  // namespace talvora::tools
