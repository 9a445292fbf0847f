#pragma once

// What every driver object is, whatever its kind of device.
class DriverRootInterface {
public:
    enum DeviceType { DT_DOME = 5 };

    virtual ~DriverRootInterface() = default;
    virtual int deviceType() = 0;
    // Writes the view of this object that implements the named optional interface into
    // *pointer, or null when the object does not implement it. Returns 0.
    virtual int queryAbstraction(const char* identifier, void** pointer) = 0;
};
