#pragma once

// Random names from the kernel's generator: device UniqueIDs, the pages' tokens and nonces.

#include <string>

namespace talvora::alpaca {

// A fresh random version-4 UUID, and a random token of hex digits.
std::string randomUuid();
std::string randomToken();

}  // namespace talvora::alpaca
