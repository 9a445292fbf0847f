/*
 * Joins the driver root, link, hardware and driver identity interfaces into one abstract type and
 * adds the dome operations. An operation such as opening reports only success or an error number
 * from its own call; whether it has finished is asked separately through the matching completion
 * method, which answers through a bool pointer.
 */
#pragma once

#include "driverinfointerface.h"
#include "driverrootinterface.h"
#include "hardwareinfointerface.h"
#include "linkinterface.h"

class BasicStringInterface;

// A dome driver. The host calls every operation through this view's slots, in this order.
// Each dome operation returns 0 on success or a host error number.
class DomeDriverInterface : public DriverRootInterface,
                            public LinkInterface,
                            public HardwareInfoInterface,
                            public DriverInfoInterface {
public:
    ~DomeDriverInterface() override = default;

    // Under the Itanium C++ ABI, repeating these functions inherited from the secondary bases
    // gives them entries in this class's primary table too, ahead of the dome operations. Removing
    // or reordering a line would therefore shift the later slots.
    int establishLink() override = 0;
    int terminateLink() override = 0;
    bool isLinked() const override = 0;

    void deviceInfoNameShort(BasicStringInterface& text) const override = 0;
    void deviceInfoNameLong(BasicStringInterface& text) const override = 0;
    void deviceInfoDetailedDescription(BasicStringInterface& text) const override = 0;
    void deviceInfoFirmwareVersion(BasicStringInterface& text) override = 0;
    void deviceInfoModel(BasicStringInterface& text) override = 0;

    void driverInfoDetailedInfo(BasicStringInterface& text) const override = 0;
    double driverInfoVersion() const override = 0;

    virtual int dapiGetAzEl(double* azimuth, double* elevation) = 0;
    virtual int dapiGotoAzEl(double azimuth, double elevation) = 0;
    virtual int dapiAbort() = 0;
    virtual int dapiOpen() = 0;
    virtual int dapiClose() = 0;
    virtual int dapiPark() = 0;
    virtual int dapiUnpark() = 0;
    virtual int dapiFindHome() = 0;
    virtual int dapiIsGotoComplete(bool* complete) = 0;
    virtual int dapiIsOpenComplete(bool* complete) = 0;
    virtual int dapiIsCloseComplete(bool* complete) = 0;
    virtual int dapiIsParkComplete(bool* complete) = 0;
    virtual int dapiIsUnparkComplete(bool* complete) = 0;
    virtual int dapiIsFindHomeComplete(bool* complete) = 0;
    virtual int dapiSync(double azimuth, double elevation) = 0;
};
