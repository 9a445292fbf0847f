#pragma once

#define DomeHasHighlyRelaibleOpenCloseSensors_Name \
    "com.bisque.TheSkyX.DomeHasHighlyRelaibleOpenCloseSensors/1.0"

// Marker: the dome's open and closed sensors can be trusted, so the host may rely on the
// open and close completion polls alone.
class DomeHasHighlyRelaibleOpenCloseSensors {
public:
    virtual ~DomeHasHighlyRelaibleOpenCloseSensors() = default;
};
