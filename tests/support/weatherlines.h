#pragma once

// Weather data as the sensors' programs write it, for the guard's tests: a Boltwood II line
// dated in local time, and the Solo's page of key=value lines dated in UTC.

#include <chrono>
#include <ctime>
#include <map>
#include <string>

#include "timetext.h"

namespace talvora::testing {

// A calm night's line dated `at`, or one with the rain flag up; `since` is the sensor's own age
// of its data.
inline std::string boltwoodLine(std::chrono::system_clock::time_point at, bool rain = false,
                                long since = 2) {
    const std::tm t = talvora::localParts(at);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S.00", &t);
    return std::string(stamp) + " C K -28.5 8.7 9.5 3.0 75 4.3 3 " + (rain ? "2" : "0") + " 0 " +
           std::to_string(since) + " 046382.0932 1 1 " + (rain ? "3" : "1") + " 1 0 0\n";
}

// The Solo's /cgi-bin/cgiLastData dated `at`, a clear night but for `changes`.
inline std::string soloPage(std::chrono::system_clock::time_point at,
                            const std::map<std::string, std::string>& changes = {}) {
    std::map<std::string, std::string> keys = {
        {"clouds", "-17.29"},    {"cloudsSafe", "1"}, {"rain", "3119"}, {"rainSafe", "1"},
        {"wind", "1"},           {"windSafe", "1"},   {"hum", "57"},    {"humSafe", "1"},
        {"lightmpsas", "19.37"}, {"lightSafe", "1"},  {"safe", "1"}};
    for (const auto& [key, value] : changes) {
        keys[key] = value;
    }
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &utc);
    std::string page = std::string("dataGMTTime=") + stamp + "\ncwinfo=Serial: 2277, FW: 5.75\n";
    for (const auto& [key, value] : keys) {
        page += key + "=" + value + "\n";
    }
    return page;
}

}  // namespace talvora::testing
