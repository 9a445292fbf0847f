#include "reopenhold.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "descriptor.h"
#include "lockfolder.h"

namespace talvora {

namespace {

// The file says "until=SECONDS\nsteady=SECONDS\nboot=ID\nlength=SECONDS\nreason=TEXT\n": the
// end by the wall clock, by the steady clock of the boot named, and how long the hold was when
// set. Anything longer is not the guard's.
constexpr std::size_t kMostBytes = 2048;

// This boot of the machine: the steady clock counts from it.
std::string bootId() {
    static const std::string id = [] {
        std::string text;
        Descriptor fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
        char buffer[64];
        const ssize_t n = fd.get() < 0 ? -1 : ::read(fd.get(), buffer, sizeof buffer);
        for (ssize_t i = 0; i < n; ++i) {
            if ((buffer[i] >= '0' && buffer[i] <= '9') || (buffer[i] >= 'a' && buffer[i] <= 'f') ||
                buffer[i] == '-') {
                text += buffer[i];
            }
        }
        return text;
    }();
    return id;
}

double secondsOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double secondsOf(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// "12.5" read whole, or NaN.
double numberAfter(const std::string& line, std::size_t at) {
    char* stop = nullptr;
    const double value = std::strtod(line.c_str() + at, &stop);
    return stop == line.c_str() + at || *stop != '\0' || !std::isfinite(value) ? NAN : value;
}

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
    std::string out;
    for (const char c : text.substr(0, 400)) {
        out += c >= 0x20 && c < 0x7f ? c : ' ';
    }
    return out;
}

}  // namespace

ReopenHold reopenHoldOf(const std::string& address, HoldClock now) {
    ReopenHold hold;
    std::string path;
    std::string problem;
    if (address.empty() || !holdFile(address, path, problem)) {
        return hold;
    }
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
    double until = NAN;
    double steadyUntil = NAN;
    double length = NAN;
    std::string boot;
    std::string reason;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        if (line.rfind("until=", 0) == 0) {
            until = numberAfter(line, 6);
        } else if (line.rfind("steady=", 0) == 0) {
            steadyUntil = numberAfter(line, 7);
        } else if (line.rfind("length=", 0) == 0) {
            length = numberAfter(line, 7);
        } else if (line.rfind("boot=", 0) == 0) {
            boot = line.substr(5);
        } else if (line == "unsafe=1") {
            hold.stillUnsafe = true;
        } else if (line.rfind("reason=", 0) == 0) {
            reason = oneLine(line.substr(7));
        }
        at = end + 1;
    }
    // By the steady clock of this boot, when the file has it; else by the wall clock, never
    // longer than the hold was.
    double left = 0;
    if (!std::isnan(steadyUntil) && !boot.empty() && boot == bootId()) {
        left = steadyUntil - secondsOf(now.steady);
    } else if (!std::isnan(until)) {
        left = until - secondsOf(now.wall);
        if (!std::isnan(length)) {
            left = std::min(left, length);
        }
    }
    if (!(left > 0)) {
        hold.stillUnsafe = false;
    } else {
        hold.held = true;
        hold.secondsLeft = static_cast<long>(std::ceil(left));
        hold.reason = reason.empty() ? "the guard found the roof unsafe" : reason;
    }
    return hold;
}

bool holdReopen(const std::string& address, std::chrono::milliseconds left,
                const std::string& reason, bool stillUnsafe, std::string& problem, HoldClock now) {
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
    // To the millisecond: a reader rounds the time left up, and a second rounded up here too
    // would make a minute's hold read 61 s.
    const double span = std::chrono::duration<double>(left).count();
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "until=%.3f\nsteady=%.3f\nboot=%s\nlength=%.3f\n",
                  secondsOf(now.wall) + span, secondsOf(now.steady) + span, bootId().c_str(), span);
    const std::string text = std::string(numbers) + "reason=" + oneLine(reason) + "\n" +
                             (stillUnsafe ? "unsafe=1\n" : "");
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
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        problem = systemError("cannot end the reopen hold " + path);
        return false;
    }
    return true;
}

}  // namespace talvora
