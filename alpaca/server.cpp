#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <filesystem>

#include "devicenames.h"
#include "envelope.h"
#include "htmlpages.h"
#include "httpglue.h"
#include "keptanswer.h"
#include "movementlock.h"
#include "observatory.h"
#include "randomtext.h"
#include "setuppages.h"
#include "statusfile.h"

namespace talvora::alpaca {

namespace {

// The longest Host that a thread remembers as allowed; a longer one is looked at each time.
constexpr std::size_t kAllowedKept = 128;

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
    // Once nothing else publishes: "offline" is the last word on the broker.
    if (mqtt_ != nullptr) {
        mqtt_->close();
        sayMqtt("");
    }
}

std::uint64_t AlpacaServer::nextId() {
    static std::atomic<std::uint64_t> ids{0};
    return ++ids;
}

Answer AlpacaServer::refuseForeignName(const Request& request) {
    const std::string* host = nullptr;
    const std::string* origin = nullptr;
    int hosts = 0;
    for (const auto& [name, value] : request.headers) {
        if (std::string_view(name) == "host") {
            if (hosts++ == 0) {
                host = &value;
            }
        } else if (origin == nullptr && std::string_view(name) == "origin") {
            origin = &value;
        }
    }
    // The Host that this thread last found well formed and an address or localhost is taken
    // again as it is: a kept connection's next request. Plain bytes, which a thread starts
    // without a word of setting up.
    thread_local char lastAllowed[kAllowedKept];
    thread_local std::size_t lastAllowedSize = 0;
    const bool seen = host != nullptr && !host->empty() && host->size() == lastAllowedSize &&
                      std::memcmp(host->data(), lastAllowed, lastAllowedSize) == 0;
    if (hosts > 1 || (host != nullptr && !seen && !wellFormedHost(*host))) {
        return plain(400, hosts > 1
                              ? "The request has two Host headers: it is refused."
                              : "The request's Host header is not a name or an address with at "
                                "most a port: it is refused.");
    }
    // An address or localhost needs none of the names, whose lock every request would wait on.
    static const HostNames kNoNames;
    const bool acts = origin != nullptr && !request.isGet();
    if (host != nullptr && (seen || allowedHost(*host, kNoNames))) {
        if (!seen && host->size() <= kAllowedKept) {
            std::memcpy(lastAllowed, host->data(), host->size());
            lastAllowedSize = host->size();
        }
        if (!acts || allowedOrigin(*origin, *host, kNoNames)) {
            return {0, {}, {}};
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const HostNames& names = names_;
    if (host == nullptr || !allowedHost(*host, names)) {
        const std::string name = host != nullptr ? *host : "";
        return plain(421,
                     "This server answers under its addresses, localhost and this machine's own "
                     "names only, not under '" +
                         name.substr(0, 100) +
                         "'. To allow that name, start talvora-alpaca with --allow-host NAME, or "
                         "add AllowHost=NAME to [talvora-alpaca] in its settings file.");
    }
    // A page of a name not ours may send a request from the user's browser: it moves nothing.
    if (acts && !allowedOrigin(*origin, *host, names)) {
        return plain(403,
                     "A page of another site (" + origin->substr(0, 100) +
                         ") may not act here: nothing was done. Allow its name with --allow-host "
                         "if it is yours.");
    }
    return {0, {}, {}};
}

Answer AlpacaServer::serve(const Request& request) {
    if (loginsOn_) {
        if (Answer refused = refuseWithoutLogin(request); refused.status != 0) {
            return refused;
        }
    }
    const std::uint32_t transaction = ++transactions_;
    if (everyRoof(request)) {
        std::vector<View> views;
        const std::vector<RoofPtr> all = roofs();
        for (std::size_t n = 0; n < all.size(); ++n) {
            views.push_back(view(static_cast<int>(n), all[n]));
        }
        return {200, "application/json", roofsJson(views)};
    }
    if (std::string_view(request.path) == "/journal.json") {
        return journalAnswer(request);
    }
    const int addressed = addressedRoof(request);
    const int number = addressed < 0 ? 0 : addressed;
    const RoofPtr target = roof(number);
    // The Alpaca API answers JSON alone: no HTML, so no nonce to make.
    const bool api = startsWith(request.path, "/api/") || startsWith(request.path, "/management/");
    const auto now = std::chrono::steady_clock::now();
    // A client that asks this roof's own devices is not silent; one that asks for a device
    // this server does not have (a dashboard's poll of a telescope) says nothing of this roof.
    if (target != nullptr && addressed >= 0 &&
        (startsWith(request.path, "/api/v1/dome/") ||
         startsWith(request.path, "/api/v1/safetymonitor/"))) {
        noteClientRequest(*target, now);
    }
    // A GET of the Alpaca API reuses what this thread made of the roof while it is unchanged,
    // and a value polled again the answer made of it.
    if (api && request.isGet()) {
        if (Answer again;
            target != nullptr &&
            reuseAnswer(request, apiView(number, target, now, false).made, transaction, again)) {
            return again;
        }
        const View& v = apiView(number, target, now);
        Route o = answer(request, v, transaction, addressed);
        if (o.answer && o.asksNothing()) {
            keepAnswer(request, v.made, transaction, *o.answer);
        }
        return routed(request, std::move(o), number, target, transaction);
    }
    const View made = view(number, target, !api);
    return routed(request, answer(request, made, transaction, addressed), number, target,
                  transaction);
}

Answer AlpacaServer::routed(const Request& request, Route o, int number, const RoofPtr& target,
                            std::uint32_t transaction) {
    if (o.change != Route::Change::None) {
        return storeFromForm(request, o, number, target, transaction);
    }
    if (o.aside && target != nullptr) {
        return asideAnswer(request, o, number, *target, transaction);
    }
    if (!o.ask) {
        return std::move(*o.answer);
    }
    if (target == nullptr) {
        return plain(404, "No such roof: " + std::to_string(number) + ".");
    }
    if (*o.ask == service::Request::Link || *o.ask == service::Request::Unlink) {
        return connection(request, o, *target, transaction);
    }
    return act(request, o, *target, transaction);
}

}  // namespace talvora::alpaca
