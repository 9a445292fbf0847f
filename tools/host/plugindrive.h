#pragma once

// The roof as the movement supervisor sees it, through the loaded plug-in as the host drives
// it: dapiOpen, dapiClose and dapiAbort for the pulses. The limits are read by a controller
// client of the tool's own (`probe`, linked to the same controller), because the plug-in's
// completion polls end its movement record whenever the roof reads at their limit, whatever
// movement is on record: polling "closed?" just after an open's pulse, with the roof still on
// its closed limit, would leave dapiAbort nothing to stop. The plug-in's own poll is asked
// only once the roof reads at the limit of the movement on record, so that its record ends
// exactly when the roof arrives.

#include <functional>
#include <optional>

#include "ctalvora.h"
#include "domedriverinterface.h"
#include "roofdrive.h"
#include "roofsentences.h"

namespace talvora::host {

class PluginDrive : public motion::RoofDrive {
public:
    // `interrupted` tells whether a stop is waiting: a reading cut short by it is cancelled,
    // and a start cut short by it may have pulsed.
    PluginDrive(DomeDriverInterface& dome, CTalvora& probe, std::function<bool()> interrupted)
        : dome_(dome), probe_(probe), interrupted_(std::move(interrupted)) {}

    // With Refused, the step that refused, as the probe found it.
    motion::Start start(motion::Direction direction) override;
    bool stop() override;
    void forget() override { record_.reset(); }
    motion::LimitReading readLimits() override;
    // Through the probe: the plug-in has no movement on record any more by then.
    std::optional<bool> readLimitNow(motion::Direction direction) override;
    bool pulseOnce() override;
    // Through the probe, which has the interlocks of the settings turned on.
    motion::InterlockCheck checkInterlocks() override;

private:
    bool interrupted() const { return interrupted_ && interrupted_(); }

    DomeDriverInterface& dome_;
    CTalvora& probe_;
    std::function<bool()> interrupted_;
    std::optional<motion::Direction> record_;  // the plug-in's movement record, as we know it
};

}  // namespace talvora::host
