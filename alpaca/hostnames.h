#pragma once

// Which names the server answers under. A page of another site whose name a hostile name
// server points at this machine (DNS rebinding) is, to the browser, the same origin as the
// server: it could read the page's token and press its buttons. So a request is served only
// when its Host is an IP literal, localhost, one of this machine's own names, or a name the
// user allows; and a request that carries an Origin moves nothing unless that origin is the
// very host and port the request was sent to, or a name the user allows. Alpaca clients reach
// the server by address, by discovery (an address) or by the machine's name, and keep
// working. Pure: no I/O.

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
// The host of an Origin header's value, with its port ("http://obs.local:11111" ->
// "obs.local:11111"); empty when it has none ("null").
std::string originHost(const std::string& origin);
// True when a request that carries `origin` may act: the origin's host and port are the
// request's `host`, or its name is one the user allows.
bool allowedOrigin(const std::string& origin, const std::string& host, const HostNames& names);
// A Host header's value as HTTP has it: a name, an IPv4 address or a bracketed IPv6 one, then
// at most a port; nothing else, no control byte, no space.
bool wellFormedHost(const std::string& host);

// This machine's own names: its host name, with and without its domain when it has one, and
// NAME.local.
std::vector<std::string> machineNames();

}  // namespace talvora::alpaca
