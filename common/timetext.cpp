#include "timetext.h"

#include <ctime>

namespace talvora {

namespace {

std::string formatted(std::chrono::system_clock::time_point at, const char* format, bool local) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    if (local) {
        localtime_r(&t, &parts);
    } else {
        gmtime_r(&t, &parts);
    }
    char text[64];
    return std::strftime(text, sizeof text, format, &parts) == 0 ? std::string() : text;
}

}  // namespace

std::string isoTime(std::chrono::system_clock::time_point at) {
    return formatted(at, "%Y-%m-%dT%H:%M:%SZ", false);
}

std::string localTimeText(std::chrono::system_clock::time_point at, const char* format) {
    return formatted(at, format, true);
}

std::string waitText(long seconds) {
    if (seconds < 60) {
        return std::to_string(seconds) + " s";
    }
    return std::to_string(seconds / 60) + " min" +
           (seconds % 60 != 0 ? " " + std::to_string(seconds % 60) + " s" : "");
}

}  // namespace talvora
