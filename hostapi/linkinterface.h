#pragma once

// Opening and closing the connection to the device.
class LinkInterface {
public:
    virtual ~LinkInterface() = default;
    virtual int establishLink() = 0;
    virtual int terminateLink() = 0;
    virtual bool isLinked() const = 0;
    virtual bool isEstablishLinkAbortable() const { return false; }
};
