// What the mapping sees of each roof: the views the server makes of its roofs, and the one
// each HTTP thread keeps of a roof for the Alpaca API's GETs.

#include <chrono>
#include <ctime>

#include "movementlock.h"
#include "randomtext.h"
#include "server.h"

namespace talvora::alpaca {

namespace {

// How often the status looks for another program that moves the roof.
constexpr auto kHolderCheck = std::chrono::milliseconds(500);

// `now` in UTC, ISO 8601, to the second. Worked out here: the C library's conversion takes a lock
// of the whole process, which every request would wait on; and once a second for each thread.
const std::string& isoNow(std::chrono::system_clock::time_point now) {
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    thread_local long long madeFor = -1;
    thread_local std::string made;
    if (seconds == madeFor) {
        return made;
    }
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(year),
                  static_cast<int>(month), static_cast<int>(day), static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    madeFor = seconds;
    made = text;
    return made;
}

}  // namespace

AlpacaServer::RoofPtr AlpacaServer::roof(int number) {
    // Every request asks for its roof: each thread keeps the list it last took while the
    // settings are unchanged, and takes no lock. It keeps the roofs weakly: a removed roof's
    // worker ends when the server lets it go, not when each thread next serves.
    struct Kept {
        std::uint64_t server = 0;
        std::uint64_t version = 0;
        std::vector<std::weak_ptr<Roof>> roofs;
    };
    thread_local Kept kept;
    if (kept.server != id_ || kept.version != siteVersion_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(mutex_);
        kept.server = id_;
        kept.version = siteVersion_.load(std::memory_order_acquire);
        kept.roofs.assign(roofs_.begin(), roofs_.end());
    }
    return number >= 0 && static_cast<std::size_t>(number) < kept.roofs.size()
               ? kept.roofs[number].lock()
               : nullptr;
}

std::vector<AlpacaServer::RoofPtr> AlpacaServer::roofs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return roofs_;
}

View AlpacaServer::view(int number, const RoofPtr& roof, bool page) {
    View v;
    v.number = number;
    siteParts(v, page);
    if (roof == nullptr) {
        // The form that adds a roof, or a number that names none.
        v.added = number == static_cast<int>(v.site.size());
        return v;
    }
    v.roof = roof->worker.snapshot();
    const auto now = std::chrono::steady_clock::now();
    clockParts(v, *roof, now);
    bool changed = false;      // what this view changed of the roof: its version grows
    bool noteWaiting = false;  // for the journal, which the logger thread writes
    std::unique_lock<std::mutex> lock(roof->mutex);
    if (!v.roof.moving && !roof->config.settings.address.empty() &&
        now - roof->holderCheckedAt > kHolderCheck) {
        noteWaiting = lookAtHolder(*roof, lock, now);
        changed = true;
    }
    changed = roofParts(v, *roof, now) || changed;
    if (changed) {
        roof->version.fetch_add(1, std::memory_order_release);
    }
    if (noteWaiting) {
        lock.unlock();
        wakeLogger();
    }
    return v;
}

void AlpacaServer::siteParts(View& v, bool page) {
    std::shared_ptr<const std::vector<RoofEntry>> site;
    {
        // Held for a pointer's copy: every request takes this lock.
        std::lock_guard<std::mutex> lock(mutex_);
        site = site_;
        v.location = location_;
        if (page) {
            v.setupToken = token_;
            v.mqttSettings = mqttShown_;
            v.loginAsked = loginsOn_;
        }
    }
    v.site = site != nullptr ? *site : std::vector<RoofEntry>{};
    if (page) {
        v.nonce = randomToken();  // only an HTML answer carries one
        if (mqtt_ != nullptr) {
            v.mqtt = mqtt_->status();
        }
    }
    v.wallNow = std::chrono::system_clock::now();
    v.now = isoNow(v.wallNow);
    v.alpacaPort = options_.port;
}

bool AlpacaServer::lookAtHolder(Roof& roof, std::unique_lock<std::mutex>& lock,
                                std::chrono::steady_clock::time_point now) {
    // Another program's movement shows on the page, and refuses the page's buttons.
    const std::string address = roof.config.settings.address;
    lock.unlock();
    const LockHolder holder = MovementLock::holderOf(address);
    lock.lock();
    roof.holder = holder.held ? holder.describe() : "";
    roof.holderCheckedAt = now;
    // The plug-in writes no journal of its own: its movements are said as its lock shows them
    // (the other programs' workers say their own).
    const std::string suffix = "'s Talvora plug-in";
    const bool plugin =
        holder.held && holder.name.size() >= suffix.size() &&
        holder.name.compare(holder.name.size() - suffix.size(), std::string::npos, suffix) == 0;
    const std::string shown = plugin ? roof.holder : "";
    if (shown == roof.pluginSaid) {
        return false;
    }
    roof.notes.push_back(shown.empty() ? roof.pluginSaid + " has let the roof go."
                                       : shown + " moves the roof.");
    roof.pluginSaid = shown;
    return true;
}

bool AlpacaServer::roofParts(View& v, Roof& roof, std::chrono::steady_clock::time_point now) {
    bool changed = false;
    v.holder = v.roof.moving ? "" : roof.holder;
    v.expectedTravelSeconds = roof.config.expectedTravel;
    v.linkPending = roof.lastLink > v.roof.handled;
    if (!v.roof.linked && !v.linkPending && (roof.wanted[0] || roof.wanted[1])) {
        // A link that failed, or ended, connects no device any more.
        roof.wanted[0] = roof.wanted[1] = false;
        changed = true;
    }
    for (int d = 0; d < 2; ++d) {
        v.connected[d] = roof.wanted[d] && v.roof.linked;
    }
    v.inUse = roof.wanted[0] || roof.wanted[1];
    v.busy = v.roof.moving || v.roof.waitingForMount || roof.lastMove > v.roof.handled;
    v.pollSeconds = std::chrono::duration<double>(roof.config.roof.poll).count();
    v.uniqueId = roof.config.uniqueId;
    v.monitorUniqueId = roof.config.monitorUniqueId;
    v.settings = roof.config.settings;
    v.statusPath = roof.config.statusPath;
    v.guarded = roof.config.guarded;
    if (v.guarded) {
        const guard::GuardView& g = roof.guardView;
        // Set aside, the guard vouches for nothing: not safe for imaging by it.
        v.guardAside = g.asideUntil.has_value();
        v.guardUnsafe = g.unsafe || !g.failure.empty() || v.guardAside;
        v.guardSays = guard::guardSentence(g, now);
        v.guardSources = roof.guardSources;
    }
    return changed;
}

const View& AlpacaServer::apiView(int number, const RoofPtr& roof,
                                  std::chrono::steady_clock::time_point now, bool clock) {
    struct Kept {
        std::uint64_t roof = 0;
        std::uint64_t version = 0;
        std::chrono::steady_clock::time_point madeAt{};
        View view;
    };
    // Each HTTP thread keeps its own: nothing here is shared, so nothing waits.
    thread_local Kept keptHere;
    thread_local std::uint64_t made = 0;
    Kept& kept = keptHere;
    if (roof == nullptr) {
        kept = {};
        kept.view = view(number, roof, false);
        return kept.view;
    }
    // Read before the view is made: a change after it makes the next request look again.
    const std::uint64_t version = roof->version.load(std::memory_order_acquire) +
                                  roof->worker.snapshotVersion() +
                                  siteVersion_.load(std::memory_order_acquire);
    if (kept.roof != roof->id || kept.version != version || kept.view.number != number ||
        now - kept.madeAt >= kHolderCheck) {
        kept.view = view(number, roof, false);
        kept.view.made = ++made;
        kept.roof = roof->id;
        kept.version = version;
        kept.madeAt = now;
        return kept.view;
    }
    if (!clock) {
        return kept.view;
    }
    clockParts(kept.view, *roof, now);
    kept.view.wallNow = std::chrono::system_clock::now();
    const std::string& iso = isoNow(kept.view.wallNow);
    if (kept.view.now != iso) {
        kept.view.now = iso;
    }
    return kept.view;
}

void AlpacaServer::clockParts(View& v, const Roof& roof,
                              std::chrono::steady_clock::time_point now) {
    const auto read = roof.worker.lastReading();
    v.readingAgeSeconds = read.time_since_epoch().count() == 0
                              ? -1
                              : std::chrono::duration<double>(now - read).count();
    // A travel's time counts from when it runs the way it goes.
    v.elapsedSeconds = std::chrono::duration<double>(
                           now - (v.roof.directionKnown ? v.roof.knownSince : v.roof.movingSince))
                           .count();
}

}  // namespace talvora::alpaca
