// The lock's holder serving its clients: each asks for a stop with one line and gets one back,
// on the holder's own thread or each time its host polls it. See movementlock.h.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lockwire.h"
#include "movementlock.h"

namespace talvora {

using namespace lockwire;

void MovementLock::serve() {
    // Every client at once, each with its own deadline: a silent one costs the others nothing,
    // and the holder's stop waits for none of them.
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({stopRead_.get(), POLLIN, 0});
        fds.push_back({listen_.get(), POLLIN, 0});
        for (const Client& c : clients_) {
            fds.push_back({c.fd.get(), POLLIN, 0});
        }
        const auto now = std::chrono::steady_clock::now();
        int wait = -1;
        for (const Client& c : clients_) {
            const int left = static_cast<int>(std::max<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(c.until - now).count() + 1,
                0));
            wait = wait < 0 ? left : std::min(wait, left);
        }
        if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            return;
        }
        std::vector<short> results;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            results.push_back(fds[i].revents);
        }
        serveRound(&results);
    }
}

void MovementLock::serveWaiting() {
    if (held() && !server_.joinable()) {
        serveRound(nullptr);
    }
}

void MovementLock::answer(Client& c, const std::string& line) {
    if (line == "abort") {
        abort_ = true;
        const char byte = 1;
        (void)!::write(wakeWrite_.get(), &byte, 1);
        if (wake_) {
            wake_();
        }
        sendLine(c.fd.get(), "stopping");
    }
}

void MovementLock::serveRound(const std::vector<short>* results) {
    const auto now = std::chrono::steady_clock::now();
    // Reads what a client sent; true once it is done with (answered, gone or out of time).
    const auto take = [&](Client& c, bool readable) {
        bool done = now >= c.until;
        if (readable) {
            char buffer[kLineLength];
            const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                c.line.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                done = true;
            }
        }
        if (const auto end = c.line.find('\n'); end != std::string::npos) {
            answer(c, c.line.substr(0, end));
            return true;
        }
        return done || c.line.size() >= kLineLength;
    };
    // Lines first, from the clients polled; then the time-outs; then newcomers.
    for (std::size_t i = 0; i < clients_.size(); ++i) {
        const bool readable =
            results == nullptr || ((*results)[i + 1] & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (take(clients_[i], readable)) {
            clients_[i].fd = Descriptor(-1);
        }
    }
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                  [](const Client& c) { return c.fd.get() < 0; }),
                   clients_.end());
    if (results != nullptr && ((*results)[0] & POLLIN) == 0) {
        return;
    }
    for (int taken = 0; taken < kNewcomersARound; ++taken) {
        Descriptor fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.get() < 0) {
            break;
        }
        // A newcomer's line is usually there already: a stop is answered at once.
        Client c{std::move(fd), now + kLineWait, {}};
        if (take(c, true)) {
            continue;
        }
        if (clients_.size() >= kClientsAtOnce) {
            clients_.erase(clients_.begin());  // the oldest, silent since it came
        }
        clients_.push_back(std::move(c));
    }
}

bool MovementLock::abortRequested() {
    if (!abort_.exchange(false)) {
        return false;
    }
    char drained[16];
    while (::read(wakeRead_.get(), drained, sizeof drained) > 0) {
    }
    return true;
}

}  // namespace talvora
