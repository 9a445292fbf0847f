#pragma once

// The host's serial port service. Handed to every driver; this one never calls it.
class SerXInterface {
public:
    virtual ~SerXInterface() = default;
};
