#pragma once

// The roof's worker over the loaded plug-in: the same worker, and so the same rules, as every
// other front-end's, with the plug-in for its pulses and a controller client of the tool's own
// (the probe) for its readings.

#include <functional>
#include <string>

#include "domedriverinterface.h"
#include "plugindrive.h"
#include "rooflink.h"

namespace talvora::host {

// The plug-in's establishLink: its result, and when the check failed on something the controller
// said, what it said to the version query (asked once more), in `heard`; empty otherwise.
int establishLinkAndHear(DomeDriverInterface& dome, const std::string& address, std::string& heard);

class PluginLink : public service::RoofLink {
public:
    // Words a failed link check: the plug-in's code, and what the controller answered to the
    // version query (empty when nothing).
    using Explain = std::function<std::string(int code, const std::string& heard)>;
    PluginLink(DomeDriverInterface& dome, Explain explain)
        : dome_(dome), explain_(std::move(explain)) {}

    // Links the plug-in; the probe then opens its socket and asks nothing, since the plug-in
    // has just checked the link. No firmware is asked for.
    ResultCode link(const std::string& address, std::string& firmware,
                    std::string& problem) override;
    void unlink() override;
    void configure(const service::RoofSettings& settings) override;
    motion::RoofDrive& drive() override { return drive_; }
    void setInterruption(std::function<bool()> interrupted) override;

private:
    DomeDriverInterface& dome_;
    Explain explain_;
    CTalvora probe_;
    std::function<bool()> interrupted_;
    PluginDrive drive_{dome_, probe_, [this] { return interrupted_ && interrupted_(); }};
};

}  // namespace talvora::host
