#pragma once

// The members of each roof's devices, a Dome and a SafetyMonitor, by the Alpaca API Reference:
// the common members (the connection, the names, actions and commands), the Dome's shutter,
// and the monitor's IsSafe.

#include <cstdint>
#include <string>

#include "apitypes.h"

namespace talvora::alpaca {

Route deviceRequest(const Request& request, const View& view, std::uint32_t serverTransaction,
                    Device device, const std::string& member);

}  // namespace talvora::alpaca
