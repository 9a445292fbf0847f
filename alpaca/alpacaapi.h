#pragma once

// The Alpaca API of the roof, as a pure mapping from a request (method, path, query, form) to
// an answer (HTTP status, content type, body), or to the action it asks of the roof's worker.
// No I/O and no clock: the server reads the worker's snapshot into a View, calls answer(), and
// sends the answer; or hands the action to the worker and answers from its decision. Tested
// as a table of requests and fuzzed.
//
// The parts: alpacaapi.cpp routes a path to the management API, a device (devicerequest.cpp
// finds the member and checks its parameters; devices.cpp has one handler per member), the
// setup pages (setuppages.cpp) or the observatory page
// (observatory.cpp); envelope.cpp checks the client's numbers and makes the JSON envelope;
// roofstate.cpp says what the view means (the shutter, safety); devicenames.cpp names the
// devices and their paths.
//
// The rules (from the Alpaca API Reference):
//  - JSON answers carry Value (where there is one), ClientTransactionID, ServerTransactionID,
//    ErrorNumber and ErrorMessage, nothing else; a GET's Value even with an error. A ClientID or
//    ClientTransactionID that is no unsigned 32-bit number is HTTP 400.
//  - GET query keys are case-insensitive; PUT form names are case-sensitive, so a mis-cased
//    required parameter is missing (HTTP 400) and a mis-cased ClientTransactionID is ignored.
//    Extra parameters are ignored; booleans in any casing.
//  - HTTP 400 with a plain-text reason for an unknown device type, number or member, an API
//    version other than v1, or a missing or invalid parameter value; HTTP 200 with an ASCOM
//    error number when the request was understood but the operation failed.

#include <cstdint>

#include "apitypes.h"
#include "roofstate.h"

namespace talvora::alpaca {

// The answer to `request`, with ServerTransactionID `serverTransaction`.
Route answer(const Request& request, const View& view, std::uint32_t serverTransaction);
// The same, for a request that addresses roof `addressed` (addressedRoof()).
Route answer(const Request& request, const View& view, std::uint32_t serverTransaction,
             int addressed);

}  // namespace talvora::alpaca
