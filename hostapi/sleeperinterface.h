#pragma once

// The host's sleep service. Handed to every driver; this one never calls it.
class SleeperInterface {
public:
    virtual ~SleeperInterface() = default;
};
