#pragma once

// talvora-host journal: what talvora-alpaca's journal says every roof did, and why.

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inisettings.h"

namespace talvora::host {

// A roof of the settings file: [Talvora] is roof 0, [Talvora N] roof N, with its controller.
struct RoofAt {
    int number = 0;
    std::string address;
};

struct JournalQuery {
    std::string path;        // talvora-alpaca's journal file
    bool pathGiven = false;  // --journal: that file alone
    // The roofs of the settings file (number, controller address): each one's journal beside
    // its lock, which every program writes, is read too.
    std::vector<RoofAt> roofs;
    std::string since;  // as given; empty: since the start of last night
    int roof = -1;      // -1: every roof
    bool json = false;  // the entries as the journal keeps them, a JSON object a line
};

// "02:00" (the last such moment), "2026-12-25", "2026-12-25 22:00", "2026-12-25T22:00",
// "8h", "90m", "2d" (that long ago): the moment, in local time; nothing when it is none.
std::optional<std::chrono::system_clock::time_point> readSince(
    const std::string& text, std::chrono::system_clock::time_point now);

// The roofs of a settings file that name a controller.
std::vector<RoofAt> roofsOf(const IniSettings& settings);

// Prints the entries; the exit status.
int printJournal(const JournalQuery& query, std::ostream& out, std::ostream& err);

}  // namespace talvora::host
