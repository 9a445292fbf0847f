#pragma once

// What every roof did and why, as JSON lines: one object per line, appended with one write and
// flushed to the disk, so that a power cut loses at most the line being written. Bounded: past
// `maxBytes` the file becomes FILE.1 (the one before is let go) and a new one begins.
//
// Each entry: {"time": "2026-12-26T02:14:07Z", "roof": 0, "level": "info"|"error",
// "who": "the guard" (who asked, when someone did), "text": "...", "values": {...}}; in a
// roof's journal beside its lock also "program" (talvora-alpaca, indi_talvora_roof,
// talvora-host) and "address" (the controller's), and "roof" -1.

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "inisettings.h"
#include "lockfolder.h"

namespace talvora {

struct JournalEntry {
    std::chrono::system_clock::time_point time;
    int roof = 0;
    bool error = false;
    std::string who;
    std::string text;
    nlohmann::json values;  // null when none
    std::string program;    // the program that wrote it, in a roof's journal beside its lock
    std::string address;    // the controller's, there
};

class Journal {
public:
    static constexpr std::size_t kDefaultMaxBytes = 8 * 1024 * 1024;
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

// The entries at the end of `path` (and of FILE.1 when that end holds too few): what is read
// is at most `bytes` of each, however long the file, for a page asked every few seconds.
std::vector<JournalEntry> readJournalEnd(const std::string& path,
                                         std::chrono::system_clock::time_point since, int roof,
                                         std::size_t most, std::size_t bytes = 256 * 1024);

// Several journals' entries as one, oldest first, the latest `most` kept: an entry that two
// journals both hold (talvora-alpaca writes its own and the roof's; the same text and asker
// within 2 s) once.
std::vector<JournalEntry> mergeJournals(std::vector<std::vector<JournalEntry>> parts,
                                        std::size_t most);

// The journal of the talvora-alpaca whose settings file is `settings`: Journal= in its
// [talvora-alpaca], else journal.jsonl beside it; and its bound, JournalMax= (MiB, 8).
std::string journalPathFor(const IniSettings& settings);
std::size_t journalMaxFor(const IniSettings& settings);

// The journal of the roof at `address` beside its movement lock (NAME.journal): every program
// that moves the roof appends to it, whoever runs it, so that one journal tells what each did.
// Empty when the lock folder is not safe.
std::string roofJournalPath(const std::string& address);
// Appends `entry` to it as one write of a whole line (several writers never break a line),
// made writable for the roof's group; past `maxBytes` it becomes FILE.1, under a lock that
// one writer takes. False with `problem`.
bool appendRoofJournal(const std::string& address, const JournalEntry& entry, std::string& problem,
                       std::size_t maxBytes = Journal::kDefaultMaxBytes);
// The same, to the lock's paths already found.
bool appendRoofJournal(const LockPaths& paths, const JournalEntry& entry, std::string& problem,
                       std::size_t maxBytes = Journal::kDefaultMaxBytes);
// The start of the night that `now` belongs to, or the last one that ended: noon of the day
// before when it is before noon, else noon of today (local time).
std::chrono::system_clock::time_point lastNightStart(std::chrono::system_clock::time_point now);

}  // namespace talvora
