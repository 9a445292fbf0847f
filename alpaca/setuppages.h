#pragma once

// The setup pages: /setup lists the roofs; /setup/v1/dome/N/setup is roof N's form (the
// controller, the pulse, the interlocks, the travel time-out, the status file), which stores
// through the settings file; the page of the number after the last adds a roof, and the last
// roof's page can remove it. Every POST must carry the token of a page of this server.

#include "alpacaapi.h"

namespace talvora::alpaca {

Outcome setupRequest(const Request& request, const View& view, bool devicePage);

}  // namespace talvora::alpaca
