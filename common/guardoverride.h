#pragma once

// An owner who knows better (a sensor broken, a dome flat at dusk, maintenance) sets the roof's
// guard aside for a while: it closes nothing and holds nothing until the time is over or the
// owner ends it. Never for ever: at most 12 h. Kept in the roof's lock folder beside its lock
// (NAME.aside), so that only the roof's users may set it, from any front-end.

#include <chrono>
#include <string>

#include "lockfolder.h"
#include "timedfile.h"

namespace talvora {

constexpr double kMostAsideMinutes = 720;
constexpr double kDefaultAsideMinutes = 60;

struct GuardAside {
    bool aside = false;
    long secondsLeft = 0;
    std::string who;  // who set it aside: "talvora-host (user ann)", "the page (192.168.1.20)"
};

GuardAside guardAsideOf(const std::string& address, HoldClock now = HoldClock::now());
// The same, of the lock's paths already found.
GuardAside guardAsideOf(const LockPaths& paths, HoldClock now = HoldClock::now());
// Sets the guard of the roof at `address` aside for `minutes` (0 ends it), as `who`. False
// with `problem`: a span out of range, a folder this account may not write.
bool setGuardAside(const std::string& address, double minutes, const std::string& who,
                   std::string& problem);
// "2h", "90m", "45" (minutes), "1.5h": a span for a person; false when it is none.
bool readAsideSpan(const std::string& text, double& minutes);

}  // namespace talvora
