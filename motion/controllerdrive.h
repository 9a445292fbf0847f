#pragma once

// The roof as the movement supervisor sees it, over the controller client directly (for a
// front-end that owns its CTalvora, as the INDI driver does). The client must be linked.

#include <functional>

#include "ctalvora.h"
#include "roofdrive.h"

namespace talvora::motion {

class ControllerDrive : public RoofDrive {
public:
    // `cancelled`, when given, tells that a failed reading was cut short on purpose (the
    // front-end stopped the client's exchanges for something more urgent): such a reading
    // comes back cancelled rather than failed.
    explicit ControllerDrive(CTalvora& controller, std::function<bool()> cancelled = {})
        : controller_(controller), cancelled_(std::move(cancelled)) {}

    // The interlocks and the pulse, on the limits the supervisor read just before.
    Start start(Direction direction) override;
    bool stop() override;
    void forget() override { controller_.forgetMovement(); }
    LimitReading readLimits() override;
    std::optional<bool> readLimitNow(Direction direction) override;
    bool pulseOnce() override;
    InterlockCheck checkInterlocks() override;

private:
    bool cancelled() const { return cancelled_ && cancelled_(); }

    CTalvora& controller_;
    std::function<bool()> cancelled_;
};

// The limits as the client's last successful roof-state reading gave them; a value other than
// 0 or 1 makes it a failed reading.
LimitReading limitsOf(const CTalvora& controller);

// The client's word for the step that kept a movement from pulsing, as a cause.
RefusalCause refusalOf(const CTalvora::Refusal& refusal);

// Reads the interlocks that `controller` has turned on; each reads Off when turned off.
InterlockCheck readInterlocks(CTalvora& controller);

// RoofDrive::readLimitNow and RoofDrive::pulseOnce through `controller`.
std::optional<bool> readLimitNow(CTalvora& controller, Direction direction);
bool pulseOnce(CTalvora& controller);

}  // namespace talvora::motion
