/*
 * Stores an end time and a few text fields in a small file, and works out at each reading how much
 * time is left. Writing turns a span into an end on both clocks and adds the span itself and the
 * boot it belongs to. Reading prefers the steady clock, falls back to the wall clock, and hands on
 * only the caller's own fields.
 */
#include "timedfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "descriptor.h"
#include "lockfolder.h"

namespace talvora {

namespace {

// The file says "until=SECONDS\nsteady=SECONDS\nboot=ID\nlength=SECONDS\n" and its fields: the
// end by the wall clock, by the steady clock of the boot named, and the span when written.
// Anything longer is not ours.
constexpr std::size_t kMostBytes = 4096;

// This boot of the machine: the steady clock counts from it.
std::string bootId() {
    // Read once per process, since the id cannot change while the machine runs. It stays empty
    // when it cannot be read, and readTimedFile then goes by the wall clock.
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
double number(const std::string& text) {
    char* stop = nullptr;
    const double value = std::strtod(text.c_str(), &stop);
    // Empty text, trailing characters ("12x") and infinities all give NaN, so a damaged number
    // counts as a missing one.
    return stop == text.c_str() || *stop != '\0' || !std::isfinite(value) ? NAN : value;
}

}  // namespace

std::string oneLine(const std::string& text) {
    std::string out;
    // A line break becomes a space here, so that a value cannot start a KEY=VALUE line of its own.
    for (const char c : text.substr(0, 400)) {
        out += c >= 0x20 && c < 0x7f ? c : ' ';
    }
    return out;
}

TimedFile readTimedFile(const std::string& path, HoldClock now) {
    TimedFile file;
    // O_NOFOLLOW refuses a symbolic link at this name, and O_NONBLOCK keeps the open from waiting
    // for a writer should it be a FIFO.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        return file;
    }
    char buffer[kMostBytes];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) {
        return file;
    }
    const std::string text(buffer, static_cast<std::size_t>(n));
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos && equals > 0) {
            file.fields[line.substr(0, equals)] = oneLine(line.substr(equals + 1));
        }
    }
    const auto field = [&](const char* key) {
        const auto found = file.fields.find(key);
        return found == file.fields.end() ? NAN : number(found->second);
    };
    const double steadyUntil = field("steady");
    const double until = field("until");
    const double length = field("length");
    double left = 0;
    // A steady count means something only within the boot that wrote it. An empty id proves no
    // match, even against a file that has no boot line.
    if (!std::isnan(steadyUntil) && file.fields["boot"] == bootId() && !bootId().empty()) {
        left = steadyUntil - secondsOf(now.steady);
    } else if (!std::isnan(until)) {
        left = until - secondsOf(now.wall);
        // Caps what a wall clock set back would add: with until=1000, length=60 and the clock at
        // 400, the 600 s left become 60.
        if (!std::isnan(length)) {
            left = std::min(left, length);
        }
    }
    // Looking up "boot" above may have added an empty entry; it goes here too, with the other
    // timing keys.
    for (const char* key : {"until", "steady", "boot", "length"}) {
        file.fields.erase(key);
    }
    file.held = left > 0;
    file.secondsLeft = file.held ? left : 0;
    return file;
}

bool replaceFile(const std::string& path, const std::string& text, std::string& problem) {
    const std::string temporary = path + ".new";
    Descriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
    if (fd.get() < 0) {
        problem = systemError("cannot write " + temporary);
        return false;
    }
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::rename(temporary.c_str(), path.c_str()) != 0) {
        // The message is made before the unlink, which may overwrite errno.
        problem = systemError("cannot write " + path);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool writeTimedFile(const std::string& path, std::chrono::milliseconds left,
                    const std::map<std::string, std::string>& fields, std::string& problem,
                    HoldClock now) {
    // To the millisecond: a reader rounds the time left up, and a second rounded up here too
    // would make a minute read 61 s.
    const double span = std::chrono::duration<double>(left).count();
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "until=%.3f\nsteady=%.3f\nboot=%s\nlength=%.3f\n",
                  secondsOf(now.wall) + span, secondsOf(now.steady) + span, bootId().c_str(), span);
    std::string text = numbers;
    for (const auto& [key, value] : fields) {
        text += key + "=" + oneLine(value) + "\n";
    }
    return replaceFile(path, text, problem);
}

}  // namespace talvora
