#pragma once

// The HTTP library's side of talvora-alpaca: it reads each request whole (bounded: what one
// client may cost), hands it to the server and sends the answer with the headers every answer
// carries.

#include <netinet/in.h>

struct MHD_Daemon;

namespace talvora::alpaca {

class AlpacaServer;

// Serves `server` on `where`; null when it cannot listen there.
MHD_Daemon* startHttp(AlpacaServer& server, const sockaddr_in& where);

}  // namespace talvora::alpaca
