#pragma once

// The least a movement supervisor needs of a roof: start it one way, send the stop pulse, and
// read the two limit inputs. Each front-end adapts its own host to this: the command-line host
// over the plug-in's operations, the INDI driver over the controller client.

#include <optional>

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
    // Not taken at all: the front-end has something more urgent to do (a stop). Neither a
    // failure nor a reading.
    bool cancelled = false;

    bool atLimit() const { return ok && (open != closed); }
    bool at(Direction d) const {
        return ok && (d == Direction::Open ? open && !closed : closed && !open);
    }
    bool between() const { return ok && !open && !closed; }
    // Both limits on: a reading that cannot be true, a switch or its wiring is broken.
    bool both() const { return ok && open && closed; }
    bool same(const LimitReading& o) const {
        return ok && o.ok && open == o.open && closed == o.closed;
    }
};

// The two interlocks: safe to move (input 2) and mount parked (input 7).
enum class Interlock { SafeToMove = 0, MountParked = 1 };
// The last reading of one interlock input.
enum class InterlockReading { Off, NotYetRead, Failed, Allows, Refuses };

struct InterlockCheck {
    InterlockReading readings[2] = {InterlockReading::Off, InterlockReading::Off};
    bool cancelled = false;  // as LimitReading::cancelled

    bool failed() const {
        return readings[0] == InterlockReading::Failed || readings[1] == InterlockReading::Failed;
    }
    // The first interlock that refuses, if any.
    bool refuses(Interlock& which) const {
        for (int i = 0; i < 2; ++i) {
            if (readings[i] == InterlockReading::Refuses) {
                which = static_cast<Interlock>(i);
                return true;
            }
        }
        return false;
    }
};

// Which step of a refused start failed.
struct RefusalCause {
    enum class Kind { None, Reading, Interlock };
    Kind kind = Kind::None;  // None: everything allows now (a reply got lost)
    Interlock interlock = Interlock::SafeToMove;
    bool answered = true;  // with Interlock: it refuses (true) or did not answer
};

enum class StartResult {
    Started,      // the pulse went out and the controller answered it
    Unconfirmed,  // the pulse went out but its reply was lost: the roof may be moving
    Refused,      // nothing was pulsed: an interlock refused, or a reading before it failed
    Cancelled,    // nothing was pulsed: a stop was asked for before the pulse could leave
};

// What became of a start, as the operation that tried it tells: with Refused, which step
// refused (a drive that cannot tell leaves it None).
struct Start {
    StartResult result = StartResult::Refused;
    RefusalCause refusal;

    Start(StartResult r, RefusalCause why = {}) : result(r), refusal(why) {}
    bool operator==(StartResult r) const { return result == r; }
    bool operator!=(StartResult r) const { return result != r; }
};

class RoofDrive {
public:
    virtual ~RoofDrive() = default;
    // Checks what the drive checks before a movement (the interlocks) and pulses the relay.
    // The result is what became of that pulse, as the operation that sent it tells.
    virtual Start start(Direction direction) = 0;
    // The stop pulse for the movement under way. A pulse is a pulse: on a single-button drive
    // it starts a standing roof, which is why the supervisor decides when to send it. True when
    // the pulse left, answered or not.
    virtual bool stop() = 0;
    // The movement has ended without a stop pulse (arrived, timed out, given up, refused):
    // whatever the drive keeps of it goes, so that nothing later pulses in its name.
    virtual void forget() {}
    virtual LimitReading readLimits() = 0;
    // Reads the limit of `direction` alone, in one exchange that no waiting stop cuts short:
    // what a stop pulse is decided on, just before it leaves. Empty when the reading failed.
    virtual std::optional<bool> readLimitNow(Direction direction) {
        const LimitReading r = readLimits();
        if (!r.ok) {
            return std::nullopt;
        }
        return direction == Direction::Open ? r.open : r.closed;
    }
    // One pulse with no movement on record: it stops a roof that a stop pulse met just after
    // the roof had arrived, and so started again. True when it left.
    virtual bool pulseOnce() { return false; }
    // Reads the interlocks that are turned on (those turned off read Off, with no exchange).
    virtual InterlockCheck checkInterlocks() { return {}; }
};

}  // namespace talvora::motion
