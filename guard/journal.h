#pragma once

// What every roof did and why, as JSON lines: one object per line, appended with one write and
// flushed to the disk, so that a power cut loses at most the line being written. Bounded: past
// `maxBytes` the file becomes FILE.1 (the one before is let go) and a new one begins.
//
// Each entry: {"time": "2026-12-26T02:14:07Z", "roof": 0, "level": "info"|"error",
// "who": "the guard" (who asked, when someone did), "text": "...", "values": {...}}.

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "inisettings.h"

namespace talvora::guard {

struct JournalEntry {
    std::chrono::system_clock::time_point time;
    int roof = 0;
    bool error = false;
    std::string who;
    std::string text;
    nlohmann::json values;  // null when none
};

class Journal {
public:
    static constexpr std::size_t kDefaultMaxBytes = 4 * 1024 * 1024;
    explicit Journal(std::string path, std::size_t maxBytes = kDefaultMaxBytes);
    // Appends one entry. False with `problem` (said once by the caller) when it cannot.
    bool write(const JournalEntry& entry, std::string& problem);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::size_t maxBytes_;
    std::mutex mutex_;
};

nlohmann::json journalJson(const JournalEntry& entry);
// An entry read back; nothing for a line that is not one (cut short by a power cut).
std::optional<JournalEntry> journalEntry(const std::string& line);

// The entries of `path` (and of its older file FILE.1 first) from `since` on, of roof `roof`
// (-1: every roof), oldest first; at most `most`, the latest kept.
std::vector<JournalEntry> readJournal(const std::string& path,
                                      std::chrono::system_clock::time_point since, int roof,
                                      std::size_t most = 100000);

// The journal of the talvora-alpaca whose settings file is `settings`: Journal= in its
// [talvora-alpaca], else journal.jsonl beside it.
std::string journalPathFor(const IniSettings& settings);
// The start of the night that `now` belongs to, or the last one that ended: noon of the day
// before when it is before noon, else noon of today (local time).
std::chrono::system_clock::time_point lastNightStart(std::chrono::system_clock::time_point now);

}  // namespace talvora::guard
