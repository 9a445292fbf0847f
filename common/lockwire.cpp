/*
 * Moves short newline-ended texts over a socket with a bounded wait, and reduces a text to one
 * printable line. An empty string is the single failure result, so a timeout, a closed peer, an
 * overlong line and a bare newline look alike to the caller.
 */
#include "lockwire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace talvora::lockwire {

bool waitReadable(int fd, std::chrono::milliseconds bound) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(bound.count()));
    } while (r < 0 && errno == EINTR);
    // A hang-up or socket error also counts as readable; the recv() in readLine then tells it from
    // data.
    return r > 0;
}

std::string readLine(int fd, std::chrono::milliseconds bound) {
    std::string line;
    char buffer[kLineLength];
    // One deadline covers the whole line, so a peer that sends byte by byte cannot renew its wait.
    const auto until = std::chrono::steady_clock::now() + bound;
    while (line.size() < sizeof buffer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(fd, left)) {
            return {};
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            return {};
        }
        line.append(buffer, static_cast<std::size_t>(n));
        if (const auto end = line.find('\n'); end != std::string::npos) {
            // Whatever came after the newline is dropped, so one call serves one line per
            // exchange.
            line.resize(end);
            return line;
        }
    }
    return {};
}

void sendLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    // MSG_NOSIGNAL: a client that went away must not end the holder with SIGPIPE.
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string plainName(std::string text) {
    text = text.substr(0, text.find('\n'));
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e) {
            return {};
        }
    }
    // Cut last: an unprintable byte beyond the limit still empties the whole name.
    return text.substr(0, kLineLength);
}

}  // namespace talvora::lockwire
