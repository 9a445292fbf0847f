/*
 * Sends HTTP/1.1 requests over IPv4 sockets and turns the raw bytes that come back into a status,
 * headers and a body. Both ways of asking share the same helpers: one opens the socket, one tells
 * from Content-Length whether a whole answer has arrived, one splits the text. A one-shot request
 * opens and closes its own socket and parses whatever came before the deadline. A kept connection
 * holds its socket and its unread bytes between calls, and hands out complete answers only.
 */
#include "httpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace talvora::testing {

namespace {

// The whole answer in `text`, its head and body.
HttpAnswer parsed(const std::string& text) {
    HttpAnswer answer;
    const auto end = text.find("\r\n\r\n");
    // Text without this status line start or without the blank line after the head leaves the
    // default answer, status 0. The prefix is nine characters, so the number is read from offset
    // 9: "HTTP/1.1 404 Not Found" gives 404.
    if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) {
        return answer;
    }
    answer.status = std::atoi(text.c_str() + 9);
    std::size_t at = text.find("\r\n") + 2;
    while (at < end) {
        // The last header's line break is the first half of the blank line, so this finds `end`
        // itself; `at` then passes `end` and the loop stops.
        const auto line_end = text.find("\r\n", at);
        const std::string line = text.substr(at, line_end - at);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // A repeated header keeps its last value.
            answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        at = line_end + 2;
    }
    answer.body = text.substr(end + 4);
    return answer;
}

// The length of the whole answer at the start of `text`, once it has come and its head gives
// its body's length; 0 before, or without a Content-Length.
std::size_t answerLength(const std::string& text) {
    const auto head = text.find("\r\n\r\n");
    if (head == std::string::npos) {
        return 0;
    }
    std::string lower = text.substr(0, head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading line break ties the match to the start of a header line, so a longer name ending
    // in the same words does not match. The pattern is 17 characters long, hence the offset below.
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) {
        return 0;
    }
    const std::size_t length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    // With the blank line at 80 and a length of 20, the answer is whole at 104 bytes; at 103 this
    // still gives 0.
    return text.size() >= head + 4 + length ? head + 4 + length : 0;
}

int connectTo(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

HttpAnswer http(const std::string& address, int port, const std::string& method,
                const std::string& target, const std::string& form, std::chrono::milliseconds bound,
                const std::string& contentType, const std::string& extraHeaders) {
    const int fd = connectTo(address, port);
    if (fd < 0) {
        return {};
    }
    // A Host among the extra headers stands for the address's own.
    const bool ownHost = extraHeaders.rfind("Host:", 0) == 0;
    std::string request =
        method + " " + target + " HTTP/1.1\r\n" +
        (ownHost ? "" : "Host: " + address + ":" + std::to_string(port) + "\r\n") +
        "Connection: close\r\n" + extraHeaders;
    // A PUT or POST with an empty form still states a Content-Length of 0.
    if (!form.empty() || method == "PUT" || method == "POST") {
        request += "Content-Type: " + contentType +
                   "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n";
    }
    request += "\r\n" + form;
    (void)!::write(fd, request.data(), request.size());
    std::string text;
    // One deadline covers all the reads, so an answer arriving in small pieces cannot extend the
    // wait.
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[8192];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Some servers keep the connection open after the answer: its length ends it.
        if (answerLength(text) != 0) {
            break;
        }
    }
    ::close(fd);
    return parsed(text);
}

KeptConnection::KeptConnection(const std::string& address, int port)
    : address_(address), port_(port), fd_(connectTo(address, port)) {}

KeptConnection::~KeptConnection() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

HttpAnswer KeptConnection::get(const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + address_ + ":" +
                                std::to_string(port_) + "\r\n\r\n";
    // A connection that failed to open stays at -1, and each call then gives status 0; nothing
    // reconnects.
    if (fd_ < 0 ||
        ::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        return {};
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // An answer without a Content-Length never counts as whole here, so it ends as status 0.
    while (answerLength(pending_) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        char buffer[8192];
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return {};
        }
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            return {};
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t length = answerLength(pending_);
    HttpAnswer answer = parsed(pending_.substr(0, length));
    // Bytes beyond this answer stay for the next call: of 150 pending with a length of 104, 46
    // remain.
    pending_.erase(0, length);
    return answer;
}

}  // namespace talvora::testing
