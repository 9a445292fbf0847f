#pragma once

// talvora-host guard: the roof's guard as talvora-alpaca runs it, read from beside the roof's
// lock: what it sees of each source, and the owner's setting-aside of it (off for a while, on
// again).

#include <iosfwd>
#include <string>

#include "inisettings.h"

namespace talvora::host {

struct GuardCommand {
    std::string action;  // empty: show; "off": set aside; "on": watch again
    int roof = -1;       // -1: every roof (show), roof 0 (off, on)
    std::string span = "1h";
    bool json = false;
    std::string address;  // --address: roof 0's controller, in place of the stored one
};

// Does it; the exit status (0 done, 1 failed, 2 usage).
int runGuardCommand(const GuardCommand& command, const IniSettings& settings, std::ostream& out,
                    std::ostream& err);

}  // namespace talvora::host
