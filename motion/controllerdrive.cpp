#include "controllerdrive.h"

namespace talvora::motion {

LimitReading limitsOf(const CTalvora& controller) {
    // The values themselves, not the roof state: the state cannot tell both limits on from a
    // value that is neither 0 nor 1, nor either of them from a roof between its limits.
    const CTalvora::LimitInputs& in = controller.getLimitInputs();
    const auto binary = [](const std::optional<int>& v) { return v == 0 || v == 1; };
    LimitReading r;
    r.ok = binary(in.open) && binary(in.closed);
    r.open = r.ok && in.open == 1;
    r.closed = r.ok && in.closed == 1;
    return r;
}

RefusalCause refusalOf(const CTalvora::Refusal& r) {
    RefusalCause cause;
    switch (r.step) {
        case CTalvora::RefusedBy::None:
            break;
        case CTalvora::RefusedBy::Reading:
            cause.kind = RefusalCause::Kind::Reading;
            break;
        case CTalvora::RefusedBy::SafeToMove:
        case CTalvora::RefusedBy::MountParked:
            cause.kind = RefusalCause::Kind::Interlock;
            cause.interlock = r.step == CTalvora::RefusedBy::SafeToMove ? Interlock::SafeToMove
                                                                        : Interlock::MountParked;
            cause.answered = r.answered;
            break;
    }
    return cause;
}

InterlockCheck readInterlocks(CTalvora& controller) {
    InterlockCheck check;
    const bool enabled[2] = {controller.getCheckSafe(), controller.getCheckMountParked()};
    for (int i = 0; i < 2; ++i) {
        if (!enabled[i]) {
            continue;
        }
        bool allows = false;
        const ResultCode r =
            i == 0 ? controller.getSafeState(allows) : controller.getSafeMountState(allows);
        check.readings[i] = r != rc::kOk ? InterlockReading::Failed
                            : allows     ? InterlockReading::Allows
                                         : InterlockReading::Refuses;
    }
    return check;
}

InterlockCheck ControllerDrive::checkInterlocks() {
    InterlockCheck check = readInterlocks(controller_);
    check.cancelled = check.failed() && cancelled();
    return check;
}

Start ControllerDrive::start(Direction direction) {
    // The supervisor has just read the limits through this client: they are not read again.
    Pulse pulse = Pulse::NotSent;
    CTalvora::Refusal refusal;
    controller_.moveAfterReading(
        direction == Direction::Open ? RoofMotion::Opening : RoofMotion::Closing, pulse, refusal);
    switch (pulse) {
        case Pulse::Answered:
            return StartResult::Started;
        case Pulse::Unanswered:
            return StartResult::Unconfirmed;
        case Pulse::NotSent:
            break;
    }
    return cancelled() ? Start(StartResult::Cancelled)
                       : Start(StartResult::Refused, refusalOf(refusal));
}

bool ControllerDrive::stop() {
    Pulse pulse = Pulse::NotSent;
    controller_.abortMove(pulse);
    return pulse != Pulse::NotSent;
}

std::optional<bool> readLimitNow(CTalvora& controller, Direction direction) {
    bool on = false;
    if (controller.readLimitNow(direction == Direction::Open, on) != rc::kOk) {
        return std::nullopt;
    }
    return on;
}

bool pulseOnce(CTalvora& controller) {
    Pulse pulse = Pulse::NotSent;
    controller.pulseRelayOnce(pulse);
    return pulse != Pulse::NotSent;
}

std::optional<bool> ControllerDrive::readLimitNow(Direction direction) {
    return motion::readLimitNow(controller_, direction);
}

bool ControllerDrive::pulseOnce() {
    return motion::pulseOnce(controller_);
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
        LimitReading failed;
        failed.cancelled = cancelled();
        return failed;
    }
    return limitsOf(controller_);
}

}  // namespace talvora::motion
