#include "plugindrive.h"

#include "controllerdrive.h"

namespace talvora::host {

using motion::Direction;
using motion::LimitReading;
using motion::StartResult;

motion::Start PluginDrive::start(Direction direction) {
    // The plug-in's own questions before its pulse cannot be cut short: a stop asked for by
    // now keeps it from being called at all.
    if (interrupted()) {
        return StartResult::Cancelled;
    }
    const int result = direction == Direction::Open ? dome_.dapiOpen() : dome_.dapiClose();
    if (result == 0) {
        record_ = direction;
        return StartResult::Started;
    }
    // The plug-in's 206 covers a refusing interlock, a failed reading before the pulse and a
    // pulse whose reply was lost, and it tells no more. Asking its questions again tells a
    // refusal from a lost reply; a stop that cut the questions short leaves it a pulse that
    // may have gone out, which the supervisor follows and stops.
    if (!interrupted()) {
        const motion::RefusalCause refusal = motion::findRefusal(probe_);
        if (refusal.kind != motion::RefusalCause::Kind::None) {
            return {StartResult::Refused, refusal};
        }
    }
    record_ = direction;
    return StartResult::Unconfirmed;
}

bool PluginDrive::stop() {
    // The plug-in answers 0 whatever became of its pulse, and pulses only for a movement it
    // has on record: the one it started for us.
    const bool pulsed = record_.has_value();
    dome_.dapiAbort();
    record_.reset();
    return pulsed;
}

std::optional<bool> PluginDrive::readLimitNow(Direction direction) {
    return motion::readLimitNow(probe_, direction);
}

bool PluginDrive::pulseOnce() {
    return motion::pulseOnce(probe_);
}

motion::InterlockCheck PluginDrive::checkInterlocks() {
    motion::InterlockCheck check = motion::readInterlocks(probe_);
    check.cancelled = check.failed() && interrupted();
    return check;
}

LimitReading PluginDrive::readLimits() {
    if (probe_.getState() != 0) {
        LimitReading failed;
        failed.cancelled = interrupted();
        return failed;
    }
    const LimitReading reading = motion::limitsOf(probe_);
    if (record_ && reading.at(*record_)) {
        bool complete = false;
        const int polled = *record_ == Direction::Open ? dome_.dapiIsOpenComplete(&complete)
                                                       : dome_.dapiIsCloseComplete(&complete);
        if (polled == 0 && complete) {
            record_.reset();
        }
    }
    return reading;
}

}  // namespace talvora::host
