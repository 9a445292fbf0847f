#include "httpglue.h"

#include <microhttpd.h>

#include <arpa/inet.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "envelope.h"
#include "httpreading.h"

namespace talvora::alpaca {

namespace {

// What one client may cost: its request line and headers together, its body, how long it may
// stay idle, and how many connections at once.
constexpr std::size_t kRequestMemory = 32 * 1024;
constexpr std::size_t kBodyLimit = 16 * 1024;
constexpr unsigned kIdleSeconds = 15;
// A few connections from one address, many in all: two addresses that hold theirs with slow
// requests leave room for a third. Once half of them are taken, an address that holds a few
// already gets no more: the rest stay for addresses that hold nothing.
constexpr unsigned kConnections = 256;
constexpr unsigned kConnectionsPerAddress = 16;
constexpr int kShared = 128;
constexpr int kFewPerAddress = 4;
// What the HTTP library keeps for one connection: its request while it comes, and the body of
// its answer while it goes. Kept from one request of the connection to the next, so that a kept
// connection's requests of one shape allocate nothing once the first has come.
struct Pending {
    Request request;
    MHD_PostProcessor* form = nullptr;
    std::size_t bodyBytes = 0;
    bool tooLarge = false;
    std::string body;    // the urlencoded body as it came, for the fields the form leaves out
    std::string answer;  // the body of the answer, which the library sends from here
    int socket = -1;     // the connection's
    // Ready for the connection's next request; what it has keeps its room.
    void next() {
        if (form != nullptr) {
            MHD_destroy_post_processor(form);
            form = nullptr;
        }
        bodyBytes = 0;
        tooLarge = false;
        body.clear();
        request.form.clear();
        request.peer.clear();
        request.transaction.reset();
    }
    ~Pending() { next(); }
};

}  // namespace

// What the listener's callbacks share: the service, and how many connections each address
// holds.
struct HttpListener::Glue {
    explicit Glue(HttpService& s) : service(s) {}
    HttpService& service;
    std::mutex mutex;  // guards what follows
    std::map<std::string, int> held;
    int total = 0;
};

namespace {

using Glue = HttpListener::Glue;

// The client's address as text ("" when unknown).
std::string addressOf(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address == nullptr) {
        return "";
    }
    if (address->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                    sizeof text);
    } else if (address->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                    sizeof text);
    }
    return text;
}

std::string addressOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info != nullptr ? addressOf(info->client_addr) : "";
}

MHD_Result admit(void* self, const sockaddr* address, socklen_t) {
    auto* glue = static_cast<Glue*>(self);
    const std::string from = addressOf(address);
    std::lock_guard<std::mutex> lock(glue->mutex);
    const auto it = glue->held.find(from);
    const int held = it == glue->held.end() ? 0 : it->second;
    return glue->total >= kShared && held >= kFewPerAddress ? MHD_NO : MHD_YES;
}

int socketOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : -1;
}

// A content type as the library takes it: the usual ones as they are, any other copied.
class TypeText {
public:
    explicit TypeText(std::string_view type) {
        for (const char* usual :
             {"application/json", "text/plain; charset=utf-8", "text/html; charset=utf-8"}) {
            if (type == usual) {
                text_ = usual;
                return;
            }
        }
        copy_ = type;
        text_ = copy_.c_str();
    }
    const char* c_str() const { return text_; }

private:
    std::string copy_;
    const char* text_ = nullptr;
};

// The answer's body is sent from the connection's own room, which outlives the response.
MHD_Result send(MHD_Connection* connection, Pending& pending, Answer answer) {
    pending.answer.swap(answer.body);
    giveRoom(std::move(answer.body));  // the previous answer's, which has gone
    MHD_Response* response = MHD_create_response_from_buffer(
        pending.answer.size(), pending.answer.data(), MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            TypeText(answer.contentType).c_str());
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (answer.askLogin) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                "Basic realm=\"talvora\", charset=\"UTF-8\"");
    }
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

Pending* pendingOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<Pending*>(info->socket_context) : nullptr;
}

MHD_Result handle(void* self, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char* upload, size_t* uploadSize, void** state) {
    HttpService* server = &static_cast<Glue*>(self)->service;
    auto* pending = static_cast<Pending*>(*state);
    if (pending == nullptr) {
        pending = pendingOf(connection);
        if (pending == nullptr) {
            return MHD_NO;
        }
        *state = pending;
        Request& request = pending->request;
        const HeadFacts head = gatherHead(connection, method, url, request);
        if (!request.isGet() || head.login) {
            // Who asked, for the journal of what moved the roof, and of a login refused.
            request.peer = addressOf(connection);
        }
        if (!request.isGet()) {
            // Only a urlencoded body is read; any other gives no form, so its parameters are
            // missing.
            pending->form = MHD_create_post_processor(connection, 4096, formField, &request.form);
        }
        // A body declared larger than we read is refused before a byte of it is read.
        if (head.declaredLength > kBodyLimit) {
            pending->tooLarge = true;
            server->headArrived(pending->socket);
            return send(connection, *pending, plain(413, "The request is too large."));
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
    // The request has come whole: what follows is the server's time, not the client's.
    server->headArrived(pending->socket);
    if (pending->tooLarge) {
        return send(connection, *pending, plain(413, "The request is too large."));
    }
    keepEmptyFields(pending->body, pending->request.form);
    if (Answer refused = server->refuseForeignName(pending->request); refused.status != 0) {
        return send(connection, *pending, std::move(refused));
    }
    return send(connection, *pending, server->serve(pending->request));
}

void completed(void* self, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
    auto* pending = static_cast<Pending*>(*state);
    if (pending != nullptr) {
        pending->next();
    }
    *state = nullptr;
    // The next request on a kept connection has its time from now.
    static_cast<Glue*>(self)->service.headAwaited(pending != nullptr ? pending->socket
                                                                     : socketOf(connection));
}

void connectionChanged(void* self, MHD_Connection* connection, void** context,
                       MHD_ConnectionNotificationCode code) {
    auto* glue = static_cast<Glue*>(self);
    const std::string from = addressOf(connection);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* pending = new (std::nothrow) Pending;
        if (pending != nullptr) {
            pending->socket = socketOf(connection);
        }
        *context = pending;
        {
            std::lock_guard<std::mutex> lock(glue->mutex);
            ++glue->held[from];
            ++glue->total;
        }
        glue->service.connectionOpened();
        glue->service.headAwaited(socketOf(connection));
    } else {
        delete static_cast<Pending*>(*context);
        *context = nullptr;
        glue->service.connectionClosed(socketOf(connection));
        std::lock_guard<std::mutex> lock(glue->mutex);
        if (--glue->held[from] <= 0) {
            glue->held.erase(from);
        }
        --glue->total;
    }
}

}  // namespace

HttpListener::HttpListener() = default;

HttpListener::~HttpListener() {
    stop();
}

bool HttpListener::start(HttpService& service, const sockaddr_in& where) {
    stop();
    glue_ = std::make_unique<Glue>(service);
    Glue* glue = glue_.get();
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL,
        ntohs(where.sin_port), admit, glue, handle, glue, MHD_OPTION_SOCK_ADDR, &where,
        MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        kConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kRequestMemory, MHD_OPTION_NOTIFY_COMPLETED, completed,
        glue, MHD_OPTION_NOTIFY_CONNECTION, connectionChanged, glue, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        glue_.reset();
    }
    return daemon_ != nullptr;
}

void HttpListener::stop() {
    if (daemon_ != nullptr) {
        MHD_stop_daemon(daemon_);
        daemon_ = nullptr;
    }
    glue_.reset();
}

}  // namespace talvora::alpaca
