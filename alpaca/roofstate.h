#pragma once

// What a roof's view means, in the words every device and page of the server shares: its
// shutter, what stands in the way of a movement, and whether it is safe for imaging.

#include <string>

#include "apitypes.h"

namespace talvora::alpaca {

Safety safety(const View& view);
// In words, as the page and the monitor's answers give it: "Safe for imaging", or
// "Not safe for imaging: the roof is closing".
std::string safetySentence(const Safety& safety);

// The shutter as the Alpaca client sees it.
Shutter shutterStatus(const View& view);
// A movement of this server's is under way; and which way it goes.
bool slewing(const View& view);
motion::Direction slewDirection(const View& view);

// The roof in the words of its MQTT state topic: "open", "opening", "closed", "closing",
// "stopped" (standing between its limits) or "unknown" (not linked, not read, both limits, or
// between them while another program moves it).
const char* roofWord(const View& view);

Hindrance hindrance(const View& view, motion::Direction direction);

}  // namespace talvora::alpaca
