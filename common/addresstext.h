#pragma once

// A controller address as a user gives it, checked before it is stored.

#include <string>

namespace talvora {

// A dotted IPv4 address or a host name. A port, blanks or control characters are refused,
// with a hint in `problem`.
bool checkAddress(const std::string& text, std::string& problem);

}  // namespace talvora
