/*
 * Fills the backlog of a movement lock's socket with connections that send nothing. The
 * connections last as long as the caller keeps the returned descriptors, and an address without
 * lock paths gives an empty list.
 */
#include "lockclients.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <thread>

#include "movementlock.h"

namespace talvora::tools {

std::vector<Descriptor> silentLockClients(const std::string& address, std::size_t n) {
    std::vector<Descriptor> clients;
    LockPaths paths;
    std::string problem;
    if (!MovementLock::pathsFor(address, paths, problem)) {
        return clients;
    }
    sockaddr_un where{};
    const socklen_t length = socketAddress(paths.socketFile, where);
    // Failed connects are added up over the whole call, not in a row: 100 of them at 10 ms each
    // end it after about a second.
    for (int full = 0; clients.size() < n && full < 100;) {
        Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&where), length) != 0) {
            ++full;  // the backlog is full: its holder may still take some
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        clients.push_back(std::move(fd));
    }
    return clients;
}

}  // namespace talvora::tools
