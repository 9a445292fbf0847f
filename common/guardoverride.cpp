/*
 * Keeps a roof's guard set aside for a limited time through one timed file among the roof's lock
 * paths. setGuardAside writes or removes that file and guardAsideOf reads it back, so the file is
 * the only state they share. readAsideSpan turns a person's text into the minutes that
 * setGuardAside takes.
 */
#include "guardoverride.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "lockfolder.h"
#include "numbertext.h"

namespace talvora {

GuardAside guardAsideOf(const std::string& address, HoldClock now) {
    LockPaths paths;
    std::string problem;
    // Without an address or lock paths the guard counts as not set aside; the reason in `problem`
    // is dropped.
    if (address.empty() || !lockPaths(address, paths, problem)) {
        return {};
    }
    return guardAsideOf(paths, now);
}

GuardAside guardAsideOf(const LockPaths& paths, HoldClock now) {
    GuardAside aside;
    TimedFile file = readTimedFile(paths.overrideFile, now);
    // However it was written, never longer than the most an owner may set.
    if (file.held) {
        aside.aside = true;
        // Rounded up, so that 0.2 s left shows as 1 and not as 0.
        aside.secondsLeft =
            static_cast<long>(std::ceil(std::min(file.secondsLeft, kMostAsideMinutes * 60)));
        aside.who = file.fields["who"];
    }
    return aside;
}

bool setGuardAside(const std::string& address, double minutes, const std::string& who,
                   std::string& problem) {
    // The negated range also refuses NaN, for which both comparisons are false.
    if (!(minutes >= 0 && minutes <= kMostAsideMinutes)) {
        problem = "the guard is set aside for at most 12 h (720 min), never for ever.";
        return false;
    }
    LockPaths paths;
    if (!lockPaths(address, paths, problem)) {
        return false;
    }
    if (minutes == 0) {
        // A file that is already gone counts as success, so ending twice is no error.
        if (::unlink(paths.overrideFile.c_str()) != 0 && errno != ENOENT) {
            problem = openProblem(paths);
            return false;
        }
        return true;
    }
    const auto span = std::chrono::milliseconds(std::llround(minutes * 60000));
    if (!writeTimedFile(paths.overrideFile, span, {{"who", who}}, problem)) {
        if (errno == EACCES || errno == EPERM) {
            problem = openProblem(paths);
        }
        return false;
    }
    return true;
}

bool readAsideSpan(const std::string& text, double& minutes) {
    if (text.empty()) {
        return false;
    }
    double scale = 1;
    std::string digits = text;
    if (digits.back() == 'h') {
        scale = 60;
        digits.pop_back();
    } else if (digits.back() == 'm') {
        digits.pop_back();
    }
    std::string ignored;
    double value = 0;
    if (!readNumber(digits, value, ignored) || value < 0) {
        return false;
    }
    // "1.5h" gives 1.5 * 60 = 90; "13h" gives 780, which passes here and is refused by
    // setGuardAside.
    minutes = value * scale;
    return true;
}

}  // namespace talvora
