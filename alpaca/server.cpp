#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <filesystem>

#include "devicenames.h"
#include "envelope.h"
#include "htmlpages.h"
#include "httpglue.h"
#include "movementlock.h"
#include "observatory.h"
#include "randomtext.h"
#include "setuppages.h"
#include "statusfile.h"

namespace talvora::alpaca {

namespace {

// How often the status looks for another program that moves the roof.
constexpr auto kHolderCheck = std::chrono::milliseconds(500);

service::Decision decided(service::Request request) {
    service::Decision d;
    d.request = request;
    d.outcome = service::Decision::Outcome::Done;
    return d;
}
service::Decision unlinked() {
    return decided(service::Request::Unlink);
}
service::Decision linked() {
    return decided(service::Request::Link);
}

// Now in UTC, ISO 8601. Worked out here: the C library's conversion takes a lock of the whole
// process, which every request would wait on; and once a second for each thread.
std::string isoNow() {
    const long long seconds = static_cast<long long>(std::time(nullptr));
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

AlpacaServer::AlpacaServer(ServerOptions options) : options_(std::move(options)) {
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        loggerWakeRead_ = Descriptor(wake[0]);
        loggerWakeWrite_ = Descriptor(wake[1]);
    }
}

AlpacaServer::~AlpacaServer() {
    stop();
}

bool AlpacaServer::loadSettings(std::string& problem) {
    SiteConfig site;
    const std::string statusFolder = statusFolderFor(options_.settingsPath, options_.statusFolder);
    if (!readSite(options_.settingsPath, statusFolder, site, problem)) {
        return false;
    }
    HostNames names;
    names.own = machineNames();
    names.allowed = options_.allowedHosts;
    names.allowed.insert(names.allowed.end(), site.allowedHosts.begin(), site.allowedHosts.end());

    std::vector<RoofPtr> removed;  // their workers end outside the lock
    // Status files no roof keeps any more, with the roof that kept them.
    std::vector<std::pair<RoofPtr, std::string>> forsaken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (roofs_.size() > site.roofs.size()) {
            removed.push_back(std::move(roofs_.back()));
            roofs_.pop_back();
            Changing roofLock(*removed.back());
            forsaken.emplace_back(removed.back(), removed.back()->config.statusPath);
            removed.back()->config.statusPath.clear();  // the logger writes it no more
        }
        while (roofs_.size() < site.roofs.size()) {
            roofs_.push_back(std::make_shared<Roof>());
        }
        for (std::size_t n = 0; n < roofs_.size(); ++n) {
            const RoofPtr& kept = roofs_[n];
            Roof& roof = *kept;
            RoofConfig& config = site.roofs[n];
            Changing roofLock(roof);
            // A roof whose settings are as they were is not disturbed.
            const bool fresh = roof.config.uniqueId.empty();
            const bool changed = !sameRoofSettings(roof.config.roof, config.roof);
            if (fresh || changed) {
                roof.worker.configure(config.roof);
            }
            if (roof.config.statusPath != config.statusPath) {
                forsaken.emplace_back(kept, roof.config.statusPath);
            }
            // A roof linked for nobody but its status file takes new settings at a new link,
            // made at once; one that keeps no status file any more is let go.
            const bool client = roof.wanted[0] || roof.wanted[1];
            if (!fresh && !client && !roof.config.statusPath.empty() &&
                (changed || config.statusPath.empty())) {
                roof.worker.request(service::Request::Unlink);
                roof.watch.linkAskedAt = {};
            }
            roof.config = std::move(config);
        }
        names_ = std::move(names);
        location_ = site.location;
        auto entries = std::make_shared<std::vector<RoofEntry>>();
        for (const RoofPtr& r : roofs_) {
            entries->push_back(
                {r->config.uniqueId, r->config.settings.address, r->config.monitorUniqueId});
        }
        site_ = std::move(entries);
        siteVersion_.fetch_add(1, std::memory_order_release);
    }
    // What a status file said is no longer watched: it says so.
    for (const auto& [owner, path] : forsaken) {
        std::string ignored;
        if (!path.empty()) {
            // After any write of the logger's that began before: CLOSED is the last word.
            std::lock_guard<std::mutex> writing(owner->fileMutex);
            writeStatusFile(path, false, std::time(nullptr), ignored);
        }
    }
    wakeLogger();
    return true;
}

bool AlpacaServer::start(std::string& problem) {
    if (!loadSettings(problem)) {
        return false;
    }
    token_ = randomToken();
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<unsigned short>(options_.port));
    if (::inet_pton(AF_INET, options_.listenAddress.c_str(), &where.sin_addr) != 1) {
        problem = "--listen takes a dotted IPv4 address and a port, like 0.0.0.0:11111.";
        return false;
    }
    if (!http_.start(*this, where)) {
        problem = "cannot listen on " + options_.listenAddress + ":" +
                  std::to_string(options_.port) + " (is another server there?).";
        return false;
    }
    logging_ = true;
    logger_ = std::thread([this] { logMessages(); });
    reaper_ = std::thread([this] { reapSlowHeads(); });
    if (options_.discoveryPort != 0 &&
        !discovery_.start(options_.discoveryPort, options_.port, options_.listenAddress, problem)) {
        stop();
        return false;
    }
    return true;
}

void AlpacaServer::wakeLogger() {
    const char byte = 1;
    (void)!::write(loggerWakeWrite_.get(), &byte, 1);
}

void AlpacaServer::stop() {
    // Nobody watches the roofs once the server is gone: no status file may say otherwise.
    if (logging_) {
        for (const RoofPtr& r : roofs()) {
            std::string path;
            {
                Changing lock(*r);
                path = r->config.statusPath;
            }
            std::string problem;
            if (!path.empty()) {
                writeStatusFile(path, false, std::time(nullptr), problem);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(heads_.mutex);
        logging_ = false;
        heads_.changed.notify_all();
    }
    wakeLogger();
    if (logger_.joinable()) {
        logger_.join();
    }
    if (reaper_.joinable()) {
        reaper_.join();
    }
    discovery_.stop();
    http_.stop();
}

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
    std::shared_ptr<const std::vector<RoofEntry>> site;
    {
        // Held for a pointer's copy: every request takes this lock.
        std::lock_guard<std::mutex> lock(mutex_);
        site = site_;
        v.location = location_;
        if (page) {
            v.setupToken = token_;
        }
    }
    v.site = site != nullptr ? *site : std::vector<RoofEntry>{};
    if (page) {
        v.nonce = randomToken();  // only an HTML answer carries one
    }
    v.now = isoNow();
    v.alpacaPort = options_.port;
    if (roof == nullptr) {
        // The form that adds a roof, or a number that names none.
        v.added = number == static_cast<int>(v.site.size());
        return v;
    }
    v.roof = roof->worker.snapshot();
    const auto now = std::chrono::steady_clock::now();
    clockParts(v, *roof, now);
    std::string address;
    bool changed = false;  // what this view changed of the roof: its version grows
    std::unique_lock<std::mutex> lock(roof->mutex);
    address = roof->config.settings.address;
    if (!v.roof.moving && !address.empty() && now - roof->holderCheckedAt > kHolderCheck) {
        // Another program's movement shows on the page, and refuses the page's buttons.
        lock.unlock();
        const LockHolder holder = MovementLock::holderOf(address);
        lock.lock();
        roof->holder = holder.held ? holder.describe() : "";
        roof->holderCheckedAt = now;
        changed = true;
    }
    v.holder = v.roof.moving ? "" : roof->holder;
    v.expectedTravelSeconds = roof->config.expectedTravel;
    v.linkPending = roof->lastLink > v.roof.handled;
    if (!v.roof.linked && !v.linkPending && (roof->wanted[0] || roof->wanted[1])) {
        // A link that failed, or ended, connects no device any more.
        roof->wanted[0] = roof->wanted[1] = false;
        changed = true;
    }
    for (int d = 0; d < 2; ++d) {
        v.connected[d] = roof->wanted[d] && v.roof.linked;
    }
    v.inUse = roof->wanted[0] || roof->wanted[1];
    v.busy = v.roof.moving || v.roof.waitingForMount || roof->lastMove > v.roof.handled;
    v.pollSeconds = std::chrono::duration<double>(roof->config.roof.poll).count();
    v.uniqueId = roof->config.uniqueId;
    v.monitorUniqueId = roof->config.monitorUniqueId;
    v.settings = roof->config.settings;
    v.statusPath = roof->config.statusPath;
    if (changed) {
        roof->version.fetch_add(1, std::memory_order_release);
    }
    return v;
}

std::uint64_t AlpacaServer::nextId() {
    static std::atomic<std::uint64_t> ids{0};
    return ++ids;
}

const View& AlpacaServer::apiView(int number, const RoofPtr& roof) {
    struct Kept {
        std::uint64_t roof = 0;
        std::uint64_t version = 0;
        std::chrono::steady_clock::time_point madeAt{};
        View view;
    };
    // Each HTTP thread keeps its own: nothing here is shared, so nothing waits.
    thread_local Kept kept;
    const auto now = std::chrono::steady_clock::now();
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
        kept.roof = roof->id;
        kept.version = version;
        kept.madeAt = now;
        return kept.view;
    }
    clockParts(kept.view, *roof, now);
    kept.view.now = isoNow();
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

Answer AlpacaServer::refuseForeignName(const Request& request) {
    const std::string* host = header(request, "host");
    const auto hosts = std::count_if(request.headers.begin(), request.headers.end(),
                                     [](const auto& h) { return h.first == "host"; });
    if (hosts > 1 || (host != nullptr && !wellFormedHost(*host))) {
        return {400, "text/plain; charset=utf-8",
                hosts > 1 ? "The request has two Host headers: it is refused."
                          : "The request's Host header is not a name or an address with at "
                            "most a port: it is refused."};
    }
    // An address or localhost needs none of the names, whose lock every request would wait on.
    static const HostNames kNoNames;
    const std::string* origin = header(request, "origin");
    const bool acts = origin != nullptr && request.method != "GET";
    if (host != nullptr && allowedHost(*host, kNoNames) &&
        (!acts || allowedOrigin(*origin, *host, kNoNames))) {
        return {0, "", ""};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const HostNames& names = names_;
    if (host == nullptr || !allowedHost(*host, names)) {
        const std::string name = host != nullptr ? *host : "";
        return {421, "text/plain; charset=utf-8",
                "This server answers under its addresses, localhost and this machine's own "
                "names only, not under '" +
                    name.substr(0, 100) +
                    "'. To allow that name, start talvora-alpaca with --allow-host NAME, or "
                    "add AllowHost=NAME to [talvora-alpaca] in its settings file."};
    }
    // A page of a name not ours may send a request from the user's browser: it moves nothing.
    if (acts && !allowedOrigin(*origin, *host, names)) {
        return {403, "text/plain; charset=utf-8",
                "A page of another site (" + origin->substr(0, 100) +
                    ") may not act here: nothing was done. Allow its name with --allow-host "
                    "if it is yours."};
    }
    return {0, "", ""};
}

Answer AlpacaServer::serve(const Request& request) {
    const std::uint32_t transaction = ++transactions_;
    if (everyRoof(request)) {
        std::vector<View> views;
        const std::vector<RoofPtr> all = roofs();
        for (std::size_t n = 0; n < all.size(); ++n) {
            views.push_back(view(static_cast<int>(n), all[n]));
        }
        return {200, "application/json", roofsJson(views)};
    }
    const int addressed = addressedRoof(request);
    const int number = addressed < 0 ? 0 : addressed;
    const RoofPtr target = roof(number);
    // The Alpaca API answers JSON alone: no HTML, so no nonce to make.
    const bool api =
        request.path.rfind("/api/", 0) == 0 || request.path.rfind("/management/", 0) == 0;
    // A GET of the Alpaca API reuses what this thread made of the roof while it is unchanged.
    View made;
    const View& seen = api && request.method == "GET" ? apiView(number, target)
                                                      : (made = view(number, target, !api));
    const Outcome o = answer(request, seen, transaction);
    if (o.change != Outcome::Change::None) {
        // One change of the file at a time, each checked against the roofs as they are then.
        std::lock_guard<std::mutex> storing(settingsMutex_);
        const View now = view(number, roof(number));
        const bool added = target == nullptr;
        if (now.inUse || now.busy || now.added != added ||
            (o.change == Outcome::Change::Remove &&
             number + 1 != static_cast<int>(now.site.size()))) {
            // What the form finds now, its refusal; or, when the roofs changed under it (another
            // form added one), that nothing was done.
            const Outcome again = answer(request, now, transaction);
            if (again.answer && again.asksNothing()) {
                return *again.answer;
            }
            return roofsChangedPage(now);
        }
        std::string problem = o.change == Outcome::Change::Store
                                  ? storeRoof(options_.settingsPath, number, o.store, added)
                                  : removeRoof(options_.settingsPath, number);
        std::string reloaded;
        if (!loadSettings(reloaded) && problem.empty()) {
            problem = reloaded;
        }
        // What the setup pages changed is said in the log, as everything the server does.
        const std::string what = o.change == Outcome::Change::Remove ? "removed"
                                 : added                             ? "added"
                                                                     : "set up anew";
        if (problem.empty()) {
            std::fprintf(stderr, "talvora-alpaca: roof %d (%s) %s on the setup pages.\n", number,
                         deviceName(number).c_str(), what.c_str());
        } else {
            std::fprintf(stderr, "talvora-alpaca: error: roof %d was not %s: %s\n", number,
                         what.c_str(), problem.c_str());
        }
        if (o.change == Outcome::Change::Remove) {
            return roofRemovedPage(view(0, roof(0)), number, problem);
        }
        View after = view(number, roof(number));
        after.added = added;
        return setupStoredPage(after, problem);
    }
    if (!o.ask) {
        return *o.answer;
    }
    if (target == nullptr) {
        return plain(404, "No such roof: " + std::to_string(number) + ".");
    }
    if (*o.ask == service::Request::Link || *o.ask == service::Request::Unlink) {
        return connection(request, o, *target, transaction);
    }
    return act(request, o, *target, transaction);
}

Answer AlpacaServer::connection(const Request& request, const Outcome& o, Roof& roof,
                                std::uint32_t transaction) {
    const int mine = static_cast<int>(o.device);
    unsigned number = 0;
    auto late = service::RoofWorker::Withdraw;
    {
        // The wish and the request that serves it are one step: a view taken between them
        // would find nobody connected.
        Changing lock(roof);
        const service::RoofSnapshot now = roof.worker.snapshot();
        if (*o.ask == service::Request::Unlink) {
            roof.wanted[mine] = false;
            if (roof.wanted[1 - mine] || !roof.config.statusPath.empty()) {
                // The other device, or the status file, keeps the link: this one lets go of
                // it, and nothing is sent.
                if (o.page) {
                    return pageNote(true,
                                    "Disconnected here; the roof stays linked for its safety "
                                    "monitor or its status file, and nothing was sent to it.");
                }
                return decidedAnswer(request, unlinked(), transaction);
            }
            number = roof.worker.request(service::Request::Unlink);
        } else {
            roof.wanted[mine] = true;
            if (now.linked) {
                return o.answer ? *o.answer : decidedAnswer(request, linked(), transaction);
            }
            if (roof.lastLink > now.handled) {
                // A link on its way for the other device: this one waits for it too.
                number = roof.lastLink;
                late = service::RoofWorker::Keep;
            } else {
                number = roof.lastLink = roof.worker.request(service::Request::Link);
            }
        }
    }
    if (o.answer) {
        return *o.answer;  // Connect: Connecting tells when it is done
    }
    const service::Decision d =
        roof.worker.awaitDecision(number, std::chrono::seconds(kDecisionWaitSeconds), late);
    if (d.reason == service::Decision::Reason::Withdrawn) {
        // A link withdrawn is on its way no more: the next Connect asks for one of its own
        // rather than wait for this one's decision, which never comes.
        Changing lock(roof);
        if (roof.lastLink == number) {
            roof.lastLink = 0;
        }
    }
    return o.page ? pageAnswer(d) : decidedAnswer(request, d, transaction);
}

Answer AlpacaServer::act(const Request& request, const Outcome& o, Roof& roof,
                         std::uint32_t transaction) {
    const service::Request asked = *o.ask;
    unsigned number = 0;
    {
        // A change of the settings is decided under this lock too: no movement starts between
        // its check and the change.
        std::lock_guard<std::mutex> storing(settingsMutex_);
        Changing lock(roof);
        number = roof.worker.request(asked);
        if (asked != service::Request::Abort) {
            roof.lastMove = number;
        }
    }
    // No decision here: the worker makes it on a fresh reading, in order, and the answer is
    // what it decided.
    const service::Decision d =
        roof.worker.awaitDecision(number, std::chrono::seconds(kDecisionWaitSeconds));
    if (d.reason == service::Decision::Reason::Withdrawn) {
        Changing lock(roof);
        if (roof.lastMove == number) {
            roof.lastMove = 0;  // withdrawn: no movement is on its way for it
        }
    }
    if (d.request == service::Request::Abort && d.decided() && !d.detail.empty()) {
        Changing lock(roof);
        roof.holderCheckedAt = {};  // another program was asked to stop: look again
    }
    return o.page ? pageAnswer(d) : decidedAnswer(request, d, transaction);
}

}  // namespace talvora::alpaca
