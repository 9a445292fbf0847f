/*
 * Keeps journals as text files with one JSON object per line: journalJson builds what both writers
 * dump, and journalEntry turns a line back into an entry for both readers. Journal::write serves
 * one file and orders its threads with a mutex, while appendRoofJournal serves a file shared
 * between processes and settles with a file lock who renames it. Either writer moves a file that
 * would outgrow its limit to the same name plus ".1", and the readers look there for older
 * entries. mergeJournals then joins lists read from several journals into one timeline.
 */
#include "journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>

#include "descriptor.h"
#include "inisettings.h"
#include "lockfolder.h"
#include "numbertext.h"
#include "timetext.h"

namespace talvora {

namespace {

// No entry is longer: a longer line in the file is not ours.
constexpr std::size_t kLongestLine = 16 * 1024;

// Takes just the 20-character UTC form, such as 2024-05-01T21:30:00Z. The length test is needed
// because sscanf ignores whatever follows the last field and accepts fewer digits than the widths
// allow. On false, the caller's time point is left untouched.
bool parseIso(const std::string& text, std::chrono::system_clock::time_point& at) {
    std::tm t{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char z = 0;
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour, &minute,
                    &second, &z) != 7 ||
        z != 'Z' || year < 1970 || year > 2200) {
        return false;  // beyond what the clock's time points hold
    }
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    const std::time_t seconds = timegm(&t);
    if (seconds == static_cast<std::time_t>(-1)) {
        return false;
    }
    at = std::chrono::system_clock::from_time_t(seconds);
    return true;
}

}  // namespace

// A non-empty Journal setting is used as it stands. Otherwise the journal sits beside the settings
// file: /etc/a.ini gives /etc/journal.jsonl, and a bare a.ini gives ./journal.jsonl.
std::string journalPathFor(const IniSettings& settings) {
    if (const std::string* given = settings.find("talvora-alpaca", "Journal");
        given != nullptr && !given->empty()) {
        return *given;
    }
    const std::string& path = settings.path();
    const auto slash = path.rfind('/');
    return (slash == std::string::npos ? "." : path.substr(0, slash)) + "/journal.jsonl";
}

// The same event can arrive from two journals with slightly different times, so entries with equal
// text, who and roof at most 2 s apart become one. The earliest stays and later ones are measured
// against it: of equal entries at 0, 2 and 3 s, the one at 2 is dropped and the one at 3 is kept.
std::vector<JournalEntry> mergeJournals(std::vector<std::vector<JournalEntry>> parts,
                                        std::size_t most) {
    std::vector<JournalEntry> all;
    for (std::vector<JournalEntry>& part : parts) {
        all.insert(all.end(), std::make_move_iterator(part.begin()),
                   std::make_move_iterator(part.end()));
    }
    // The search for duplicates below relies on this order. Being stable, the sort leaves entries
    // of equal time in the order of the parts.
    std::stable_sort(all.begin(), all.end(),
                     [](const JournalEntry& a, const JournalEntry& b) { return a.time < b.time; });
    std::vector<JournalEntry> kept;
    for (JournalEntry& e : all) {
        bool twice = false;
        // Walks back from the newest kept entry and can stop at the first one more than 2 s older,
        // since those before it are older still.
        for (auto k = kept.rbegin();
             k != kept.rend() && e.time - k->time <= std::chrono::seconds(2); ++k) {
            if (k->text == e.text && k->who == e.who && k->roof == e.roof) {
                twice = true;
                // The roof's journal says which program: that is kept.
                if (k->program.empty()) {
                    // Program and address move together, so the pair comes from a single entry.
                    k->program = e.program;
                    k->address = e.address;
                }
                break;
            }
        }
        if (!twice) {
            kept.push_back(std::move(e));
        }
    }
    // The oldest entries go first, and only after the merging, so duplicates do not use up places
    // in the limit.
    if (kept.size() > most) {
        kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(most));
    }
    return kept;
}

// JournalMax is in MiB and may have a fraction: 0.5 gives 524288 bytes. A missing, unreadable or
// out-of-range value (below 0.01 or above 1024) falls back to the default instead of being
// clamped.
std::size_t journalMaxFor(const IniSettings& settings) {
    double mebibytes = 0;
    std::string ignored;
    if (const std::string* given = settings.find("talvora-alpaca", "JournalMax");
        given != nullptr && readNumber(*given, mebibytes, ignored) && mebibytes >= 0.01 &&
        mebibytes <= 1024) {
        return static_cast<std::size_t>(mebibytes * 1024 * 1024);
    }
    return Journal::kDefaultMaxBytes;
}

// An empty result means that there is no path for this address; the reason is dropped, unlike in
// appendRoofJournal, which hands it to its caller.
std::string roofJournalPath(const std::string& address) {
    LockPaths paths;
    std::string problem;
    return !address.empty() && lockPaths(address, paths, problem) ? paths.journalFile : "";
}

bool appendRoofJournal(const std::string& address, const JournalEntry& entry, std::string& problem,
                       std::size_t maxBytes) {
    LockPaths paths;
    if (address.empty() || !lockPaths(address, paths, problem)) {
        return false;
    }
    return appendRoofJournal(paths, entry, problem, maxBytes);
}

bool appendRoofJournal(const LockPaths& paths, const JournalEntry& entry, std::string& problem,
                       std::size_t maxBytes) {
    const std::string& path = paths.journalFile;
    // Indent -1 keeps the object on one line, and line breaks inside the text are escaped, so a
    // newline always ends an entry. Invalid UTF-8 is replaced, as dump would otherwise throw. The
    // cut leaves room for the newline within kLongestLine.
    const std::string line = journalJson(entry)
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                 .substr(0, kLongestLine - 1) +
                             "\n";
    // O_EXCL tells the creator from those who find the file there. Only the creator sets the mode,
    // explicitly, because the umask may have taken the group's write permission from the 0660
    // given to open.
    const auto open = [&] {
        // Made by whoever writes first, writable for every member of the folder's group.
        Descriptor made(::open(
            path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660));
        if (made.get() >= 0) {
            ::fchmod(made.get(), 0660);
            return made;
        }
        return Descriptor(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    };
    Descriptor fd = open();
    if (fd.get() < 0) {
        problem = errno == EACCES || errno == EPERM
                      ? openProblem(paths)
                      : systemError("cannot open the roof's journal " + path);
        return false;
    }
    struct stat facts {};
    // The lock is tried, not waited for: a writer that does not get it appends to the file it has
    // open, which may then pass maxBytes a little.
    if (::fstat(fd.get(), &facts) == 0 &&
        static_cast<std::size_t>(facts.st_size) + line.size() > maxBytes &&
        ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        // One writer lets it become FILE.1, if no other did meanwhile: the path still names it.
        struct stat named {};
        // Device and inode show whether the path still names the file opened above. If another
        // writer has renamed it meanwhile, a second rename would push the fresh file over the full
        // one; this writer then keeps its descriptor and its line ends up in the ".1" file.
        if (::stat(path.c_str(), &named) == 0 && named.st_ino == facts.st_ino &&
            named.st_dev == facts.st_dev && ::rename(path.c_str(), (path + ".1").c_str()) == 0) {
            fd = open();
            if (fd.get() < 0) {
                problem = systemError("cannot open the roof's journal " + path);
                return false;
            }
        }
    }
    // O_APPEND puts the line at the current end even when other processes write too. It goes out
    // in one call so that lines do not mix, and a short count is reported as a failure.
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        problem = systemError("cannot write the roof's journal " + path);
        return false;
    }
    return true;
}

// Reads at most the last given number of bytes of each file, so the cost stays bounded for a large
// journal. With a roof number of 0 or more, entries with a negative roof are returned as well,
// which readJournal leaves out.
std::vector<JournalEntry> readJournalEnd(const std::string& path,
                                         std::chrono::system_clock::time_point since, int roof,
                                         std::size_t most, std::size_t bytes) {
    std::deque<JournalEntry> kept;
    const auto readEnd = [&](const std::string& file, std::deque<JournalEntry>& into) {
        // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test then
        // turns away whatever is not a regular file.
        Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat facts {};
        if (fd.get() < 0 || ::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
            return false;
        }
        const off_t size = facts.st_size;
        // For a file of 100000 bytes and a limit of 65536, reading starts at 34464; a smaller file
        // is read from 0.
        const off_t from = size > static_cast<off_t>(bytes) ? size - static_cast<off_t>(bytes) : 0;
        std::string text(static_cast<std::size_t>(size - from), '\0');
        const ssize_t n = ::pread(fd.get(), text.data(), text.size(), from);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        std::size_t at = 0;
        if (from > 0) {
            at = text.find('\n');  // the first line is cut: it starts before what was read
            at = at == std::string::npos ? text.size() : at + 1;
        }
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                break;  // a line being written
            }
            std::optional<JournalEntry> e = journalEntry(text.substr(at, end - at));
            at = end + 1;
            if (e && e->time >= since && (roof < 0 || e->roof == roof || e->roof < 0)) {
                into.push_back(std::move(*e));
            }
        }
        return from == 0;  // the whole file was read
    };
    const bool whole = readEnd(path, kept);
    // The older file is worth reading only if the current one was read from its start and gave too
    // few entries. Its entries go in front to keep the oldest first.
    if (whole && kept.size() < most) {
        std::deque<JournalEntry> older;
        readEnd(path + ".1", older);
        kept.insert(kept.begin(), older.begin(), older.end());
    }
    while (kept.size() > most) {
        kept.pop_front();
    }
    return {kept.begin(), kept.end()};
}

// A night runs from local noon to noon: at 03:00 on 5 May the result is noon on 4 May, at 14:00 on
// 5 May it is noon that same day.
std::chrono::system_clock::time_point lastNightStart(std::chrono::system_clock::time_point now) {
    std::tm local = localParts(now);
    const bool morning = local.tm_hour < 12;
    local.tm_hour = 12;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Daylight saving may differ between now and that noon, so it is left to be worked out anew.
    local.tm_isdst = -1;
    if (morning) {
        // On the 1st this gives day 0, which fromLocalParts has to carry back into the month
        // before.
        local.tm_mday -= 1;
    }
    return fromLocalParts(local);
}

// Optional fields are left out when empty, and journalEntry leaves its defaults in place for them,
// so an entry without them survives the round trip.
nlohmann::json journalJson(const JournalEntry& e) {
    nlohmann::ordered_json j;
    j["time"] = isoTime(e.time);
    j["roof"] = e.roof;
    j["level"] = e.error ? "error" : "info";
    if (!e.who.empty()) {
        j["who"] = e.who;
    }
    j["text"] = e.text;
    if (!e.values.is_null()) {
        j["values"] = e.values;
    }
    if (!e.program.empty()) {
        j["program"] = e.program;
    }
    if (!e.address.empty()) {
        j["address"] = e.address;
    }
    return j;
}

// Time, roof and text must be present with the right type, or the line is no entry. The other
// fields are optional: a wrongly typed level, who, program or address is ignored and does not cost
// the whole line.
std::optional<JournalEntry> journalEntry(const std::string& line) {
    if (line.size() > kLongestLine) {
        return std::nullopt;
    }
    // With exceptions off, a malformed line gives a discarded value, which is not an object and so
    // fails the next test.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) {
        return std::nullopt;
    }
    JournalEntry e;
    const auto time = j.find("time");
    const auto roof = j.find("roof");
    const auto text = j.find("text");
    if (time == j.end() || !time->is_string() || !parseIso(time->get<std::string>(), e.time) ||
        roof == j.end() || !roof->is_number_integer() || text == j.end() || !text->is_string()) {
        return std::nullopt;
    }
    e.roof = roof->get<int>();
    e.text = text->get<std::string>();
    if (const auto level = j.find("level"); level != j.end() && level->is_string()) {
        e.error = level->get<std::string>() == "error";
    }
    if (const auto who = j.find("who"); who != j.end() && who->is_string()) {
        e.who = who->get<std::string>();
    }
    if (const auto values = j.find("values"); values != j.end()) {
        e.values = *values;
    }
    for (const auto& [key, field] : {std::pair{"program", &e.program}, {"address", &e.address}}) {
        if (const auto v = j.find(key); v != j.end() && v->is_string()) {
            *field = v->get<std::string>();
        }
    }
    return e;
}

Journal::Journal(std::string path, std::size_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes) {}

bool Journal::write(const JournalEntry& entry, std::string& problem) {
    // Text from outside (a controller's, a peer's) is in the entry as JSON escapes it.
    const std::string line = journalJson(entry)
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                 .substr(0, kLongestLine - 1) +
                             "\n";
    // Held from the size check to the sync, so that two threads using this object cannot both
    // rename the file or write between each other's steps.
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat facts {};
    // A failed stat, as for a file not yet there, skips the renaming and leaves open to create the
    // file or report the error. The rename replaces an earlier ".1", so just one older file is
    // kept.
    if (::stat(path_.c_str(), &facts) == 0 &&
        static_cast<std::size_t>(facts.st_size) + line.size() > maxBytes_) {
        const std::string older = path_ + ".1";
        if (::rename(path_.c_str(), older.c_str()) != 0) {
            problem = systemError("cannot let the journal " + path_ + " become " + older);
            return false;
        }
    }
    Descriptor fd(
        ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640));
    if (fd.get() < 0) {
        problem = systemError("cannot open the journal " + path_);
        return false;
    }
    // One write of a whole line, then to the disk: a power cut loses at most this line.
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fdatasync(fd.get()) != 0) {
        problem = systemError("cannot write the journal " + path_);
        return false;
    }
    return true;
}

std::vector<JournalEntry> readJournal(const std::string& path,
                                      std::chrono::system_clock::time_point since, int roof,
                                      std::size_t most) {
    std::deque<JournalEntry> kept;
    // The older file comes first, so the entries run in the order written and dropping from the
    // front removes the oldest. A file that cannot be opened simply yields no lines.
    for (const std::string& file : {path + ".1", path}) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            std::optional<JournalEntry> e = journalEntry(line);
            if (!e || e->time < since || (roof >= 0 && e->roof != roof)) {
                continue;
            }
            kept.push_back(std::move(*e));
            // Trimming at each step keeps at most one entry more than asked for in memory, however
            // long the files are.
            if (kept.size() > most) {
                kept.pop_front();
            }
        }
    }
    return {kept.begin(), kept.end()};
}

}  // namespace talvora
