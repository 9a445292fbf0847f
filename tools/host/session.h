#pragma once

// One run of talvora-host: its settings, the loaded plug-in and the command it runs. Each
// group of commands lives in a file of its own: session.cpp (settings file, plug-in, link),
// status.cpp, movement.cpp (open, close, abort, pulse, goto, sync) and settingscommands.cpp
// (get, set).

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commandline.h"
#include "ctalvora.h"
#include "inisettings.h"
#include "inputcheck.h"
#include "movementlock.h"
#include "pluginloader.h"
#include "roofdrive.h"
#include "roofworker.h"

namespace talvora::host {

constexpr const char* kDefaultAddress = "192.168.1.123";
constexpr const char* kTravelKey = "TravelSeconds";
// When a movement's pulse left, in seconds since the epoch, while talvora-host follows it: a
// run killed in travel leaves it, and the next run knows the roof may still be moving.
constexpr const char* kMovingSinceKey = "MovingSince";

// "open limit on, closed limit off", or "limits: no reading".
std::string readingText(const motion::LimitReading& r);
// An exchange observer that keeps the last reply heard in `heard`.
CTalvora::ExchangeObserver hearReply(std::string& heard);

class Session {
public:
    Session(const Options& options, std::ostream& out, std::ostream& err, const Signals& signals)
        : options_(options), out_(out), err_(err), signals_(signals) {}

    int run(const std::vector<std::string>& command);

private:
    bool openSettings(bool mustExist);
    bool load();
    int link();
    std::string linkFailure(int code, const std::string& heard) const;
    int fail(const std::string& sentence);
    int failWith(int code) { return fail(explainResult(code, address_)); }
    bool interrupted() const { return signals_.interrupted && signals_.interrupted(); }
    bool takeLock(MovementLock& lock);
    void probeInterlocks(CTalvora& probe) const;
    int status();
    int move(motion::Direction direction);
    // Follows the movement that request `asked` started; `stopAsked`: a stop was asked already.
    int follow(service::RoofWorker& worker, unsigned asked, motion::Direction direction,
               bool stopAsked);
    int abort();
    int pulse();
    int position(const std::vector<std::string>& command);
    int get(const std::vector<std::string>& command);
    int set(const std::vector<std::string>& command);
    std::optional<double> expectedTravel() const;

    const Options& options_;
    std::ostream& out_;
    std::ostream& err_;
    const Signals& signals_;
    IniSettings* settings_ = nullptr;  // owned by the driver once it exists
    std::unique_ptr<IniSettings> unowned_;
    std::unique_ptr<LoadedPlugin> plugin_;
    std::unique_ptr<DomeDriverInterface> dome_;
    std::string address_;
    bool addressKnown_ = false;               // given or stored
    double timeout_ = kDefaultTravelSeconds;  // given, stored, or the default
};

}  // namespace talvora::host
