/*
 * Turns clock moments into UTC or local text, and local calendar fields back into moments.
 * Whatever depends on the local zone runs under one shared mutex, while UTC text takes no lock.
 */
#include "timetext.h"

#include <mutex>

namespace talvora {

namespace {

// Built on first use, which C++ makes thread-safe, so it is ready even for a call made during
// static initialisation.
std::mutex& zoneMutex() {
    static std::mutex m;
    return m;
}

std::string formatted(std::chrono::system_clock::time_point at, const char* format, bool local) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    char text[64];
    // Declared outside the branch so that a lock taken for local time lasts through strftime().
    std::unique_lock<std::mutex> zone(zoneMutex(), std::defer_lock);
    if (local) {
        zone.lock();  // %Z and %z of a local time read the zone rules too
        localtime_r(&t, &parts);
    } else {
        gmtime_r(&t, &parts);
    }
    // strftime() returns 0 when the text does not fit, leaving the buffer's contents unspecified,
    // so an empty string is returned instead.
    return std::strftime(text, sizeof text, format, &parts) == 0 ? std::string() : text;
}

}  // namespace

std::string isoTime(std::chrono::system_clock::time_point at) {
    return formatted(at, "%Y-%m-%dT%H:%M:%SZ", false);
}

std::string localTimeText(std::chrono::system_clock::time_point at, const char* format) {
    return formatted(at, format, true);
}

std::tm localParts(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    std::lock_guard<std::mutex> zone(zoneMutex());
    localtime_r(&t, &parts);
    return parts;
}

// Taken by value because mktime() normalises the fields it is given: 32 January becomes 1
// February.
std::chrono::system_clock::time_point fromLocalParts(std::tm parts) {
    std::lock_guard<std::mutex> zone(zoneMutex());
    return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

std::string waitText(long seconds) {
    if (seconds < 60) {
        return std::to_string(seconds) + " s";
    }
    return std::to_string(seconds / 60) + " min" +
           (seconds % 60 != 0 ? " " + std::to_string(seconds % 60) + " s" : "");
}

}  // namespace talvora
