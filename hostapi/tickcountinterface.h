#pragma once

// The host's tick counter. Handed to every driver; this one never calls it.
class TickCountInterface {
public:
    virtual ~TickCountInterface() = default;
};
