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
    std::vector<std::pair<int, RoofPtr>> guardsChanged;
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
            if (fresh || !sameGuard(roof.config, config)) {
                guardsChanged.emplace_back(static_cast<int>(n), kept);
            }
            if (fresh || changed) {
                roof.worker.configure(config.roof);
            }
            if (roof.config.statusPath != config.statusPath) {
                forsaken.emplace_back(kept, roof.config.statusPath);
            }
            // A roof linked for nobody but its status file or its guard takes new settings at a
            // new link, made at once; one that keeps neither any more is let go.
            const bool client = roof.wanted[0] || roof.wanted[1];
            if (!fresh && !client && keptLinked(roof.config) && (changed || !keptLinked(config))) {
                roof.worker.request(service::Request::Unlink);
                roof.watch.linkAskedAt = {};
                if (config.guarded) {
                    // The logger links a roof again for its status file; its guard looks only
                    // now and then.
                    roof.lastLink = roof.worker.request(service::Request::Link, guard::kGuardName);
                }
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
    {
        std::lock_guard<std::mutex> lock(journalMutex_);
        if (journal_ == nullptr || journal_->path() != site.journalPath ||
            journalMax_ != site.journalMax) {
            journal_ = std::make_unique<Journal>(site.journalPath, site.journalMax);
            journalMax_ = site.journalMax;
            journalProblem_.clear();
        }
    }
    for (const RoofPtr& gone : removed) {
        gone->guard.reset();
    }
    restartGuards(guardsChanged);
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
    endGuards();
    // Nobody watches the roofs once the server is gone: no status file may say otherwise.
    if (logging_) {
        for (const RoofPtr& r : roofs()) {
            std::string path;
            {
                Looking lock(*r);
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

std::uint64_t AlpacaServer::nextId() {
    static std::atomic<std::uint64_t> ids{0};
    return ++ids;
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
    if (request.path == "/journal.json") {
        return journalAnswer(request);
    }
    const int addressed = addressedRoof(request);
    const int number = addressed < 0 ? 0 : addressed;
    const RoofPtr target = roof(number);
    // The Alpaca API answers JSON alone: no HTML, so no nonce to make.
    const bool api =
        request.path.rfind("/api/", 0) == 0 || request.path.rfind("/management/", 0) == 0;
    // A client that asks this roof's own devices is not silent; one that asks for a device
    // this server does not have (a dashboard's poll of a telescope) says nothing of this roof.
    if (target != nullptr && addressed >= 0 &&
        (request.path.rfind("/api/v1/dome/", 0) == 0 ||
         request.path.rfind("/api/v1/safetymonitor/", 0) == 0)) {
        noteClientRequest(*target);
    }
    // A GET of the Alpaca API reuses what this thread made of the roof while it is unchanged.
    View made;
    const View& seen = api && request.method == "GET" ? apiView(number, target)
                                                      : (made = view(number, target, !api));
    const Route o = answer(request, seen, transaction);
    if (o.change != Route::Change::None) {
        // One change of the file at a time, each checked against the roofs as they are then.
        std::lock_guard<std::mutex> storing(settingsMutex_);
        const View now = view(number, roof(number));
        const bool added = target == nullptr;
        if (now.inUse || now.busy || now.added != added ||
            (o.change == Route::Change::Remove &&
             number + 1 != static_cast<int>(now.site.size()))) {
            // What the form finds now, its refusal; or, when the roofs changed under it (another
            // form added one), that nothing was done.
            const Route again = answer(request, now, transaction);
            if (again.answer && again.asksNothing()) {
                return *again.answer;
            }
            return roofsChangedPage(now);
        }
        std::string problem = o.change == Route::Change::Store
                                  ? storeRoof(options_.settingsPath, number, o.store, added)
                                  : removeRoof(options_.settingsPath, number);
        std::string reloaded;
        if (!loadSettings(reloaded) && problem.empty()) {
            problem = reloaded;
        }
        // What the setup pages changed is said in the log, as everything the server does.
        const std::string what = o.change == Route::Change::Remove ? "removed"
                                 : added                             ? "added"
                                                                     : "set up anew";
        if (problem.empty()) {
            std::fprintf(stderr, "talvora-alpaca: roof %d (%s) %s on the setup pages.\n", number,
                         deviceName(number).c_str(), what.c_str());
        } else {
            std::fprintf(stderr, "talvora-alpaca: error: roof %d was not %s: %s\n", number,
                         what.c_str(), problem.c_str());
        }
        if (o.change == Route::Change::Remove) {
            return roofRemovedPage(view(0, roof(0)), number, problem);
        }
        View after = view(number, roof(number));
        after.added = added;
        return setupStoredPage(after, problem);
    }
    if (o.aside && target != nullptr) {
        return asideAnswer(request, o, number, *target, transaction);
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

Answer AlpacaServer::connection(const Request& request, const Route& o, Roof& roof,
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
            if (roof.wanted[1 - mine] || keptLinked(roof.config)) {
                // The other device, the status file or the guard keeps the link: this one
                // lets go of it, and nothing is sent.
                if (o.page) {
                    return pageNote(true,
                                    "Disconnected here; the roof stays linked for its safety "
                                    "monitor, its status file or its guard, and nothing was "
                                    "sent to it.");
                }
                return decidedAnswer(request, unlinked(), transaction);
            }
            number = roof.worker.request(service::Request::Unlink, asker(request, o));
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
                number = roof.lastLink =
                    roof.worker.request(service::Request::Link, asker(request, o));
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

Answer AlpacaServer::act(const Request& request, const Route& o, Roof& roof,
                         std::uint32_t transaction) {
    const service::Request asked = *o.ask;
    unsigned number = 0;
    {
        // A change of the settings is decided under this lock too: no movement starts between
        // its check and the change.
        std::lock_guard<std::mutex> storing(settingsMutex_);
        Changing lock(roof);
        number = roof.worker.request(asked, asker(request, o));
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
