#include "devicenames.h"

#include <string>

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
    const std::string& p = r.path;
    std::string rest;
    for (const char* prefix :
         {"/api/v1/dome/", "/api/v1/safetymonitor/", "/setup/v1/dome/", "/roof/"}) {
        if (p.rfind(prefix, 0) == 0) {
            rest = p.substr(std::char_traits<char>::length(prefix));
            break;
        }
    }
    const std::size_t slash = rest.find('/');
    const std::string digits = rest.substr(0, slash);
    // The number as it is written: a client that asks for "01" or "+1" asks for no device.
    if (slash == std::string::npos || digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0')) {
        return -1;
    }
    return std::stoi(digits);
}

}  // namespace talvora::alpaca
