#include "server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "inisettings.h"
#include "inputcheck.h"
#include "movementlock.h"
#include "observatory.h"
#include "protocol.h"

namespace talvora::alpaca {

namespace {

constexpr const char* kSection = "talvora-alpaca";
// What one client may cost: its request line and headers together, its body, how long it may
// stay idle, and how many connections at once.
constexpr std::size_t kRequestMemory = 32 * 1024;
constexpr std::size_t kBodyLimit = 16 * 1024;
constexpr unsigned kIdleSeconds = 15;
// A few connections from one address, many in all: two addresses that hold theirs with slow
// requests leave room for a third. A request's head must be whole within kHeadTime, however
// slowly its bytes trickle in (the idle limit counts from the last byte).
constexpr unsigned kConnections = 256;
constexpr unsigned kConnectionsPerAddress = 16;
constexpr auto kHeadTime = std::chrono::seconds(10);
// How often the status looks for another program that moves the roof.
constexpr auto kHolderCheck = std::chrono::milliseconds(500);

bool randomBytes(unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// What the HTTP library keeps for one request while its body arrives.
struct Pending {
    Request request;
    MHD_PostProcessor* form = nullptr;
    std::size_t bodyBytes = 0;
    bool tooLarge = false;
    std::string body;  // the urlencoded body as it came, for the fields the form leaves out
    ~Pending() {
        if (form != nullptr) {
            MHD_destroy_post_processor(form);
        }
    }
};

int socketOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : -1;
}

MHD_Result collect(void* into, MHD_ValueKind, const char* key, const char* value) {
    static_cast<Parameters*>(into)->emplace_back(key != nullptr ? key : "",
                                                 value != nullptr ? value : "");
    return MHD_YES;
}

MHD_Result formField(void* into, MHD_ValueKind, const char* key, const char*, const char*,
                     const char*, const char* data, uint64_t offset, size_t size) {
    auto& form = static_cast<Pending*>(into)->request.form;
    const std::string k = key != nullptr ? key : "";
    const std::string piece(data != nullptr ? data : "", size);
    // A long value comes in pieces.
    if (offset > 0 && !form.empty() && form.back().first == k) {
        form.back().second += piece;
    } else {
        form.emplace_back(k, piece);
    }
    return MHD_YES;
}

// The form processor gives no field whose value is empty ("Parameters="), which is how a client
// calls an action without arguments: such fields are added from the body as it came.
void keepEmptyFields(const std::string& body, Parameters& form) {
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t end = body.find('&', at);
        if (end == std::string::npos) {
            end = body.size();
        }
        const std::string field = body.substr(at, end - at);
        if (!field.empty() && (field.back() == '=' || field.find('=') == std::string::npos)) {
            std::string key = field.back() == '=' ? field.substr(0, field.size() - 1) : field;
            key.push_back('\0');
            key.resize(MHD_http_unescape(&key[0]));
            const bool known = std::any_of(form.begin(), form.end(),
                                           [&](const auto& kv) { return kv.first == key; });
            if (!known) {
                form.emplace_back(key, "");
            }
        }
        at = end + 1;
    }
}

MHD_Result send(MHD_Connection* connection, const Answer& answer) {
    MHD_Response* response = MHD_create_response_from_buffer(
        answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (answer.contentType.rfind("text/html", 0) == 0) {
        // No other page may frame ours (a click in a frame would press its buttons), and the
        // page runs only its own script and style, which carry the answer's nonce.
        MHD_add_response_header(response, "X-Frame-Options", "DENY");
        const std::string policy =
            "default-src 'none'; script-src 'nonce-" + answer.nonce + "'; style-src 'nonce-" +
            answer.nonce +
            "'; connect-src 'self'; img-src 'self'; form-action 'self'; base-uri 'none'; "
            "frame-ancestors 'none'";
        MHD_add_response_header(response, "Content-Security-Policy", policy.c_str());
    }
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result handle(void* self, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char* upload, size_t* uploadSize, void** state) {
    auto* server = static_cast<AlpacaServer*>(self);
    auto* pending = static_cast<Pending*>(*state);
    if (pending == nullptr) {
        server->headArrived(socketOf(connection));
        pending = new Pending;
        *state = pending;
        pending->request.method = method;
        pending->request.path = url;
        MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect,
                                  &pending->request.query);
        MHD_get_connection_values(connection, MHD_HEADER_KIND, collect, &pending->request.headers);
        for (auto& [name, value] : pending->request.headers) {
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
        if (std::strcmp(method, "GET") != 0) {
            // Only a urlencoded body is read; any other gives no form, so its parameters are
            // missing.
            pending->form = MHD_create_post_processor(connection, 4096, formField, pending);
        }
        // A body declared larger than we read is refused before a byte of it is read.
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length != nullptr && std::strtoull(length, nullptr, 10) > kBodyLimit) {
            pending->tooLarge = true;
            return send(connection,
                        {413, "text/plain; charset=utf-8", "The request is too large."});
        }
        return MHD_YES;
    }
    if (*uploadSize > 0) {
        pending->bodyBytes += *uploadSize;
        if (pending->bodyBytes > kBodyLimit) {
            pending->tooLarge = true;
        } else if (pending->form != nullptr) {
            MHD_post_process(pending->form, upload, *uploadSize);
            pending->body.append(upload, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    if (pending->tooLarge) {
        return send(connection, {413, "text/plain; charset=utf-8", "The request is too large."});
    }
    keepEmptyFields(pending->body, pending->request.form);
    if (const Answer refused = server->refuseForeignName(pending->request); refused.status != 0) {
        return send(connection, refused);
    }
    return send(connection, server->serve(pending->request));
}

void completed(void* self, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Pending*>(*state);
    *state = nullptr;
    // The next request on a kept connection has its head's time from now.
    static_cast<AlpacaServer*>(self)->headAwaited(socketOf(connection));
}

void connectionChanged(void* self, MHD_Connection* connection, void**,
                       MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<AlpacaServer*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        server->headAwaited(socketOf(connection));
    } else {
        server->headArrived(socketOf(connection));
    }
}

}  // namespace

std::string randomUuid() {
    unsigned char b[16] = {};
    randomBytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

std::string randomToken() {
    unsigned char b[16] = {};
    randomBytes(b, sizeof b);
    std::string text;
    char hex[3];
    for (const unsigned char c : b) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        text += hex;
    }
    return text;
}

AlpacaServer::AlpacaServer(ServerOptions options) : options_(std::move(options)) {}

AlpacaServer::~AlpacaServer() {
    stop();
}

bool AlpacaServer::loadSettings(std::string& problem) {
    IniSettings ini(options_.settingsPath);
    if (!ini.problem().empty()) {
        problem = ini.problem() + " Fix or remove it.";
        return false;
    }
    // Each value as talvora-host checks it; a refused one counts as not stored.
    const auto stored = [&](const char* key, const std::string& otherwise) {
        const std::string* text = ini.find(settingSection(key), key);
        std::string why;
        return text != nullptr && checkSetting(key, *text, why) ? *text : otherwise;
    };
    SettingsView s;
    s.address = stored("IpAddress", "");
    s.pulseSeconds = stored("RelayPulseTime", "1");
    s.checkSafe = stored("checkSafeInput3", "0") == "1";
    s.checkMountParked = stored("checkSafeInput8", "0") == "1";
    s.travelTimeout = stored("TravelTimeout", "120");

    std::string uniqueId;
    if (const std::string* id = ini.find(kSection, "UniqueID"); id != nullptr && !id->empty()) {
        uniqueId = *id;
    } else {
        // Made once and kept: clients know the device by it.
        uniqueId = randomUuid();
        if (!ini.store(kSection, "UniqueID", uniqueId)) {
            problem = "cannot keep the server's UniqueID in " + options_.settingsPath + ": " +
                      ini.lastError();
            return false;
        }
    }
    const std::string* location = ini.find(kSection, "Location");
    HostNames names;
    names.own = machineNames();
    names.allowed = options_.allowedHosts;
    if (const std::string* allow = ini.find(kSection, "AllowHost"); allow != nullptr) {
        ReplyFields listed;
        splitFields(*allow, listed, ',');
        for (std::string& name : listed) {
            name.erase(0, name.find_first_not_of(' '));
            name.erase(name.find_last_not_of(' ') + 1);
            if (!name.empty()) {
                names.allowed.push_back(name);
            }
        }
    }
    // What talvora-host learned of a whole travel, for the page's progress.
    const double travel = ini.readDouble(kToolSection, "TravelSeconds", 0.0);

    service::RoofSettings roof;
    roof.address = s.address;
    readNumber(s.pulseSeconds, roof.pulseSeconds, problem);
    roof.checkSafe = s.checkSafe;
    roof.checkMountParked = s.checkMountParked;
    readNumber(s.travelTimeout, roof.travelTimeoutSeconds, problem);
    problem.clear();
    worker_.configure(roof);

    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = s;
    names_ = names;
    uniqueId_ = uniqueId;
    location_ = location != nullptr ? *location : "";
    expectedTravel_ = std::isfinite(travel) && travel > 0 ? travel : 0;
    return true;
}

std::string AlpacaServer::store(const Parameters& values) {
    IniSettings ini(options_.settingsPath);
    if (!ini.problem().empty()) {
        return ini.problem();
    }
    for (const auto& [key, value] : values) {
        if (!ini.store(settingSection(key), key, value)) {
            return ini.lastError();
        }
    }
    std::string problem;
    loadSettings(problem);
    return problem;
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
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL,
        static_cast<uint16_t>(options_.port), nullptr, nullptr, handle, this, MHD_OPTION_SOCK_ADDR,
        &where, MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        kConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemory, MHD_OPTION_NOTIFY_COMPLETED, completed,
        this, MHD_OPTION_NOTIFY_CONNECTION, connectionChanged, this, MHD_OPTION_END);
    if (daemon_ == nullptr) {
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

void AlpacaServer::logMessages() {
    // What the roof's worker says goes to the log, as the other front-ends keep it; read as it
    // comes, so that nothing piles up in a server that runs for months.
    while (logging_) {
        pollfd p{worker_.changedFd(), POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            worker_.takeChanged();
        }
        for (const service::Message& m : worker_.takeMessages()) {
            if (m.level != service::Message::Level::Debug) {
                std::fprintf(stderr, "talvora-alpaca: %s%s\n",
                             m.level == service::Message::Level::Error ? "error: " : "",
                             m.text.c_str());
            }
        }
        std::fflush(stderr);
    }
}

void AlpacaServer::headAwaited(int socket) {
    if (socket >= 0) {
        std::lock_guard<std::mutex> lock(heads_.mutex);
        heads_.waiting[socket] = std::chrono::steady_clock::now();
    }
}

void AlpacaServer::headArrived(int socket) {
    std::lock_guard<std::mutex> lock(heads_.mutex);
    heads_.waiting.erase(socket);
}

void AlpacaServer::reapSlowHeads() {
    while (logging_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(heads_.mutex);
        for (auto it = heads_.waiting.begin(); it != heads_.waiting.end();) {
            if (now - it->second > kHeadTime) {
                // The server's own thread for it then reads nothing more and ends it.
                ::shutdown(it->first, SHUT_RDWR);
                it = heads_.waiting.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void AlpacaServer::stop() {
    logging_ = false;
    if (logger_.joinable()) {
        logger_.join();
    }
    if (reaper_.joinable()) {
        reaper_.join();
    }
    discovery_.stop();
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
}

View AlpacaServer::view() {
    View v;
    v.roof = worker_.snapshot();
    const auto now = std::chrono::steady_clock::now();
    std::string address;
    bool check = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        address = settings_.address;
        check = !v.roof.moving && !address.empty() && now - holderCheckedAt_ > kHolderCheck;
    }
    if (check) {
        // Another program's movement shows on the page, and refuses the page's buttons.
        const LockHolder holder = MovementLock::holderOf(address);
        std::lock_guard<std::mutex> lock(mutex_);
        holder_ = holder.held ? holder.describe() : "";
        holderCheckedAt_ = now;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    v.holder = v.roof.moving ? "" : holder_;
    v.elapsedSeconds = std::chrono::duration<double>(now - v.roof.movingSince).count();
    v.expectedTravelSeconds = expectedTravel_;
    v.linkPending = lastLink_ > v.roof.handled;
    v.uniqueId = uniqueId_;
    v.location = location_;
    v.settings = settings_;
    v.setupToken = token_;
    v.nonce = randomToken();
    v.alpacaPort = options_.port;
    return v;
}

Answer AlpacaServer::refuseForeignName(const Request& request) {
    HostNames names;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        names = names_;
    }
    const std::string* host = header(request, "host");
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
    const std::string* origin = header(request, "origin");
    if (origin != nullptr && request.method != "GET" && !allowedHost(originHost(*origin), names)) {
        return {403, "text/plain; charset=utf-8",
                "A page of another site (" + origin->substr(0, 100) +
                    ") may not act here: nothing was done. Allow its name with --allow-host "
                    "if it is yours."};
    }
    return {0, "", ""};
}

Answer AlpacaServer::serve(const Request& request) {
    const std::uint32_t transaction = ++transactions_;
    Outcome o = answer(request, view(), transaction);
    if (o.action == Action::StoreSettings) {
        return setupStoredPage(view(), store(o.store));
    }
    service::Request asked = service::Request::Link;
    if (!workerRequest(o.action, asked)) {
        return o.answer;
    }
    unsigned number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        number = worker_.request(asked);
        if (asked == service::Request::Link) {
            lastLink_ = number;
        }
    }
    if (o.action == Action::Link) {
        return o.answer;  // Connect: Connecting tells when it is done
    }
    // No decision here: the worker makes it on a fresh reading, in order, and the answer is
    // what it decided.
    const service::Decision d =
        worker_.awaitDecision(number, std::chrono::seconds(kDecisionWaitSeconds));
    if (d.request == service::Request::Abort && d.decided() && !d.detail.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        holderCheckedAt_ = {};  // another program was asked to stop: look again
    }
    return o.page ? pageAnswer(o.action, d) : decidedAnswer(request, o.action, d, transaction);
}

}  // namespace talvora::alpaca
