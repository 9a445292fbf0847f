/*
 * Decides whether a request's Host and Origin values are acceptable. Both checks reduce names to
 * one form with bare, so port, letter case and a final dot don't matter when lists are compared.
 * allowedHost accepts address literals and the machine's own names, while allowedOrigin wants the
 * same host and port as the request or a name from the allowed list. machineNames supplies names
 * that can fill HostNames::own.
 */
#include "hostnames.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "asciitext.h"

namespace talvora::alpaca {

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

bool nameCharacter(char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '_';
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = lowerAscii(c);
    }
    return out;
}

// The name or address of a Host value, without its port and a final dot; brackets kept off an
// IPv6 literal.
std::string bare(std::string_view host) {
    // "[::1]:11111" gives "::1". Without a closing bracket the result is empty, which allowedHost
    // refuses.
    if (!host.empty() && host.front() == '[') {
        const auto end = host.find(']');
        return end == std::string_view::npos ? std::string() : std::string(host.substr(1, end - 1));
    }
    // The port goes before the final dot, as the dot is last only then: "OBS.local.:80" becomes
    // "OBS.local.", then "obs.local".
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    if (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    return lower(host);
}

bool ipLiteral(const std::string& name) {
    // Sixteen bytes hold an IPv6 address, the larger of the two; only the return value is used.
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

}  // namespace

bool allowedHost(const std::string& host, const HostNames& names) {
    const std::string name = bare(host);
    // Refused before the lists are searched, since a list entry that itself reduces to nothing
    // would otherwise match.
    if (name.empty()) {
        return false;
    }
    if (ipLiteral(name) || name == "localhost") {
        return true;
    }
    const auto listed = [&](const std::vector<std::string>& list) {
        // Entries are reduced the same way, so one listed as "Obs.lan:8080" admits obs.lan on any
        // port.
        return std::any_of(list.begin(), list.end(),
                           [&](const std::string& n) { return bare(n) == name; });
    };
    return listed(names.own) || listed(names.allowed);
}

std::string originHost(const std::string& origin) {
    const auto scheme = origin.find("://");
    if (scheme == std::string::npos) {
        return "";
    }
    std::string rest = origin.substr(scheme + 3);
    if (const auto path = rest.find('/'); path != std::string::npos) {
        rest.resize(path);
    }
    return rest;
}

bool wellFormedHost(const std::string& host) {
    if (host.empty() || host.size() > 255) {
        return false;
    }
    const auto digits = [](std::string_view t) {
        return !t.empty() && t.size() <= 5 && std::all_of(t.begin(), t.end(), digit);
    };
    std::string_view name = host;
    if (host.front() == '[') {
        const auto end = host.find(']');
        if (end == std::string::npos) {
            return false;
        }
        const std::string literal = host.substr(1, end - 1);
        unsigned char buffer[16];
        // inet_pton stops at the first null byte, so the search for one keeps out a literal with
        // more text behind it.
        if (::inet_pton(AF_INET6, literal.c_str(), buffer) != 1 ||
            literal.find('\0') != std::string::npos) {
            return false;
        }
        const std::string_view rest = name.substr(end + 1);
        return rest.empty() || (rest.front() == ':' && digits(rest.substr(1)));
    }
    // Cut at the first colon, where all that follows must be one to five digits. So "obs:" fails,
    // and so does an IPv6 address without brackets.
    if (const auto colon = name.find(':'); colon != std::string_view::npos) {
        if (!digits(name.substr(colon + 1))) {
            return false;
        }
        name = name.substr(0, colon);
    }
    return !name.empty() && std::all_of(name.begin(), name.end(), nameCharacter);
}

bool allowedOrigin(const std::string& origin, const std::string& host, const HostNames& names) {
    // The scheme's own port may be left out of either.
    const auto withoutDefaultPort = [](std::string h) {
        h = lower(h);
        // "obs.local:80" and "obs.local" compare equal; a bare ":80" is left alone rather than
        // emptied.
        if (h.size() > 3 && h.compare(h.size() - 3, 3, ":80") == 0) {
            h.resize(h.size() - 3);
        }
        return h;
    };
    const std::string from = originHost(origin);
    if (from.empty() || !wellFormedHost(from)) {
        return false;
    }
    if (origin.rfind("http://", 0) == 0 && withoutDefaultPort(from) == withoutDefaultPort(host)) {
        return true;
    }
    const std::string name = bare(from);
    return std::any_of(names.allowed.begin(), names.allowed.end(),
                       [&](const std::string& n) { return bare(n) == name; });
}

std::vector<std::string> machineNames() {
    std::vector<std::string> names;
    char host[256] = {};
    // One byte less than the zeroed array is offered, so the name ends in a null even if it was
    // cut. On failure the list stays empty.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        return names;
    }
    const std::string name = lower(host);
    names.push_back(name);
    // "OBS.lan" yields "obs.lan", "obs" and "obs.local"; plain "obs" has no dot, so find gives
    // npos, the whole name is taken and it is not added twice.
    const std::string shortName = name.substr(0, name.find('.'));
    if (shortName != name) {
        names.push_back(shortName);
    }
    names.push_back(shortName + ".local");
    // No name server is asked for the domain: a host name set with it ("obs.lan") brings it,
    // and --allow-host adds any other.
    return names;
}

}  // namespace talvora::alpaca
