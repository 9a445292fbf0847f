/*
 * Lets a driver report its version as a number and its description as text.
 */
#pragma once

class BasicStringInterface;

// Identity of the driver itself.
class DriverInfoInterface {
public:
    virtual ~DriverInfoInterface() = default;
    virtual double driverInfoVersion() const = 0;
    virtual void driverInfoDetailedInfo(BasicStringInterface& text) const = 0;
};
