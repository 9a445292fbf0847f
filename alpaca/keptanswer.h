#pragma once

// What a thread keeps of its last answer to an Alpaca GET whose value is the roof's view alone
// (ShutterStatus, Slewing, Connected): a client that polls it again on the same connection,
// while the view stands, gets the same answer with its own transaction numbers, without the
// routing and the envelope made again.

#include <cstdint>

#include "apitypes.h"

namespace talvora::alpaca {

// True, with `out`, when `r` asks what this thread answered last from the view `made` (0: no
// view that lasts), in the same path and parameters but for the client's numbers, and those
// numbers are good. False otherwise: the request is answered the whole way.
bool reuseAnswer(const Request& r, std::uint64_t made, std::uint32_t server, Answer& out);

// Keeps `a`, the answer to `r` from the view `made` with `server` as its ServerTransactionID,
// when it is one that reuseAnswer() may give again; forgets the last one otherwise.
void keepAnswer(const Request& r, std::uint64_t made, std::uint32_t server, const Answer& a);

}  // namespace talvora::alpaca
