#pragma once

// What a roof's view means, in the words every device and page of the server shares: its
// shutter, what stands in the way of a movement, whether it is safe for imaging, the names of
// its devices, and the answer a decision of its worker gives.

#include <cstdint>
#include <string>

#include "apitypes.h"

namespace talvora::alpaca {

// The request the worker gets for `action` (Link for LinkAndWait); false for None and the
// settings' actions.
bool workerRequest(Action action, service::Request& request);

// The device number that a request's path names (a Dome's member, its setup page, the page's
// buttons for it), or -1 when it names none: then it is the server's, and roof 0's view
// answers it.
int addressedRoof(const Request& request);
// The name of roof `number`'s device.
std::string deviceName(int number, Device device = Device::Dome);

Safety safety(const View& view);
// In words, as the page and the monitor's answers give it: "Safe for imaging", or
// "Not safe for imaging: the roof is closing".
std::string safetySentence(const Safety& safety);

// The shutter as the Alpaca client sees it.
Shutter shutterStatus(const View& view);
// A movement of this server's is under way; and which way it goes.
bool slewing(const View& view);
motion::Direction slewDirection(const View& view);

Hindrance hindrance(const View& view, motion::Direction direction);

// The answer to `request`, which asked `action` of the worker, once the worker decided (or the
// wait for it ran out: the decision is then Pending). A refusal is never a success.
Answer decidedAnswer(const Request& request, Action action, const service::Decision& decision,
                     std::uint32_t serverTransaction);

}  // namespace talvora::alpaca
