/*
 * Judges a controller address by a chain of checks, the first failure filling `problem` with a
 * hint and ending the call. Text made of digits and dots alone is held to IPv4 rules, and the rest
 * to host name rules. On success `problem` is left untouched, so callers go by the result.
 */
#include "addresstext.h"

#include <arpa/inet.h>

#include <cctype>

#include "numbertext.h"

namespace talvora {

bool checkAddress(const std::string& text, std::string& problem) {
    if (hasControlCharacter(text)) {
        problem =
            "the address holds a control character (a newline or tab?); give the host "
            "name or IPv4 address alone.";
        return false;
    }
    if (text.empty()) {
        problem = "the address is empty; give the controller's host name or IPv4 address.";
        return false;
    }
    if (text.find_first_of(" \t") != std::string::npos) {
        problem =
            "the address '" + text + "' holds blanks; give the host name or IPv4 address alone.";
        return false;
    }
    if (const auto colon = text.find(':'); colon != std::string::npos) {
        problem = "the address '" + text +
                  "' carries a port; the controller always listens on "
                  "port 10000, so give '" +
                  text.substr(0, colon) + "' alone.";
        return false;
    }
    // The characters alone pick the rule: "192.168.1" has only digits and dots, so it is refused
    // as a short IPv4 address instead of passing as a host name.
    const bool dotted = text.find_first_not_of("0123456789.") == std::string::npos;
    if (dotted) {
        in_addr ignored{};
        if (::inet_pton(AF_INET, text.c_str(), &ignored) != 1) {
            problem = "'" + text +
                      "' is not a valid IPv4 address (four numbers 0 to 255, like "
                      "192.168.1.123).";
            return false;
        }
        return true;
    }
    // A host name: labels of letters, digits and hyphens, as the resolver takes them.
    bool valid = text.size() <= 253;
    // Characters since the last dot, 63 at most. "a..b" fails at its second dot, where the count
    // is 0; a single dot at the end passes, as nothing is checked after the loop.
    std::size_t label = 0;
    for (const char c : text) {
        if (c == '.') {
            valid = valid && label > 0;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            valid = valid && ++label <= 63;
        } else {
            valid = false;
        }
    }
    if (!valid) {
        problem = "'" + text + "' is neither a host name nor an IPv4 address.";
    }
    return valid;
}

}  // namespace talvora
