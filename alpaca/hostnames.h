#pragma once

// Which names the server answers under. A page of another site whose name a hostile name
// server points at this machine (DNS rebinding) is, to the browser, the same origin as the
// server: it could read the page's token and press its buttons. So a request is served only
// when its Host is an IP literal, localhost, one of this machine's own names, or a name the
// user allows; and a request that carries an Origin moves nothing unless that origin's host
// passes the same rule. Alpaca clients reach the server by address, by discovery (an address)
// or by the machine's name, and keep working. Pure: no I/O.

#include <string>
#include <vector>

namespace talvora::alpaca {

struct HostNames {
    std::vector<std::string> own;      // this machine's names: "obs", "obs.lan", "obs.local"
    std::vector<std::string> allowed;  // --allow-host and AllowHost=
};

// True when `host` (a Host header's value, with or without its port; any casing) may be
// served.
bool allowedHost(const std::string& host, const HostNames& names);
// The host of an Origin header's value ("http://obs.local:11111" -> "obs.local"); empty when
// it has none ("null").
std::string originHost(const std::string& origin);

// This machine's own names: its host name, with and without its domain when it has one, and
// NAME.local.
std::vector<std::string> machineNames();

}  // namespace talvora::alpaca
