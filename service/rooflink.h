#pragma once

// What the worker drives: the link to a roof and the roof behind it, as the movement
// supervisor sees it. The worker's own is the controller client (ControllerLink); the
// command-line host gives it the loaded plug-in instead, so that every front-end's movements
// are decided by the same worker, by the same rules.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "controllerdrive.h"
#include "ctalvora.h"
#include "roofsentences.h"
#include "settingdefaults.h"

namespace talvora::service {

struct RoofSettings {
    std::string address;
    double pulseSeconds = kDefaultPulseSeconds;
    bool checkSafe = false;
    bool checkMountParked = false;
    double travelTimeoutSeconds = kDefaultTravelSeconds;
    // How long a close refused because the mount is not parked (input 7, or the mount as a
    // front-end knows it) waits for the mount to park before it is refused; 0 refuses at once.
    double mountParkWaitSeconds = kDefaultMountParkWaitSeconds;
    // How long a whole travel has taken, as learned by a front-end (0: not known). It tells a
    // roof that stands part-way from one that moves.
    double learnedTravelSeconds = 0.0;
    // When a movement of another run of this front-end pulsed and never ended (it was killed
    // in travel), in seconds since the epoch; 0 when none. Such a roof may still be moving.
    double unfinishedSinceEpoch = 0.0;
    // How often the roof is read while it stands (a moving one at least every kTravelPoll).
    std::chrono::milliseconds poll{500};
    // The limits and interlocks are read as soon as the link is made, so that the first
    // request is decided on them. A front-end whose first request reads them anyway says no.
    bool readOnLink = true;
};

class RoofLink {
public:
    virtual ~RoofLink() = default;
    // Links to the roof's controller at `address`: 0 with `firmware` (as the controller gave
    // it), else the failure's code with `problem`, a sentence for a person.
    virtual ResultCode link(const std::string& address, std::string& firmware,
                            std::string& problem) = 0;
    // Ends the link; sends nothing.
    virtual void unlink() = 0;
    // The pulse length and the interlocks, from the next exchange on.
    virtual void configure(const RoofSettings& settings) = 0;
    virtual motion::RoofDrive& drive() = 0;
    // While `interrupted` answers true, readings are cut short (a stop is waiting).
    virtual void setInterruption(std::function<bool()> interrupted) = 0;
    // Called as soon as a pulse has left, before its reply; links that cannot tell never call
    // it.
    virtual void setPulseSent(std::function<void()>) {}
    // Each exchange, for a debug log; links that cannot see theirs never call it.
    using ExchangeObserver = CTalvora::ExchangeObserver;
    virtual void setExchangeObserver(ExchangeObserver) {}
};

// The roof through the controller client, owned here.
class ControllerLink : public RoofLink {
public:
    ResultCode link(const std::string& address, std::string& firmware,
                    std::string& problem) override;
    void unlink() override { controller_.Disconnect(); }
    void configure(const RoofSettings& settings) override;
    motion::RoofDrive& drive() override { return drive_; }
    void setInterruption(std::function<bool()> interrupted) override;
    void setPulseSent(std::function<void()> sent) override {
        controller_.setPulseSent(std::move(sent));
    }
    void setExchangeObserver(ExchangeObserver observer) override {
        controller_.setExchangeObserver(std::move(observer));
    }

private:
    CTalvora controller_;
    std::function<bool()> interrupted_;
    motion::ControllerDrive drive_{controller_, [this] { return interrupted_ && interrupted_(); }};
};

}  // namespace talvora::service
