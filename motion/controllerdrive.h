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
    InterlockCheck checkInterlocks() override;

private:
    CTalvora& controller_;
};

// The limits as the client's last successful roof-state reading gave them; a value other than
// 0 or 1 makes it a failed reading.
LimitReading limitsOf(const CTalvora& controller);

// Reads the interlocks that `controller` has turned on; each reads Off when turned off.
InterlockCheck readInterlocks(CTalvora& controller);

}  // namespace talvora::motion
