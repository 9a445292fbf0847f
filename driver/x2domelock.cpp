// The plug-in's part in the roof's movement lock, which it shares with every other program
// that moves the roof here: taken for each movement, answered when the host polls, let go once
// the roof stands.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "x2dome.h"

namespace {

constexpr const char* kPluginSuffix = "'s Talvora plug-in";

// How the other programs name this driver while it holds the roof's lock: after the
// application that loaded it ("TheSkyX's Talvora plug-in").
std::string lockName() {
    std::ifstream comm("/proc/self/comm");
    std::string program;
    std::getline(comm, program);
    return (program.empty() ? std::string("a host application") : program) + kPluginSuffix;
}

}  // namespace

bool X2Dome::takeMovementLock() {
    talvora::LockHolder holder;
    std::string problem;
    if (movementLock.acquire(ipAddress, lockName(), holder, problem,
                             talvora::MovementLock::Serving::WhenPolled)) {
        lockLostSaid = false;
        return true;
    }
    const std::string& name = holder.name;
    const bool plugin = name.size() >= std::strlen(kPluginSuffix) &&
                        name.compare(name.size() - std::strlen(kPluginSuffix), std::string::npos,
                                     kPluginSuffix) == 0;
    if (problem.empty() && holder.credentials && holder.pid == ::getpid() && !plugin) {
        return true;  // the host program holds it for the movement it asks of us
    }
    std::fprintf(stderr, "Talvora plug-in: the roof on %s was not moved: %s\n", ipAddress.c_str(),
                 problem.empty()
                     ? (holder.describe() + " is moving it; wait for it, or stop it.").c_str()
                     : problem.c_str());
    return false;
}

void X2Dome::releaseWhenStill() {
    if (device.getRoofMotion() == talvora::RoofMotion::None) {
        movementLock.release();
    }
}

bool X2Dome::stoppedFromOutside() {
    movementLock.serveWaiting();
    if (!movementLock.abortRequested()) {
        return false;
    }
    device.abortMove();
    movementLock.release();
    return true;
}

void X2Dome::sayIfLockLost() {
    if (!movementLock.held() || lockLostSaid || movementLock.stillHolds()) {
        return;
    }
    lockLostSaid = true;
    std::fprintf(stderr,
                 "Talvora plug-in: the roof's lock file %s was removed or replaced while this "
                 "movement held it: another program may move the roof meanwhile. Stops still go "
                 "out, and the next movement takes the lock again first.\n",
                 movementLock.lockFile().c_str());
}
