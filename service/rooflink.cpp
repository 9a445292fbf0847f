/*
 * Passes the worker's link, settings and interruption calls to the controller client, turning a
 * failed connection into a sentence.
 */
#include "rooflink.h"

namespace talvora::service {

ResultCode ControllerLink::link(const std::string& address, std::string& firmware,
                                std::string& problem) {
    const ResultCode r = controller_.Connect(address);
    firmware = r == rc::kOk ? controller_.getLinkFirmwareVersion() : "";
    problem = r == rc::kOk ? "" : motion::linkFailureSentence(r, address);
    return r;
}

void ControllerLink::configure(const RoofSettings& settings) {
    controller_.setRelayPulseTime(settings.pulseSeconds);
    controller_.setCheckSafe(settings.checkSafe);
    controller_.setCheckMountParked(settings.checkMountParked);
}

void ControllerLink::setInterruption(std::function<bool()> interrupted) {
    // Copied before the move below empties the parameter: drive_ asks this copy, while the client
    // keeps its own.
    interrupted_ = interrupted;
    controller_.setInterruption(std::move(interrupted));
}

}  // namespace talvora::service
