#pragma once

// The roof status file that hosting sites share and generic file safety monitors read: one line
// "Roof Status: OPEN" while the roof is safe for imaging, "Roof Status: CLOSED" otherwise, and
// the time it was written on a second line. It is written under a temporary name beside it and
// renamed over it, so a reader never sees half a file.

#include <ctime>
#include <string>

namespace talvora::alpaca {

// The file's text for `open` at `now`.
std::string statusText(bool open, std::time_t now);
// Writes it to `path`. False with `problem`, the system's reason included.
bool writeStatusFile(const std::string& path, bool open, std::time_t now, std::string& problem);

}  // namespace talvora::alpaca
