#pragma once

// A plain HTTP/1.1 client for the tests: one request on a fresh connection, the whole answer
// read until the server closes it.

#include <chrono>
#include <map>
#include <string>

namespace talvora::testing {

struct HttpAnswer {
    int status = 0;                              // 0: no answer
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// `target` is the path with its query. A `body` goes as `contentType`, by default
// application/x-www-form-urlencoded (already encoded). `extraHeaders` are whole lines; one that
// begins with Host: takes the place of the address's own.
HttpAnswer http(const std::string& address, int port, const std::string& method,
                const std::string& target, const std::string& body = "",
                std::chrono::milliseconds bound = std::chrono::seconds(10),
                const std::string& contentType = "application/x-www-form-urlencoded",
                const std::string& extraHeaders = "");

// One keep-alive connection that asks request after request, as a polling client does.
class KeptConnection {
public:
    KeptConnection(const std::string& address, int port);
    ~KeptConnection();
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;
    // A GET of `target` (the path with its query); status 0 when no whole answer came.
    HttpAnswer get(const std::string& target);

private:
    std::string address_;
    int port_;
    int fd_ = -1;
    std::string pending_;  // what came after the last answer
};

}  // namespace talvora::testing
