#pragma once

// The server's logins (Users= in [talvora-alpaca]): HTTP Basic, as the Alpaca clients send it,
// checked against a file of "NAME:HASH" lines that talvora-host passwd makes. No password is
// kept, logged or shown; a login that was checked once is known again without the slow hash.

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace talvora::alpaca {

class Logins {
public:
    enum class Verdict {
        None,     // no Basic login given
        Unknown,  // no such user
        Wrong,    // the user's password is not that one
        Ok,
    };

    // Reads the users file; false with `problem`, a sentence for the user, when it cannot be
    // used (then no login is taken from it).
    bool load(const std::string& path, std::string& problem);

    // The request's Authorization header (null: none); `name` is the user name it gives, as
    // given.
    Verdict check(const std::string* authorization, std::string& name) const;

private:
    std::map<std::string, std::string> hashes_;
    mutable std::mutex mutex_;
    mutable std::set<std::string> verified_;  // Authorization values that were right
};

// "Basic dXNlcjpwYXNz" as user and password; false when it is not a Basic login.
bool basicLogin(const std::string& authorization, std::string& name, std::string& password);

}  // namespace talvora::alpaca
