/*
 * Stores, reads and removes a roof's reopen hold, a small text file whose path comes from the
 * roof's lock paths. holdReopen() replaces the file as a whole, reopenHoldOf() parses it and
 * compares its end with the caller's clock, and endReopenHold() deletes it. No state is kept in
 * memory between calls, so programs share a hold through the file alone. An expired file may stay
 * on disk, since its end time decides whether it counts.
 */
#include "reopenhold.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "descriptor.h"
#include "lockfolder.h"

namespace talvora {

namespace {

// The file says "until=SECONDS\nreason=TEXT\n"; anything longer is not the guard's.
constexpr std::size_t kMostBytes = 2048;

bool holdFile(const std::string& address, std::string& path, std::string& problem) {
    LockPaths paths;
    if (!lockPaths(address, paths, problem)) {
        return false;
    }
    path = paths.holdFile;
    return true;
}

// Printable ASCII of one line: the reason is shown by every front-end.
std::string oneLine(const std::string& text) {
    // Control characters and bytes outside ASCII each become a space, so a newline inside a reason
    // cannot start a line of its own that reads as "until=" or "unsafe=1". The cut at 400 bytes
    // keeps a written file well below kMostBytes.
    std::string out;
    for (const char c : text.substr(0, 400)) {
        out += c >= 0x20 && c < 0x7f ? c : ' ';
    }
    return out;
}

}  // namespace

// Each early return hands back a default ReopenHold, with held false; the problem text from
// holdFile() is dropped.
ReopenHold reopenHoldOf(const std::string& address, std::chrono::system_clock::time_point now) {
    ReopenHold hold;
    std::string path;
    std::string problem;
    if (address.empty() || !holdFile(address, path, problem)) {
        return hold;
    }
    // O_NOFOLLOW refuses a symbolic link in the file's place, and O_NONBLOCK keeps the open from
    // waiting for a writer if a FIFO stands there.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        return hold;
    }
    char buffer[kMostBytes];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) {
        return hold;
    }
    const std::string text(buffer, static_cast<std::size_t>(n));
    double until = 0;
    std::string reason;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without its newline still counts; stepping past the end then finishes the
        // loop.
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        if (line.rfind("until=", 0) == 0) {
            char* stop = nullptr;
            until = std::strtod(line.c_str() + 6, &stop);
            // No digits after "until=", or an infinite value, leaves 0, which lies in the past and
            // so means no hold.
            if (stop == line.c_str() + 6 || !std::isfinite(until)) {
                until = 0;
            }
        } else if (line == "unsafe=1") {
            hold.stillUnsafe = true;
        } else if (line.rfind("reason=", 0) == 0) {
            reason = oneLine(line.substr(7));
        }
        at = end + 1;
    }
    const double left = until - std::chrono::duration<double>(now.time_since_epoch()).count();
    if (left <= 0) {
        // The unsafe mark was set while parsing, before the end was known; it has no meaning once
        // the hold is over.
        hold.stillUnsafe = false;
    } else {
        hold.held = true;
        // Rounded up, so a running hold never shows 0 s: 59.2 s left reads as 60.
        hold.secondsLeft = static_cast<long>(std::ceil(left));
        hold.reason = reason.empty() ? "the guard found the roof unsafe" : reason;
    }
    return hold;
}

bool holdReopen(const std::string& address, std::chrono::system_clock::time_point until,
                const std::string& reason, bool stillUnsafe, std::string& problem) {
    std::string path;
    if (!holdFile(address, path, problem)) {
        return false;
    }
    // Written whole beside it and renamed over it: a reader sees the old hold or the new one.
    const std::string temporary = path + ".new";
    Descriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
    if (fd.get() < 0) {
        problem = systemError("cannot write the reopen hold " + temporary);
        return false;
    }
    char seconds[32];
    // To the millisecond: a reader rounds the time left up, and a second rounded up here too
    // would make a minute's hold read 61 s.
    std::snprintf(seconds, sizeof seconds, "%.3f",
                  std::chrono::duration<double>(until.time_since_epoch()).count());
    // The unsafe line is written only when true; the reader takes its absence as false.
    const std::string text = std::string("until=") + seconds + "\nreason=" + oneLine(reason) +
                             "\n" + (stillUnsafe ? "unsafe=1\n" : "");
    // A short write counts as a failure too, and the rename is then skipped, so a hold already in
    // place stays as it was.
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        problem = systemError("cannot write the reopen hold " + path);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool endReopenHold(const std::string& address, std::string& problem) {
    std::string path;
    if (!holdFile(address, path, problem)) {
        return false;
    }
    // A file that is already gone is the wanted result, so ending a hold twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        problem = systemError("cannot end the reopen hold " + path);
        return false;
    }
    return true;
}

}  // namespace talvora
