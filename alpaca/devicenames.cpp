#include "devicenames.h"

#include <string>
#include <string_view>

#include "asciitext.h"

namespace talvora::alpaca {

// Roof 0 goes unnumbered: number 2's monitor is "Talvora Roof 2 Safety", number 0's "Talvora Roof
// Safety".
std::string deviceName(int number, Device device) {
    const std::string roof =
        number == 0 ? "Talvora Roof" : "Talvora Roof " + std::to_string(number);
    return device == Device::Dome ? roof : roof + " Safety";
}

std::string setupPath(int number) {
    return "/setup/v1/dome/" + std::to_string(number) + "/setup";
}

int addressedRoof(const Request& r) {
    const std::string_view p = r.path;
    // The paths that name a roof, by their second character: each request looks, and each
    // prefix is a constant that the compiler compares in place.
    const auto after = [p](std::string_view prefix) {
        return startsWith(p, prefix) ? p.substr(prefix.size()) : std::string_view();
    };
    std::string_view rest;
    switch (p.size() > 1 ? p[1] : '\0') {
        case 'a':
            rest = after("/api/v1/dome/");
            if (rest.empty()) {
                rest = after("/api/v1/safetymonitor/");
            }
            break;
        case 's':
            rest = after("/setup/v1/dome/");
            break;
        case 'r':
            rest = after("/roof/");
            break;
        default:
            break;
    }
    // The number as it is written, up to the next '/': a client that asks for "01" or "+1"
    // asks for no device.
    int number = 0;
    std::size_t digits = 0;
    for (const char c : rest) {
        if (c == '/') {
            const bool plain = digits > 0 && (digits == 1 || rest[0] != '0');
            return plain ? number : -1;
        }
        if (c < '0' || c > '9' || ++digits > 4) {
            return -1;
        }
        number = number * 10 + (c - '0');
    }
    return -1;
}

}  // namespace talvora::alpaca
