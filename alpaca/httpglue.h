#pragma once

// The HTTP library's side of talvora-alpaca: it reads each request whole (bounded: what one
// client may cost), hands it to the server and sends the answer with the headers every answer
// carries.

#include <netinet/in.h>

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
    // The head of a request on `socket` is awaited from now, or has come whole (or the
    // connection is gone).
    virtual void headAwaited(int socket) = 0;
    virtual void headArrived(int socket) = 0;
};

// Serves `service` on `where`; null when it cannot listen there.
MHD_Daemon* startHttp(HttpService& service, const sockaddr_in& where);

}  // namespace talvora::alpaca
