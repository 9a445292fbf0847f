#include "plugindrive.h"

#include "controllerdrive.h"

namespace talvora::host {

using motion::Direction;
using motion::LimitReading;
using motion::StartResult;

PluginDrive::PluginDrive(DomeDriverInterface& dome, CTalvora& probe,
                         std::function<bool()> interrupted, std::function<std::string()> diagnose)
    : dome_(dome),
      probe_(probe),
      interrupted_(std::move(interrupted)),
      diagnose_(std::move(diagnose)) {}

StartResult PluginDrive::start(Direction direction) {
    refusal_.clear();
    const int result = direction == Direction::Open ? dome_.dapiOpen() : dome_.dapiClose();
    if (result == 0) {
        record_ = direction;
        return StartResult::Started;
    }
    if (result != 206) {
        refusal_ = "the plug-in answered error " + std::to_string(result);
        return StartResult::Refused;
    }
    // 206 covers a refusing interlock, a failed reading before the pulse and a pulse whose
    // reply was lost. Asking the same questions again tells them apart; a Ctrl-C that cut
    // the exchange short is taken as a pulse that may have gone out.
    if (!interrupted_()) {
        refusal_ = diagnose_();
    }
    if (!refusal_.empty()) {
        return StartResult::Refused;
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

motion::InterlockCheck PluginDrive::checkInterlocks() {
    return motion::readInterlocks(probe_);
}

LimitReading PluginDrive::readLimits() {
    if (probe_.getState() != 0) {
        return LimitReading{};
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
