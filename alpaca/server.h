#pragma once

// talvora-alpaca: every roof of a site as an ASCOM Alpaca Dome over HTTP (Dome 0, 1, ...), each
// on its own worker thread. The HTTP library's threads read a roof's latest snapshot and hand
// requests to its worker, through the pure mapping of alpacaapi.h; they never talk to a
// controller. A request that moves a roof, links or unlinks waits, bounded, for the worker's
// decision on it, and its answer is that decision.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alpacaapi.h"
#include "descriptor.h"
#include "discovery.h"
#include "hostnames.h"
#include "httpglue.h"
#include "journal.h"
#include "mqttfront.h"
#include "roofworker.h"
#include "site.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace talvora::alpaca {

struct ServerOptions {
    std::string listenAddress = "0.0.0.0";
    int port = 11111;
    int discoveryPort = 32227;  // 0: no discovery
    std::string settingsPath;
    std::vector<std::string> allowedHosts;  // --allow-host
    // Where a status file named without a folder is kept; empty: "status" beside the settings.
    std::string statusFolder;
};

class AlpacaServer : public HttpService {
public:
    explicit AlpacaServer(ServerOptions options);
    ~AlpacaServer() override;
    AlpacaServer(const AlpacaServer&) = delete;
    AlpacaServer& operator=(const AlpacaServer&) = delete;

    // Reads the settings (making each roof's UniqueID on its first start), and starts serving.
    // False with `problem`, a sentence for the user, when it cannot.
    bool start(std::string& problem);
    void stop();

    // One request through the mapping and the worker of the roof it names; the HTTP glue calls
    // it once the request is complete.
    Answer serve(const Request& request) override;
    // A request on `socket` is awaited from now, or has come whole, body and all (or the
    // connection is gone): for the bound on a request's whole time.
    void headAwaited(int socket) override;
    void headArrived(int socket) override;
    void connectionOpened() override;
    void connectionClosed(int socket) override;

    // The refusal of a request whose Host, or whose Origin's host, is not one of the names the
    // server answers under; empty status 0 when it may be served.
    Answer refuseForeignName(const Request& request) override;

private:
    // One roof: its own worker (and so its own controller link, supervisor and movement lock),
    // and what the server keeps of it. A request for one roof touches no other's.
    struct Roof {
        service::RoofWorker worker{"talvora-alpaca"};
        // This roof among all the server ever had, and how often what follows has been
        // looked at or changed: an Alpaca GET reuses what it made of the roof while neither
        // this nor the worker's snapshot has moved on.
        const std::uint64_t id = nextId();
        std::atomic<std::uint64_t> version{0};
        mutable std::mutex mutex;  // guards what follows
        unsigned lastLink = 0;
        unsigned lastMove = 0;  // the last open or close asked of the worker
        // Held across each write of the status file, by the logger and by whatever lets a file
        // go (a roof removed, its StatusFile changed), so that a file let go says CLOSED last.
        std::mutex fileMutex;
        // Which devices a client has connected (by Device): the roof stays linked while one
        // has, or while it has a status file to keep.
        bool wanted[2] = {false, false};
        RoofConfig config;
        std::string holder;
        std::chrono::steady_clock::time_point holderCheckedAt{};
        // The host application's plug-in as the lock shows it, last said in the journal; and
        // what is to be said, by the logger thread.
        std::string pluginSaid;
        std::vector<std::string> notes;
        // The logger's own: what the status file and the log last said of its safety.
        struct Watch {
            int safe = -1;  // -1 not yet said
            std::string reason;
            std::chrono::steady_clock::time_point writtenAt{};
            std::chrono::steady_clock::time_point linkAskedAt{};
            std::string problem;  // the last failure to write, said once
            unsigned travelsSeen = 0;
            // The last movement seen, for the roof's MQTT attributes: who asked, and when
            // (ISO 8601, UTC); when it began.
            std::string lastCause;
            std::string lastTime;
            std::chrono::steady_clock::time_point lastSince{};
            // The guard's hold and setting-aside as wall-clock times, made once for each.
            std::chrono::steady_clock::time_point holdSeen{};
            std::string holdText;
            std::chrono::steady_clock::time_point asideSeen{};
            std::string asideText;
        } watch;
        guard::GuardView guardView;   // the guard's latest, under `mutex`
        nlohmann::json guardSources;  // and its sources', under `mutex`
        // When an Alpaca client last asked this roof anything (steady-clock ticks).
        std::atomic<std::int64_t> lastClientRequest{0};
        // The roof's guard while its settings turn it on. Its thread calls back into the roof:
        // last, so that it ends before anything it touches, and made and ended outside every
        // lock of the roof's.
        std::unique_ptr<guard::RoofGuard> guard;
    };
    using RoofPtr = std::shared_ptr<Roof>;
    static std::uint64_t nextId();
    // The roof's lock, held for a change: the roof's version grows as it is let go, so that
    // what was made of the roof is made again.
    class Changing {
    public:
        explicit Changing(Roof& roof) : roof_(roof), lock_(roof.mutex) {}
        ~Changing() { roof_.version.fetch_add(1, std::memory_order_release); }
        Changing(const Changing&) = delete;
        Changing& operator=(const Changing&) = delete;

    private:
        Roof& roof_;
        std::lock_guard<std::mutex> lock_;
    };
    // The roof's lock, held for a look alone: nothing changes, and what was made stands.
    class Looking {
    public:
        explicit Looking(const Roof& roof) : lock_(roof.mutex) {}

    private:
        std::lock_guard<std::mutex> lock_;
    };
    // What an Alpaca GET of roof `number` sees: view(number, roof, false), made again only
    // when the roof, its worker's snapshot or the site has changed, or the look for another
    // program's movement is due; its clock-made parts are brought up to `now` with `clock`
    // (a kept answer, made of the roof's parts alone, needs none of them).
    const View& apiView(int number, const RoofPtr& roof, std::chrono::steady_clock::time_point now,
                        bool clock = true);
    // The parts of `v` that the clock makes (the reading's age, the travel's time), at `now`.
    static void clockParts(View& v, const Roof& roof, std::chrono::steady_clock::time_point now);

    // The roof with `number`, or null.
    RoofPtr roof(int number);
    std::vector<RoofPtr> roofs();
    // What the mapping sees of roof `number`; `page` when the answer may be HTML (a nonce).
    View view(int number, const RoofPtr& roof, bool page = true);
    // The parts of a view that are the site's and the server's, not a roof's.
    void siteParts(View& v, bool page);
    // Who holds the roof's lock now (`lock` let go meanwhile); true when the plug-in's
    // movement is news for the journal.
    bool lookAtHolder(Roof& roof, std::unique_lock<std::mutex>& lock,
                      std::chrono::steady_clock::time_point now);
    // The parts of a view that are the roof's, under its lock; true when the view changed it
    // (a device no link connects any more).
    bool roofParts(View& v, Roof& roof, std::chrono::steady_clock::time_point now);
    // What the server does with the route that request's answer gave.
    Answer routed(const Request& request, Route route, int number, const RoofPtr& target,
                  std::uint32_t transaction);
    Answer act(const Request& request, const Route& outcome, Roof& roof, std::uint32_t transaction);
    // The worker's decision on a movement or a stop of `roof`, asked by `who`.
    service::Decision decide(Roof& roof, service::Request asked, const std::string& who);
    // The site's MQTT broker (servermqtt.cpp): the link made as the settings say; a command
    // from it decided; a roof's topics as `v` shows it.
    void takeMqtt(const SiteConfig& site);
    std::pair<bool, std::string> mqttAct(int number, mqtt::Command command, const std::string& who);
    void publishRoof(int number, Roof& roof, const View& v, const Safety& safety);
    // The link's state in words, beside each roof's lock (empty: the files removed).
    void sayMqtt(const std::string& line);
    // A device connected or disconnected: the roof's link follows whoever wants it.
    Answer connection(const Request& request, const Route& outcome, Roof& roof,
                      std::uint32_t transaction);
    // The roof's safety said in the log when it changes, and its status file kept.
    void watch(int number, const std::shared_ptr<Roof>& roof, bool several);
    bool keepsStatusFile(int number);
    // A whole travel's time, kept where the tools keep theirs, so that every front-end shows
    // the same estimate.
    void learnTravel(int number, Roof& roof, double seconds);
    void logMessages();
    // The guards of `roofs` (by number) ended, and made again where their settings turn them
    // on; the caller holds settingsMutex_ (or the server is not serving yet).
    void restartGuards(const std::vector<std::pair<int, RoofPtr>>& roofs);
    // `g` without a SafetyMonitor of this server's own, which would answer what we say.
    guard::GuardConfig withoutOwnMonitor(int number, guard::GuardConfig g);
    void startGuard(int number, Roof& roof, const guard::GuardConfig& g);
    void endGuards();
    // What a guard says, in the log and the journal.
    void guardNote(int number, bool error, const std::string& text, const nlohmann::json& values);
    // A line of roof `number`'s in the log (named after the roof among `several`) and in the
    // journal, with who asked for what it is about and the values behind it.
    // Unless `worker`'s (its worker wrote it there already), also in the roof's journal beside
    // its lock, which every program shares.
    void report(int number, bool several, bool error, const std::string& who,
                const std::string& text, const nlohmann::json& values, bool worker = false);
    // One entry of the journal; a failure to write it is said once.
    void journal(const JournalEntry& entry);
    // Who asked, for what the worker says of it: "Alpaca client 192.168.1.20", "the page
    // (192.168.1.20)".
    static std::string asker(const Request& request, const Route& outcome);
    static void noteClientRequest(Roof& roof, std::chrono::steady_clock::time_point now);
    // GET /journal.json?roof=N: what roof N did since the start of last night, oldest first.
    Answer journalAnswer(const Request& request);
    // With Users= set: the refusal (401) of a request that needs a login and has none that
    // holds; status 0 when it may be served. A wrong one is said and answered late.
    Answer refuseWithoutLogin(const Request& request);
    // Sets the roof's guard aside, or ends that, as `o` asks.
    Answer asideAnswer(const Request& request, const Route& o, int number, Roof& roof,
                       std::uint32_t transaction);
    void reapSlowHeads();
    // Reads the settings file and brings the roofs in line with it: a roof added gets its
    // worker, one removed loses it, one changed is configured; the rest are left alone.
    bool loadSettings(std::string& problem);
    // What loadSettings found changed, to be done outside the server's lock.
    struct SiteChange;
    // Under mutex_: the roofs made as many as `site` has, each taking its settings.
    void takeRoofs(SiteConfig& site, SiteChange& change);
    void takeRoof(int number, const RoofPtr& roof, RoofConfig& config, SiteChange& change);
    // The journal made again when its path or its size changed.
    void takeJournal(const SiteConfig& site);
    // The setup form's change (Store, Remove) of roof `number`, checked again against the
    // roofs as they are now, and the page that says what became of it.
    Answer storeFromForm(const Request& request, const Route& route, int number,
                         const RoofPtr& target, std::uint32_t transaction);
    // The server's own settings from /setup, stored and taken at once.
    Answer storeServerSettings(const Parameters& values);
    void wakeLogger();

    ServerOptions options_;
    Discovery discovery_;
    // Made before the link is started and ended after every thread that publishes.
    std::unique_ptr<MqttFront> mqtt_;
    HttpListener http_;
    // Every request adds to it: on a cache line of its own, so that what the requests only
    // read beside it is not taken from every core at each one.
    alignas(64) std::atomic<std::uint32_t> transactions_{0};
    alignas(64) std::atomic<bool> logging_{false};
    Descriptor loggerWakeRead_{-1};
    Descriptor loggerWakeWrite_{-1};
    std::thread logger_;
    std::thread reaper_;
    // Since when each socket's request has been awaited (steady-clock ticks; 0: none), by
    // socket: a request touches only its own slot, with no lock and no wake-up. The reaper
    // looks at them twice a second while a connection is open, and sleeps while none is.
    struct Heads {
        static constexpr int kSockets = 4096;
        std::unique_ptr<std::atomic<std::int64_t>[]> since {
            new std::atomic<std::int64_t>[ kSockets ]()
        };
        std::atomic<int> highest{-1};  // the highest socket that ever had a slot
        std::atomic<int> open{0};      // connections open now
        std::mutex mutex;              // for the reaper's sleep alone
        std::condition_variable changed;
    } heads_;

    std::mutex settingsMutex_;    // one change of the settings file at a time
    mutable std::mutex mutex_;    // guards what follows
    std::vector<RoofPtr> roofs_;  // by device number
    // What the mapping sees of every roof, made anew when the settings are read.
    std::shared_ptr<const std::vector<RoofEntry>> site_;
    std::atomic<std::uint64_t> siteVersion_{0};  // grows with each reading of the settings
    const std::uint64_t id_ = nextId();          // this server's, among those of the process
    std::string location_;
    std::string token_;
    std::mutex journalMutex_;  // guards what follows
    std::unique_ptr<Journal> journal_;
    std::string journalProblem_;  // the last failure to write it, said once
    std::size_t journalMax_ = 0;
    HostNames names_;
    std::shared_ptr<const Logins> logins_;  // Users=; null: none asked for
    bool loginForReading_ = false;
    Parameters mqttShown_;               // the MQTT settings as the file holds them
    std::atomic<bool> loginsOn_{false};  // logins_ is set: read without the lock
};

}  // namespace talvora::alpaca
