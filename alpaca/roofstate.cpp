#include "roofstate.h"

namespace talvora::alpaca {

using motion::Direction;

// A close that waits for the mount to park is a close under way, as ASCOM's clients see it:
// they poll while Closing and take Open as its end.
bool slewing(const View& v) {
    return v.roof.moving || v.roof.waitingForMount;
}

Direction slewDirection(const View& v) {
    return v.roof.waitingForMount ? Direction::Close : v.roof.direction;
}

// Nothing in the way leaves the Hindrance as constructed. An interlock that is off or not read yet
// does not hinder here, while safety() refuses an unread one.
Hindrance hindrance(const View& v, Direction d) {
    Hindrance h;
    if (slewing(v)) {
        h.kind = Hindrance::Kind::Moving;
        h.moving = slewDirection(v);
    } else if (v.roof.limits.at(d)) {
        h.kind = Hindrance::Kind::AlreadyThere;
    } else {
        for (int i = 0; i < 2; ++i) {
            const service::InterlockReading reading = v.roof.interlocks[i];
            if (reading == service::InterlockReading::Refuses ||
                reading == service::InterlockReading::Failed) {
                h.kind = Hindrance::Kind::Interlock;
                h.interlock = static_cast<motion::Interlock>(i);
                // True for an interlock that said no, false for one whose reading failed.
                h.answered = reading == service::InterlockReading::Refuses;
                break;
            }
        }
    }
    return h;
}

Shutter shutterStatus(const View& v) {
    // Tested before closeGivenUp, so a roof that moves again shows its movement rather than the
    // error.
    if (slewing(v)) {
        return slewDirection(v) == Direction::Open ? Shutter::Opening : Shutter::Closing;
    }
    if (v.roof.closeGivenUp) {
        // CloseShutter was answered at once; that the close was given up shows here.
        return Shutter::Error;
    }
    const motion::LimitReading& l = v.roof.limits;
    if (l.at(Direction::Open)) {
        return Shutter::Open;
    }
    if (l.at(Direction::Close)) {
        return Shutter::Closed;
    }
    // Both limits on, no reading, or standing part-way: never Open before it is open.
    return Shutter::Error;
}

const char* roofWord(const View& v) {
    const motion::LimitReading& l = v.roof.limits;
    if (!v.roof.linked || !v.roof.limitsRead || v.roof.readingsLost) {
        return "unknown";
    }
    if (slewing(v)) {
        return slewDirection(v) == Direction::Open ? "opening" : "closing";
    }
    if (!l.ok || (l.at(Direction::Open) && l.at(Direction::Close))) {
        return "unknown";
    }
    if (l.at(Direction::Open)) {
        return "open";
    }
    if (l.at(Direction::Close)) {
        return "closed";
    }
    // Between its limits: standing, unless another program moves it or a movement may go on.
    return v.holder.empty() && !v.roof.mayBeMoving ? "stopped" : "unknown";
}

Safety safety(const View& v) {
    const auto unsafe = [](std::string why) { return Safety{false, std::move(why)}; };
    // The guard's verdict overrides all the others, and its own words become the reason.
    if (v.guardUnsafe) {
        return unsafe(v.guardSays);
    }
    if (!v.roof.linked) {
        return unsafe(v.linkPending ? "the roof is being linked to the controller"
                                    : "the roof is not linked to the controller");
    }
    // Two polls: one reading late is no news yet; two are.
    if (v.readingAgeSeconds < 0 || v.readingAgeSeconds > 2 * v.pollSeconds + 0.25 ||
        !v.roof.limits.ok) {
        // With a poll every 1 s, an age of 2.25 s still passes and 2.3 s does not; a negative age
        // is refused at any poll.
        return unsafe("the controller gives no fresh reading of the roof");
    }
    if (slewing(v)) {
        return unsafe(slewDirection(v) == Direction::Open ? "the roof is opening"
                                                          : "the roof is closing");
    }
    if (!v.holder.empty()) {
        return unsafe(v.holder + " moves the roof");
    }
    const motion::LimitReading& l = v.roof.limits;
    // Must precede the single limits, or contradictory switches could be reported as a plain open
    // or closed roof.
    if (l.both()) {
        return unsafe("both limit switches read on");
    }
    if (l.at(Direction::Close)) {
        return unsafe("the roof is closed");
    }
    if (!l.at(Direction::Open)) {
        return unsafe("the roof stands between its limits");
    }
    for (int i = 0; i < 2; ++i) {
        const service::InterlockReading reading = v.roof.interlocks[i];
        // Only these two readings pass; any other makes the roof unsafe, and the lowest-numbered
        // such interlock gives the reason.
        if (reading == service::InterlockReading::Off ||
            reading == service::InterlockReading::Allows) {
            continue;
        }
        const std::string name = motion::interlockName(static_cast<motion::Interlock>(i));
        return unsafe("the " + name +
                      (reading == service::InterlockReading::Refuses  ? " refuses"
                       : reading == service::InterlockReading::Failed ? " gives no reading"
                                                                      : " is not read yet"));
    }
    return {true, ""};
}

std::string safetySentence(const Safety& s) {
    return s.safe ? "Safe for imaging" : "Not safe for imaging: " + s.reason;
}

}  // namespace talvora::alpaca
