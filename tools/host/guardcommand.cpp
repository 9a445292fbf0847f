/*
 * Shows what the guard of each roof last wrote about itself, or sets one roof's guard aside and
 * ends that again. The roofs come from the settings, with a given address in place of roof 0's,
 * and are narrowed to one when a roof or an action is named. An action calls setGuardAside and
 * ends there; otherwise each roof's lock paths lead to the guard's view and any setting-aside,
 * printed as sentences or gathered into one JSON array.
 */
#include "guardcommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "descriptor.h"
#include "guardoverride.h"
#include "journalcommand.h"
#include "lockfolder.h"
#include "protocol.h"
#include "timetext.h"

namespace talvora::host {

namespace {

// A view older than this is one a guard that ended left behind.
constexpr double kOldViewSeconds = 120;

// The guard's view as it last wrote it; null when there is none.
nlohmann::json viewOf(const LockPaths& paths) {
    // O_NONBLOCK keeps the open from waiting when the path is a pipe without a writer, and
    // O_NOFOLLOW makes it fail on a symbolic link. A failed open, a failed read and an empty file
    // all come out as null.
    Descriptor fd(::open(paths.guardFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    char buffer[64 * 1024];
    const ssize_t n = fd.get() < 0 ? -1 : ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) {
        return nullptr;
    }
    // The false asks for a discarded value instead of an exception on bad JSON. That value is no
    // object, so it becomes null like other content that is not one, and the caller has one case
    // to test.
    nlohmann::json j =
        nlohmann::json::parse(std::string(buffer, static_cast<std::size_t>(n)), nullptr, false);
    return j.is_object() ? j : nlohmann::json(nullptr);
}

// A missing key or a value that is not a string gives an empty text, so a view of another shape
// prints gaps instead of throwing.
std::string text(const nlohmann::json& j, const char* key) {
    const auto found = j.find(key);
    return found != j.end() && found->is_string() ? showable(found->get<std::string>()) : "";
}

std::string who() {
    return "talvora-host (" + userName(::getuid()) + ")";
}

}  // namespace

int runGuardCommand(const GuardCommand& command, const IniSettings& settings, std::ostream& out,
                    std::ostream& err) {
    std::vector<RoofAt> roofs = roofsOf(settings);
    // The stored roof 0 is removed before the insertion, so the given address takes its place
    // instead of standing beside it. The other roofs stay.
    if (!command.address.empty()) {
        roofs.erase(std::remove_if(roofs.begin(), roofs.end(),
                                   [](const RoofAt& r) { return r.number == 0; }),
                    roofs.end());
        roofs.insert(roofs.begin(), {0, command.address});
    }
    // An action works on one roof, roof 0 unless --roof names another. After this block the list
    // is not empty for an action, which makes roofs[0] valid below.
    if (command.roof >= 0 || !command.action.empty()) {
        const int wanted = command.roof < 0 ? 0 : command.roof;
        std::vector<RoofAt> one;
        for (const RoofAt& r : roofs) {
            if (r.number == wanted) {
                one.push_back(r);
            }
        }
        if (one.empty()) {
            err << "talvora-host: roof " << wanted << " has no controller address in "
                << settings.path() << ".\n";
            return 1;
        }
        roofs = one;
    }
    if (command.action == "off" || command.action == "on") {
        // Stays 0 for on, and 0 minutes is how setGuardAside is told to end a setting-aside. That
        // is why off refuses a span of 0.
        double minutes = 0;
        if (command.action == "off" && (!readAsideSpan(command.span, minutes) || minutes <= 0 ||
                                        minutes > kMostAsideMinutes)) {
            err << "talvora-host: guard off --for takes a time of at most 12 h, like 2h or 90m; "
                   "never for ever.\n";
            return 2;
        }
        std::string problem;
        if (!setGuardAside(roofs[0].address, minutes, who(), problem)) {
            err << "talvora-host: the guard of Dome " << roofs[0].number
                << " was not changed: " << problem << "\n";
            return 1;
        }
        if (command.action == "off") {
            out << "the guard of Dome " << roofs[0].number << " is set aside for "
                << waitText(std::lround(minutes * 60))
                << ": it closes nothing and holds nothing until then; talvora-host guard on "
                   "ends it.\n";
        } else {
            out << "the guard of Dome " << roofs[0].number << " watches again.\n";
        }
        return 0;
    }
    nlohmann::json all = nlohmann::json::array();
    const auto now = std::chrono::system_clock::now();
    for (const RoofAt& r : roofs) {
        LockPaths paths;
        std::string problem;
        // A roof whose lock paths cannot be worked out is still listed, with no view and no
        // setting-aside, so one bad address does not hide the others.
        const bool known = lockPaths(r.address, paths, problem);
        const nlohmann::json view = known ? viewOf(paths) : nlohmann::json(nullptr);
        const GuardAside aside = known ? guardAsideOf(paths) : GuardAside{};
        if (command.json) {
            all.push_back(
                {{"roof", r.number},
                 {"address", r.address},
                 {"guard", view},
                 {"aside", aside.aside ? nlohmann::json{{"secondsLeft", aside.secondsLeft},
                                                        {"who", aside.who}}
                                       : nlohmann::json(nullptr)}});
            continue;
        }
        out << "Dome " << r.number << " (" << r.address << "): ";
        if (view.is_null()) {
            out << "no guard runs for it (talvora-alpaca guards a roof whose settings name a "
                   "weather source)";
            if (aside.aside) {
                out << "; set aside by " << aside.who << " for " << waitText(aside.secondsLeft)
                    << " more";
            }
            out << ".\n";
            continue;
        }
        out << text(view, "says") << ".\n";
        std::tm written{};
        const std::string time = text(view, "time");
        // The Z marks the time as UTC, hence timegm and not mktime. A view without a readable time
        // gets no remark on its age; one written 300 seconds ago does, as the limit is 120.
        if (strptime(time.c_str(), "%Y-%m-%dT%H:%M:%SZ", &written) != nullptr) {
            const double age =
                std::difftime(std::chrono::system_clock::to_time_t(now), timegm(&written));
            if (age > kOldViewSeconds) {
                out << "  (as talvora-alpaca's guard saw it " << waitText(std::lround(age))
                    << " ago: it may have stopped)\n";
            }
        }
        const auto sources = view.find("sources");
        for (const nlohmann::json& s :
             sources != view.end() && sources->is_array() ? *sources : nlohmann::json::array()) {
            out << "  " << text(s, "source") << " " << text(s, "at") << ": " << text(s, "verdict");
            const std::string why = text(s, "why");
            if (!why.empty()) {
                out << " (" << why << ")";
            }
            const auto values = s.find("values");
            if (values != s.end() && values->is_object()) {
                std::string shown;
                for (const auto& [key, value] : values->items()) {
                    // Tested before adding, so the text can pass 300 characters by one entry;
                    // later entries are dropped whole and none is cut.
                    if (shown.size() < 300) {
                        shown +=
                            (shown.empty() ? "" : ", ") + showable(key) + " " +
                            showable(value.is_string() ? value.get<std::string>() : value.dump());
                    }
                }
                if (!shown.empty()) {
                    out << "; " << shown;
                }
            }
            out << "\n";
        }
    }
    if (command.json) {
        // The replace handler substitutes bytes that are not UTF-8, as a typed address may hold;
        // the default handler would throw.
        out << all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return 0;
}

}  // namespace talvora::host
