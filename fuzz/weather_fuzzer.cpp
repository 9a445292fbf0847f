// The guard's readers of outside text on arbitrary bytes: a weather data file's line, the
// WeatherUnsafe list, a journal line. None may crash; a line that is read is in range, and its
// verdict is a sentence of printable text that never quotes the file; a journal entry read back
// from what it wrote is the same entry.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "boltwood.h"
#include "journal.h"
#include "weatherfile.h"

namespace {

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

bool printable(const std::string& text) {
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The first line is the conditions' list, the rest the weather file.
    const std::size_t cut = text.find('\n');
    const std::string list = cut == std::string::npos ? "" : text.substr(0, cut);
    const std::string file = cut == std::string::npos ? text : text.substr(cut + 1);

    std::vector<talvora::guard::Condition> conditions;
    std::string problem;
    if (!talvora::guard::parseConditions(list, conditions, problem)) {
        conditions.clear();
    }
    problem.clear();
    const auto line = talvora::guard::parseWeatherLine(file, problem);
    if (!line) {
        check(!problem.empty() && printable(problem));
    } else {
        check(line->rainFlag >= 0 && line->rainFlag <= 2 && line->cloud >= 0 && line->cloud <= 3 &&
              line->daylight >= 0 && line->daylight <= 3 && line->secondsSinceData >= 0);
        const std::string why = talvora::guard::weatherUnsafe(*line, conditions);
        check(printable(why));
        check(why.empty() || why.find("weather file") != std::string::npos);
    }
    // The same text as the guard reads it over time: a verdict of one kind or none, never both.
    talvora::guard::WeatherFile weather("/w", conditions, 120, 5);
    talvora::guard::FileRead read;
    read.opened = true;
    read.text = file;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    const auto wall = std::chrono::system_clock::now();
    read.modified = wall - std::chrono::seconds(size % 300);
    weather.take(read, start, wall);
    const auto v = weather.verdict(start + std::chrono::seconds(6));
    check(v.unsafe.empty() || v.blind.empty());
    check(printable(v.unsafe) && printable(v.blind));

    if (const auto entry = talvora::journalEntry(text)) {
        const auto again = talvora::journalEntry(talvora::journalJson(*entry).dump(
            -1, ' ', false, nlohmann::json::error_handler_t::replace));
        check(again.has_value() && again->time == entry->time && again->roof == entry->roof &&
              again->error == entry->error);
    }
    return 0;
}
