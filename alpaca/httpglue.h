#pragma once

// The HTTP library's side of talvora-alpaca: it reads each request whole (bounded: what one
// client may cost), hands it to the server and sends the answer with the headers every answer
// carries.

#include <netinet/in.h>

#include <memory>

#include "apitypes.h"

struct MHD_Daemon;

namespace talvora::alpaca {

// What the HTTP library's threads hand each request to.
class HttpService {
public:
    virtual ~HttpService() = default;
    // The answer to a request that has come whole.
    virtual Answer serve(const Request& request) = 0;
    // The refusal of a request under a name not the server's; status 0 when it may be served.
    virtual Answer refuseForeignName(const Request& request) = 0;
    // A request on `socket` is awaited from now, or has come whole, body and all.
    virtual void headAwaited(int socket) = 0;
    virtual void headArrived(int socket) = 0;
    // A connection opened or closed.
    virtual void connectionOpened() = 0;
    virtual void connectionClosed(int socket) = 0;
};

// The HTTP library's server for one HttpService, and what it keeps of its connections.
class HttpListener {
public:
    HttpListener();
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Serves `service` on `where`; false when it cannot listen there.
    bool start(HttpService& service, const sockaddr_in& where);
    void stop();

    struct Glue;

private:
    MHD_Daemon* daemon_ = nullptr;
    std::unique_ptr<Glue> glue_;
};

}  // namespace talvora::alpaca
