#pragma once

// The least a movement supervisor needs of a roof: start it one way, send the stop pulse, and
// read the two limit inputs. Each front-end adapts its own host to this: the command-line host
// over the plug-in's operations, the INDI driver over the controller client.

namespace talvora::motion {

enum class Direction { Open, Close };

inline Direction opposite(Direction d) {
    return d == Direction::Open ? Direction::Close : Direction::Open;
}

// One reading of the two limit inputs.
struct LimitReading {
    bool ok = false;  // false: the reading failed, and the two limits below mean nothing
    bool open = false;
    bool closed = false;

    bool atLimit() const { return ok && (open != closed); }
    bool at(Direction d) const {
        return ok && (d == Direction::Open ? open && !closed : closed && !open);
    }
    bool between() const { return ok && !open && !closed; }
};

enum class StartResult {
    Started,      // the pulse went out and the controller answered it
    Unconfirmed,  // the pulse went out but its reply was lost: the roof may be moving
    Refused,      // nothing was pulsed: an interlock refused, or a reading before it failed
};

class RoofDrive {
public:
    virtual ~RoofDrive() = default;
    // Checks what the drive checks before a movement (the interlocks) and pulses the relay.
    virtual StartResult start(Direction direction) = 0;
    // The stop pulse for the movement under way. A pulse is a pulse: on a single-button drive
    // it starts a standing roof, which is why the supervisor decides when to send it.
    virtual void stop() = 0;
    virtual LimitReading readLimits() = 0;
};

}  // namespace talvora::motion
