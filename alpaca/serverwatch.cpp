// The server's logger thread: the log of what each roof's worker says, each roof's safety said
// and its status file kept, a whole travel's time learned.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <cmath>

#include "inisettings.h"
#include "server.h"
#include "statusfile.h"

namespace talvora::alpaca {

namespace {

// A status file is written at least this often, and its roof's link asked for again this long
// after a failed one.
constexpr auto kStatusRewrite = std::chrono::seconds(60);
constexpr auto kStatusRelink = std::chrono::seconds(10);

}  // namespace

void AlpacaServer::logMessages() {
    // What each roof's worker says goes to the log, as the other front-ends keep it; read as it
    // comes, so that nothing piles up in a server that runs for months. Nothing here wakes
    // while the roofs are quiet.
    auto lastTick = std::chrono::steady_clock::now();
    while (logging_) {
        const std::vector<RoofPtr> watched = roofs();
        std::vector<pollfd> fds{{loggerWakeRead_.get(), POLLIN, 0}};
        std::vector<bool> keeps;
        bool statusFiles = false;
        for (std::size_t n = 0; n < watched.size(); ++n) {
            fds.push_back({watched[n]->worker.changedFd(), POLLIN, 0});
            keeps.push_back(keepsStatusFile(static_cast<int>(n)));
            statusFiles = statusFiles || keeps.back();
        }
        // A status file tells a reading gone stale too, which changes nothing the worker says:
        // its roof is looked at every second.
        if (::poll(fds.data(), fds.size(), statusFiles ? 1000 : -1) < 0) {
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        bool tick = fds[0].revents != 0 || now - lastTick >= std::chrono::seconds(1);
        if (tick) {
            lastTick = now;
        }
        if (fds[0].revents != 0) {
            char drained[64];
            while (::read(loggerWakeRead_.get(), drained, sizeof drained) > 0) {
            }
            // What a view found to say (the plug-in as its lock shows it).
            for (std::size_t n = 0; n < watched.size(); ++n) {
                std::vector<std::string> notes;
                {
                    std::lock_guard<std::mutex> lock(watched[n]->mutex);
                    notes.swap(watched[n]->notes);
                }
                for (const std::string& note : notes) {
                    report(static_cast<int>(n), watched.size() > 1, false, "", note, nullptr);
                }
            }
        }
        for (std::size_t n = 0; n < watched.size(); ++n) {
            // Only a roof with news, or one whose status file is due a look: the cost of a
            // wake-up does not grow with the roofs that have nothing to say.
            if (fds[n + 1].revents == 0 && !(tick && keeps[n])) {
                continue;
            }
            Roof& roof = *watched[n];
            roof.worker.takeChanged();
            // With several roofs each line says whose it is.
            for (const service::Message& m : roof.worker.takeMessages()) {
                if (m.level != service::Message::Level::Debug) {
                    report(static_cast<int>(n), watched.size() > 1,
                           m.level == service::Message::Level::Error, m.who, m.text, nullptr, true);
                }
            }
            watch(static_cast<int>(n), watched[n], watched.size() > 1);
        }
        std::fflush(stderr);
    }
}

bool AlpacaServer::keepsStatusFile(int number) {
    const RoofPtr r = roof(number);
    if (r == nullptr) {
        return false;
    }
    Looking lock(*r);
    return watchedAlways(r->config);
}

void AlpacaServer::watch(int number, const RoofPtr& watched, bool several) {
    Roof& roof = *watched;
    const View v = view(number, watched);
    const Safety now = safety(v);
    bool travelled = false;
    {
        Changing lock(roof);
        travelled = v.roof.wholeTravels != roof.watch.travelsSeen;
        roof.watch.travelsSeen = v.roof.wholeTravels;
    }
    if (travelled && v.roof.wholeTravelSeconds > 0) {
        learnTravel(number, roof, v.roof.wholeTravelSeconds);
    }
    std::string path;
    bool linkNeeded = false;
    bool say = false;
    bool write = false;
    // Decided and written under it: a file let go meanwhile is not written again after its
    // CLOSED (its path is no longer the roof's by the time this looks).
    std::lock_guard<std::mutex> writing(roof.fileMutex);
    const auto at = std::chrono::steady_clock::now();
    {
        Changing lock(roof);
        path = roof.config.statusPath;
        Roof::Watch& w = roof.watch;
        const bool watched = !path.empty() || roof.wanted[static_cast<int>(Device::SafetyMonitor)];
        const bool changed = w.safe != static_cast<int>(now.safe) || w.reason != now.reason;
        say = watched && changed;
        write = !path.empty() && (changed || at - w.writtenAt >= kStatusRewrite);
        w.safe = static_cast<int>(now.safe);
        w.reason = now.reason;
        if (write) {
            w.writtenAt = at;
        }
        // A status file is kept whether or not a client connects: the roof is linked for it,
        // and linked again a while after a link failed.
        if (watchedAlways(roof.config) && !v.roof.linked && !v.linkPending &&
            at - w.linkAskedAt >= kStatusRelink && !v.settings.address.empty()) {
            w.linkAskedAt = at;
            linkNeeded = true;
        }
    }
    // A roof about to be linked, being linked or not yet read is not unknown on the broker yet.
    if (!linkNeeded && !v.linkPending && (!v.roof.linked || v.roof.limitsRead)) {
        publishRoof(number, roof, v, now);
    }
    const std::string whose = several ? "Dome " + std::to_string(number) + ": " : std::string();
    if (say) {
        std::fprintf(stderr, "talvora-alpaca: %s%s.\n", whose.c_str(), safetySentence(now).c_str());
    }
    if (write) {
        std::string problem;
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        const bool ok = writeStatusFile(path, now.safe, std::time(nullptr), problem);
        Changing lock(roof);
        // Each failure is said once, not at every try; a success ends it.
        if (!ok && problem != roof.watch.problem) {
            std::fprintf(stderr, "talvora-alpaca: %serror: the status file: %s\n", whose.c_str(),
                         problem.c_str());
        } else if (ok && !roof.watch.problem.empty()) {
            std::fprintf(stderr, "talvora-alpaca: %sthe status file %s is written again.\n",
                         whose.c_str(), path.c_str());
        }
        roof.watch.problem = ok ? "" : problem;
    }
    if (linkNeeded) {
        Changing lock(roof);
        roof.lastLink = roof.worker.request(service::Request::Link);
    }
}

void AlpacaServer::learnTravel(int number, Roof& roof, double seconds) {
    const double rounded = std::round(seconds * 10) / 10;
    {
        std::lock_guard<std::mutex> storing(settingsMutex_);
        IniSettings ini(options_.settingsPath);
        if (!ini.store(roofSection(number, "TravelSeconds"), "TravelSeconds",
                       formatDouble(rounded))) {
            std::fprintf(stderr, "talvora-alpaca: cannot keep the roof's travel time: %s\n",
                         ini.lastError().c_str());
        }
    }
    Changing lock(roof);
    roof.config.expectedTravel = rounded;
}

}  // namespace talvora::alpaca
