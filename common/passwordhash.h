#pragma once

// The passwords of the Alpaca server's logins: a salted, slow hash (yescrypt, by the system's
// libcrypt) made by talvora-host and checked by the server. Neither keeps a password.

#include <string>

namespace talvora {

// `password`'s hash in crypt's own text ("$y$..."); empty with `problem` when none can be made.
std::string hashPassword(const std::string& password, std::string& problem);
// Whether `password` is the one that `hash` was made from.
bool passwordMatches(const std::string& password, const std::string& hash);
// A login name: 1 to 64 printable ASCII characters, with no colon (it ends the name in a
// Basic login and in the users file) and no space.
bool validLoginName(const std::string& name);

}  // namespace talvora
