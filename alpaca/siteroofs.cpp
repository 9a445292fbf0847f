// The site's roofs as the settings file has them: read at the start and after each change of
// the setup pages, and brought in line with it. A roof added gets its worker, one removed loses
// it, one changed is configured, the rest are left alone; status files no roof keeps any more
// say CLOSED last, and the journal follows its settings.

#include <ctime>

#include "server.h"
#include "statusfile.h"

namespace talvora::alpaca {

struct AlpacaServer::SiteChange {
    std::vector<RoofPtr> removed;  // their guards end outside the lock
    std::vector<std::pair<int, RoofPtr>> guardsChanged;
    // Status files no roof keeps any more, with the roof that kept them.
    std::vector<std::pair<RoofPtr, std::string>> forsaken;
};

bool AlpacaServer::loadSettings(std::string& problem) {
    SiteConfig site;
    const std::string statusFolder = statusFolderFor(options_.settingsPath, options_.statusFolder);
    if (!readSite(options_.settingsPath, statusFolder, site, problem) ||
        !readLogins(options_.settingsPath, site, problem)) {
        return false;
    }
    HostNames names;
    names.own = machineNames();
    names.allowed = options_.allowedHosts;
    names.allowed.insert(names.allowed.end(), site.allowedHosts.begin(), site.allowedHosts.end());

    SiteChange change;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        takeRoofs(site, change);
        names_ = std::move(names);
        logins_ = site.logins;
        loginForReading_ = site.loginForReading;
        loginsOn_ = logins_ != nullptr;
        mqttShown_ = site.mqtt.shown;
        location_ = site.location;
        auto entries = std::make_shared<std::vector<RoofEntry>>();
        for (const RoofPtr& r : roofs_) {
            entries->push_back(
                {r->config.uniqueId, r->config.settings.address, r->config.monitorUniqueId});
        }
        site_ = std::move(entries);
        siteVersion_.fetch_add(1, std::memory_order_release);
    }
    takeJournal(site);
    for (const RoofPtr& gone : change.removed) {
        gone->guard.reset();
    }
    restartGuards(change.guardsChanged);
    takeMqtt(site);
    // What a status file said is no longer watched: it says so.
    for (const auto& [owner, path] : change.forsaken) {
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

void AlpacaServer::takeRoofs(SiteConfig& site, SiteChange& change) {
    while (roofs_.size() > site.roofs.size()) {
        change.removed.push_back(std::move(roofs_.back()));
        roofs_.pop_back();
        Changing roofLock(*change.removed.back());
        change.forsaken.emplace_back(change.removed.back(),
                                     change.removed.back()->config.statusPath);
        change.removed.back()->config.statusPath.clear();  // the logger writes it no more
    }
    while (roofs_.size() < site.roofs.size()) {
        roofs_.push_back(std::make_shared<Roof>());
    }
    for (std::size_t n = 0; n < roofs_.size(); ++n) {
        takeRoof(static_cast<int>(n), roofs_[n], site.roofs[n], change);
    }
}

void AlpacaServer::takeRoof(int number, const RoofPtr& kept, RoofConfig& config,
                            SiteChange& change) {
    Roof& roof = *kept;
    Changing roofLock(roof);
    // A roof whose settings are as they were is not disturbed.
    const bool fresh = roof.config.uniqueId.empty();
    const bool changed = !sameRoofSettings(roof.config.roof, config.roof);
    if (fresh || !sameGuard(roof.config, config)) {
        change.guardsChanged.emplace_back(number, kept);
    }
    if (fresh || changed) {
        roof.worker.configure(config.roof);
    }
    if (roof.config.statusPath != config.statusPath) {
        change.forsaken.emplace_back(kept, roof.config.statusPath);
    }
    // A roof linked for nobody but its status file or its guard takes new settings at a new
    // link, made at once; one that keeps neither any more is let go.
    const bool client = roof.wanted[0] || roof.wanted[1];
    if (!fresh && !client && keptLinked(roof.config) && (changed || !keptLinked(config))) {
        roof.worker.request(service::Request::Unlink);
        roof.watch.linkAskedAt = {};
        if (config.guarded) {
            // The logger links a roof again for its status file; its guard looks only now and
            // then.
            roof.lastLink = roof.worker.request(service::Request::Link, guard::kGuardName);
        }
    }
    roof.config = std::move(config);
}

void AlpacaServer::takeJournal(const SiteConfig& site) {
    std::lock_guard<std::mutex> lock(journalMutex_);
    if (journal_ == nullptr || journal_->path() != site.journalPath ||
        journalMax_ != site.journalMax) {
        journal_ = std::make_unique<Journal>(site.journalPath, site.journalMax);
        journalMax_ = site.journalMax;
        journalProblem_.clear();
    }
}

}  // namespace talvora::alpaca
