/*
 * Supplies texts describing the device; the names and description come from const methods, while
 * firmware version and model do not, so an implementation may change state when answering.
 */
#pragma once

class BasicStringInterface;

// Identity of the device behind the driver.
class HardwareInfoInterface {
public:
    virtual ~HardwareInfoInterface() = default;
    virtual void deviceInfoNameShort(BasicStringInterface& text) const = 0;
    virtual void deviceInfoNameLong(BasicStringInterface& text) const = 0;
    virtual void deviceInfoDetailedDescription(BasicStringInterface& text) const = 0;
    virtual void deviceInfoFirmwareVersion(BasicStringInterface& text) = 0;
    virtual void deviceInfoModel(BasicStringInterface& text) = 0;
};
