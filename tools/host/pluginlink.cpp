#include "pluginlink.h"

namespace talvora::host {

int establishLinkAndHear(DomeDriverInterface& dome, const std::string& address,
                         std::string& heard) {
    heard.clear();
    const auto from = std::chrono::steady_clock::now();
    const int linked = dome.establishLink();
    // A link check that failed sooner than a silent controller lets it failed on something the
    // controller said: one more question (a round trip) tells what.
    if (linked == rc::kNoVersion && std::chrono::steady_clock::now() - from < kReplyTimeout) {
        CTalvora diagnose;
        diagnose.setExchangeObserver(
            [&heard](std::string_view, std::string_view reply, ResultCode,
                     std::chrono::milliseconds) { heard = std::string(reply); });
        diagnose.Connect(address);
    }
    return linked;
}

ResultCode PluginLink::link(const std::string& address, std::string& firmware,
                            std::string& problem) {
    firmware.clear();
    std::string heard;
    if (const int linked = establishLinkAndHear(dome_, address, heard); linked != 0) {
        problem = explain_(linked, heard);
        return linked;
    }
    if (const ResultCode r = probe_.connectUnchecked(address); r != rc::kOk) {
        dome_.terminateLink();
        problem = explain_(r, "");
        return r;
    }
    return rc::kOk;
}

void PluginLink::unlink() {
    dome_.terminateLink();
    probe_.Disconnect();
}

void PluginLink::configure(const service::RoofSettings& settings) {
    // The plug-in keeps its own pulse length and interlocks, from the same settings file; the
    // probe reads the interlocks that they turn on.
    probe_.setCheckSafe(settings.checkSafe);
    probe_.setCheckMountParked(settings.checkMountParked);
}

void PluginLink::setInterruption(std::function<bool()> interrupted) {
    interrupted_ = interrupted;
    probe_.setInterruption(std::move(interrupted));
}

}  // namespace talvora::host
