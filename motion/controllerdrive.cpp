#include "controllerdrive.h"

namespace talvora::motion {

LimitReading limitsOf(RoofState state) {
    LimitReading r;
    r.ok = true;
    r.open = state == RoofState::Open;
    r.closed = state == RoofState::Closed;
    return r;
}

StartResult ControllerDrive::start(Direction direction) {
    const ResultCode r =
        direction == Direction::Open ? controller_.openRoof() : controller_.closeRoof();
    if (r == rc::kOk) {
        return StartResult::Started;
    }
    // The client records a movement only once it has sent the pulse: a failure with a
    // movement on record is a pulse whose reply was lost.
    return controller_.getRoofMotion() != RoofMotion::None ? StartResult::Unconfirmed
                                                           : StartResult::Refused;
}

LimitReading ControllerDrive::readLimits() {
    // The completion poll of the movement on record ends that record exactly when the roof
    // arrives, so that an abort afterwards has nothing to stop; with none on record, a plain
    // reading. Polling the other limit would end the record at the wrong moment.
    bool complete = false;
    ResultCode r = rc::kOk;
    switch (controller_.getRoofMotion()) {
        case RoofMotion::Opening:
            r = controller_.isOpenComplete(complete);
            break;
        case RoofMotion::Closing:
            r = controller_.isCloseComplete(complete);
            break;
        case RoofMotion::None:
            r = controller_.getState();
            break;
    }
    if (r != rc::kOk) {
        return LimitReading{};
    }
    return limitsOf(controller_.getRoofState());
}

}  // namespace talvora::motion
