/*
 * Turns a roof's address into the path of its hold file, then reads, writes or removes the timed
 * file there. That file is the whole state: nothing is kept in memory between calls, so a hold set
 * by one process is seen by another at its next reading.
 */
#include "reopenhold.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "lockfolder.h"

namespace talvora {

namespace {

bool holdFile(const std::string& address, std::string& path, std::string& problem) {
    LockPaths paths;
    if (!lockPaths(address, paths, problem)) {
        return false;
    }
    path = paths.holdFile;
    return true;
}

}  // namespace

ReopenHold reopenHoldOf(const std::string& address, HoldClock now) {
    ReopenHold hold;
    std::string path;
    std::string problem;
    if (address.empty() || !holdFile(address, path, problem)) {
        return hold;
    }
    TimedFile file = readTimedFile(path, now);
    if (file.held) {
        hold.held = true;
        // Rounded up, so that a hold still in force never reads 0: 0.2 s left gives 1.
        hold.secondsLeft = static_cast<long>(std::ceil(file.secondsLeft));
        hold.reason = file.fields["reason"].empty() ? "the guard found the roof unsafe"
                                                    : file.fields["reason"];
        hold.stillUnsafe = file.fields["unsafe"] == "1";
    }
    return hold;
}

bool holdReopen(const std::string& address, std::chrono::milliseconds left,
                const std::string& reason, bool stillUnsafe, std::string& problem, HoldClock now) {
    std::string path;
    if (!holdFile(address, path, problem)) {
        return false;
    }
    std::map<std::string, std::string> fields = {{"reason", reason}};
    // Written only when true; a file without this field reads back as not unsafe.
    if (stillUnsafe) {
        fields["unsafe"] = "1";
    }
    if (!writeTimedFile(path, left, fields, problem, now)) {
        problem = "the reopen hold: " + problem;
        return false;
    }
    return true;
}

bool endReopenHold(const std::string& address, std::string& problem) {
    std::string path;
    if (!holdFile(address, path, problem)) {
        return false;
    }
    // A file that is already gone counts as success, so ending a hold twice succeeds both times.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        problem = systemError("cannot end the reopen hold " + path);
        return false;
    }
    return true;
}

}  // namespace talvora
