#pragma once

// talvora-host: drives the plug-in from a terminal the way the host application does, and
// turns every failure into one sentence that says what failed and what to check.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "settingdefaults.h"
#include "version.h"

namespace talvora::host {

struct Options {
    std::string settingsPath;
    bool settingsGiven = false;  // --settings was given: the file must exist
    std::string pluginPath;
    std::string address;  // overrides the stored address for this run when not empty
    double timeoutSeconds = kDefaultTravelSeconds;
    bool timeoutGiven = false;  // else the stored TravelTimeout, else 120 s
    double pollSeconds = 0.25;
    bool json = false;  // status and get answer with one JSON object
};

// What the user asked of a run from outside: Ctrl-C (or SIGTERM). A roof then moving gets a
// stop pulse. `wakeFd` becomes readable when a signal arrives, so that a wait ends at once;
// -1 when there is none. (A stop asked for by 'talvora-host abort' comes through the
// movement lock.)
struct Signals {
    std::function<bool()> interrupted;
    int wakeFd = -1;
};

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

// Runs one command line (without the program name).
int runCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const Signals& signals);

// The sentence for a host result code of the plug-in, for an operation on `address`.
std::string explainResult(int code, const std::string& address);

extern const char* const kHostFooter;  // the end of --help: settings and exit codes
extern const char* const kShortUsage;  // after a usage error

}  // namespace talvora::host
