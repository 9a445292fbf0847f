/*
 * Prints the journal entries of the roofs from a given moment on, by default the start of last
 * night. printJournal finds which journal files this account can read: the one at the query's path
 * and, unless that path was typed, the one beside each roof's lock. It reads them into separate
 * lists, reports the forbidden ones, then merges the lists and writes one line for each entry. Two
 * helpers read the --since text and list the roofs of the settings; the guard command uses the
 * second one too.
 */
#include "journalcommand.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>

#include "commandline.h"
#include "inputcheck.h"
#include "journal.h"
#include "protocol.h"
#include "timetext.h"

namespace talvora::host {

std::optional<std::chrono::system_clock::time_point> readSince(
    const std::string& text, std::chrono::system_clock::time_point now) {
    using std::chrono::hours;
    using std::chrono::minutes;
    // The first character that is no digit has to be the last one, so 90m is a span and 22:00 is
    // not. Six characters leave at most five digits, which stol cannot overflow.
    if (text.size() >= 2 && text.size() <= 6 &&
        text.find_first_not_of("0123456789", 0) == text.size() - 1) {
        const long n = std::stol(text.substr(0, text.size() - 1));
        switch (text.back()) {
            case 'm':
                return now - minutes(n);
            case 'h':
                return now - hours(n);
            case 'd':
                return now - hours(24 * n);
            default:
                return std::nullopt;
        }
    }
    std::tm at = localParts(now);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    char sep = 0;
    char rest = 0;
    // A result of 2 means the trailing %c found nothing after the minutes, and the size of 5
    // refuses 9:00 where 09:00 is taken.
    if (std::sscanf(text.c_str(), "%2d:%2d%c", &hour, &minute, &rest) == 2 && text.size() == 5) {
        at.tm_hour = hour;
        at.tm_min = minute;
        at.tm_sec = 0;
    } else if (text.size() == 10 &&
               std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &rest) == 3) {
        // hour still holds what the first sscanf took from the year, 20 for 2026. It passes the
        // range test below because the accepted years begin with 19 to 22; the moment is built
        // from at, where the hour is 0.
        at = {};
        at.tm_year = year - 1900;
        at.tm_mon = month - 1;
        at.tm_mday = day;
    } else if (text.size() == 16 &&
               std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d", &year, &month, &day, &sep, &hour,
                           &minute) == 6 &&
               (sep == ' ' || sep == 'T')) {
        at = {};
        at.tm_year = year - 1900;
        at.tm_mon = month - 1;
        at.tm_mday = day;
        at.tm_hour = hour;
        at.tm_min = minute;
    } else {
        return std::nullopt;
    }
    // Only years the clock's time points hold.
    if (hour > 23 || minute > 59 ||
        (year != 0 &&
         (year < 1970 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31))) {
        return std::nullopt;
    }
    // -1 leaves it to the C library whether summer time holds at that moment; a flag copied from
    // now could be wrong for another hour.
    at.tm_isdst = -1;
    auto moment = fromLocalParts(at);
    // year is still 0 for a bare time. At 01:00, today's 22:00 lies 21 hours ahead, and 24 hours
    // less makes it 3 hours ago. A full date still to come is left as it is.
    if (year == 0 && moment > now) {
        moment -= hours(24);  // "02:00" is the last 02:00
    }
    return moment;
}

// The bare section is roof 0; the same name, a space and up to four digits is the roof of that
// number, short enough for stoi. Other sections keep -1 and are passed over, as is a roof without
// an address.
std::vector<RoofAt> roofsOf(const IniSettings& settings) {
    std::vector<RoofAt> roofs;
    for (const std::string& section : settings.sections()) {
        int number = -1;
        const std::string base = kSettingsSection;
        if (section == base) {
            number = 0;
        } else if (section.rfind(base + " ", 0) == 0) {
            const std::string digits = section.substr(base.size() + 1);
            if (!digits.empty() && digits.size() <= 4 &&
                digits.find_first_not_of("0123456789") == std::string::npos) {
                number = std::stoi(digits);
            }
        }
        const std::string* address = settings.find(section, "IpAddress");
        if (number >= 0 && address != nullptr && !address->empty()) {
            roofs.push_back({number, *address});
        }
    }
    return roofs;
}

namespace {

// Whether the journal at `path` (or its older file) can be read: there and readable, not there,
// or there (or in a folder) that this account may not read, with why in `why`.
enum class Presence { Readable, Absent, Forbidden };
// One readable file of the two is enough, even when the other is forbidden. why names the first
// forbidden file and is meaningful only with Forbidden. Errors other than EACCES count as absent.
Presence presenceOf(const std::string& path, std::string& why) {
    Presence seen = Presence::Absent;
    for (const std::string& file : {path, path + ".1"}) {
        if (::access(file.c_str(), R_OK) == 0) {
            return Presence::Readable;
        }
        if (errno == EACCES && seen == Presence::Absent) {
            why = file + ": " + std::strerror(errno);
            seen = Presence::Forbidden;
        }
    }
    return seen;
}

}  // namespace

int printJournal(const JournalQuery& q, std::ostream& out, std::ostream& err) {
    const auto now = std::chrono::system_clock::now();
    auto since = lastNightStart(now);
    if (!q.since.empty()) {
        const auto given = readSince(q.since, now);
        if (!given) {
            err << "talvora-host: --since takes a time like 22:00, 2026-12-25, "
                   "'2026-12-25 22:00' or a span ago like 8h, 90m or 2d, not '"
                << q.since.substr(0, 40) << "'.\n";
            return kExitUsage;
        }
        since = *given;
    }
    // talvora-alpaca's own journal, and each roof's beside its lock, as one.
    std::vector<std::vector<JournalEntry>> parts;
    bool found = false;
    std::vector<std::string> forbidden;  // journals there that this account may not read
    std::string why;
    switch (presenceOf(q.path, why)) {
        case Presence::Readable:
            found = true;
            parts.push_back(readJournal(q.path, since, q.roof));
            break;
        case Presence::Forbidden:
            forbidden.push_back(why);
            break;
        case Presence::Absent:
            break;
    }
    // A typed path stands alone: the empty list then skips the roofs' own journals.
    for (const auto& [number, address] : q.pathGiven ? std::vector<RoofAt>{} : q.roofs) {
        if (q.roof >= 0 && number != q.roof) {
            continue;
        }
        const std::string beside = roofJournalPath(address);
        if (beside.empty()) {
            continue;
        }
        const Presence presence = presenceOf(beside, why);
        if (presence == Presence::Forbidden) {
            forbidden.push_back(why);
        }
        if (presence != Presence::Readable) {
            continue;
        }
        found = true;
        // No roof filter here (-1): the roof was already chosen above, and its entries take the
        // number these settings give its address, whatever number they were written with.
        std::vector<JournalEntry> entries = readJournal(beside, since, -1);
        for (JournalEntry& e : entries) {
            e.roof = number;
        }
        parts.push_back(std::move(entries));
    }
    // Reported only now because the wording depends on the whole search: with something readable
    // it is a warning and the run goes on, otherwise an error and the run fails.
    for (const std::string& file : forbidden) {
        err << "talvora-host: " << (found ? "warning: " : "error: ")
            << "not allowed to read the journal " << file
            << " (read it as its owner, e.g. with sudo, or as a member of its group).\n";
    }
    if (!found && !forbidden.empty()) {
        return kExitFailed;
    }
    if (!found) {
        err << "talvora-host: there is no journal at " << q.path
            << (q.pathGiven ? "" : " nor beside a roof's lock")
            << ": talvora-alpaca keeps one (Journal= in [talvora-alpaca] of its settings file, by "
               "default journal.jsonl beside it), and every program that moves a roof writes "
               "the roof's beside its lock; give a path with --journal FILE, or the server's "
               "settings with --settings.\n";
        return kExitFailed;
    }
    for (const JournalEntry& e : mergeJournals(std::move(parts), 1000000)) {
        if (q.json) {
            out << journalJson(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                << "\n";
            continue;
        }
        // What came from outside is shown, never obeyed by the terminal.
        const std::string text = showable(e.text);
        const std::string who = showable(e.who);
        // Carries a trailing comma and space that the output cuts off again, so talvora-host is
        // shown as (talvora-host). An entry of talvora-alpaca itself names no program.
        const std::string program =
            e.program.empty() || e.program == "talvora-alpaca" ? "" : showable(e.program) + ", ";
        // who is left out when the text already begins with it, so that the name is not said
        // twice.
        out << localTimeText(e.time, "%Y-%m-%d %H:%M:%S") << "  Dome " << e.roof << "  "
            << (e.error ? "error: " : "")
            << (program.empty() ? "" : "(" + program.substr(0, program.size() - 2) + ") ")
            << (who.empty() || text.rfind(who, 0) == 0 ? "" : who + ": ") << text << "\n";
    }
    return kExitOk;
}

}  // namespace talvora::host
