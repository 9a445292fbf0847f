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
#include <string>

#include "ctalvora.h"
#include "domedriverinterface.h"
#include "roofdrive.h"

namespace talvora::host {

class PluginDrive : public motion::RoofDrive {
public:
    // `interrupted` tells whether the user asked to stop: a start cut short by it may have
    // pulsed. `diagnose` names the step that refused a start ("" when everything allows).
    PluginDrive(DomeDriverInterface& dome, CTalvora& probe, std::function<bool()> interrupted,
                std::function<std::string()> diagnose);

    motion::StartResult start(motion::Direction direction) override;
    bool stop() override;
    void forget() override { record_.reset(); }
    motion::LimitReading readLimits() override;
    // Through the probe, which has the interlocks of the settings turned on.
    motion::InterlockCheck checkInterlocks() override;

    // Why the last start was refused, as part of a sentence.
    const std::string& refusal() const { return refusal_; }

private:
    DomeDriverInterface& dome_;
    CTalvora& probe_;
    std::function<bool()> interrupted_;
    std::function<std::string()> diagnose_;
    std::optional<motion::Direction> record_;  // the plug-in's movement record, as we know it
    std::string refusal_;
};

}  // namespace talvora::host
