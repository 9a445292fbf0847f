#pragma once

// How the HTTP side reads a request into a Request: its method, path, query and headers as the
// library parsed them, and its urlencoded form as the library's form processor gives it.

#include <microhttpd.h>

#include <cstdint>
#include <string>

#include "apitypes.h"

namespace talvora::alpaca {

// What the HTTP side itself needs of the headers, noted while they are gathered.
struct HeadFacts {
    bool login = false;                     // an Authorization header
    unsigned long long declaredLength = 0;  // the first Content-Length, 0 without one
};

// Reads `connection`'s request line and headers into `r` (header names in lower case), over
// the entries that `r` has from the connection's previous request: a kept connection's
// request of the same shape allocates nothing.
HeadFacts gatherHead(MHD_Connection* connection, const char* method, const char* url, Request& r);

// The form processor's callback: each field into the Parameters that `into` points to.
MHD_Result formField(void* into, MHD_ValueKind kind, const char* key, const char* filename,
                     const char* contentType, const char* encoding, const char* data,
                     uint64_t offset, size_t size);

// The form processor gives no field whose value is empty ("Parameters="), which is how a client
// calls an action without arguments: such fields are added from the body as it came.
void keepEmptyFields(const std::string& body, Parameters& form);

}  // namespace talvora::alpaca
