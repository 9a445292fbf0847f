#include "devicenames.h"

#include <string>
#include <string_view>

#include "asciitext.h"

namespace talvora::alpaca {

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
    std::string_view rest;
    // The paths that name a roof, by their second character: each request looks.
    const char second = p.size() > 1 ? p[1] : '\0';
    for (const std::string_view prefix :
         {"/api/v1/dome/", "/api/v1/safetymonitor/", "/setup/v1/dome/", "/roof/"}) {
        if (prefix[1] == second && startsWith(p, prefix)) {
            rest = p.substr(prefix.size());
            break;
        }
    }
    const std::size_t slash = rest.find('/');
    const std::string_view digits = rest.substr(0, slash);
    // The number as it is written: a client that asks for "01" or "+1" asks for no device.
    if (slash == std::string_view::npos || digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos ||
        (digits.size() > 1 && digits[0] == '0')) {
        return -1;
    }
    int number = 0;
    for (const char c : digits) {
        number = number * 10 + (c - '0');
    }
    return number;
}

}  // namespace talvora::alpaca
