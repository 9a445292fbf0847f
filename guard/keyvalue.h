#pragma once

// The weather as a page of key=value lines: what the Solo cloud sensor serves at
// /cgi-bin/cgiLastData and what INDI's Weather Watcher reads from a file or a page. The keys
// that count: `safe` (the station's own verdict), each condition's `...Safe` (cloudsSafe,
// rainSafe, windSafe, humSafe, lightSafe), and a time of the data (dataGMTTime, in UTC).
// Pure: no I/O.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boltwood.h"

namespace talvora::guard {

struct KeyValueWeather {
    std::map<std::string, std::string> values;  // each key once; the last line of a key counts
    // When the station took the data, when it says so.
    std::optional<std::chrono::system_clock::time_point> time;
};

// True when `text` looks like key=value lines: its first line that is not blank has a '='.
bool looksLikeKeyValue(const std::string& text);
// The page read, or nothing with `problem` when it is none (no key that counts).
std::optional<KeyValueWeather> parseKeyValueWeather(const std::string& text, std::string& problem);
// Why the sky is unsafe by the page ("rainSafe=0 in the weather page"), or empty. `source`
// names it in the sentence: "the weather page", "the weather file".
std::string keyValueUnsafe(const KeyValueWeather& page, const std::vector<Condition>& conditions,
                           const std::string& source);

}  // namespace talvora::guard
