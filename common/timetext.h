#pragma once

// Moments as text for a person or a file.

#include <chrono>
#include <ctime>
#include <string>

namespace talvora {

// "2026-12-26T02:14:07Z": ISO 8601 in UTC, to the second.
std::string isoTime(std::chrono::system_clock::time_point at);
// `at` in local time, by strftime's `format` ("%H:%M").
std::string localTimeText(std::chrono::system_clock::time_point at, const char* format);
// `at` in local time, and back: by the C library's zone rules, one thread at a time (with TZ
// unset it reads the zone file again at each way back, freeing what it kept).
std::tm localParts(std::chrono::system_clock::time_point at);
std::chrono::system_clock::time_point fromLocalParts(std::tm parts);
// A wait for a person: "45 s", "1 min", "12 min 5 s".
std::string waitText(long seconds);

}  // namespace talvora
