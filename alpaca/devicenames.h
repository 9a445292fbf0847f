#pragma once

// Each roof's devices by name and by path: what a client sees in the device list, and which
// roof a request's path names.

#include <string>

#include "apitypes.h"

namespace talvora::alpaca {

// The name of roof `number`'s device.
std::string deviceName(int number, Device device = Device::Dome);

// The setup page of roof `number`.
std::string setupPath(int number);

// The device number that a request's path names (a Dome's member, its setup page, the page's
// buttons for it), or -1 when it names none: then it is the server's, and roof 0's view
// answers it.
int addressedRoof(const Request& request);

}  // namespace talvora::alpaca
