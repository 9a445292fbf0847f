#pragma once

// The roof as the movement supervisor sees it, over the controller client directly (for a
// front-end that owns its CTalvora, as the INDI driver does). The client must be linked.

#include "ctalvora.h"
#include "roofdrive.h"

namespace talvora::motion {

class ControllerDrive : public RoofDrive {
public:
    explicit ControllerDrive(CTalvora& controller) : controller_(controller) {}

    StartResult start(Direction direction) override;
    void stop() override { controller_.abortMove(); }
    LimitReading readLimits() override;

private:
    CTalvora& controller_;
};

// The limits as the client's last roof-state decision gives them.
LimitReading limitsOf(RoofState state);

}  // namespace talvora::motion
