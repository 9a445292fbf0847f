/*
 * Compares records and snapshots field by field through tuples of references, copying no strings;
 * a snapshot is its record, its limits and its own fields.
 */
#include "roofsnapshot.h"

#include <tuple>

namespace talvora::service {

namespace {

// The tuple refers into `r`, so it must not outlive it.
auto fieldsOf(const motion::LimitReading& r) {
    return std::tie(r.ok, r.open, r.closed, r.cancelled);
}

}  // namespace

bool RoofRecord::operator==(const RoofRecord& o) const {
    const auto fields = [](const RoofRecord& r) {
        return std::tie(r.linkAttempts, r.finished, r.lastFailed, r.handled, r.wholeTravels,
                        r.wholeTravelSeconds, r.lastMessage, r.lastError, r.lastMessageAt,
                        r.lastErrorAt);
    };
    return fields(*this) == fields(o);
}

bool RoofSnapshot::operator==(const RoofSnapshot& o) const {
    // A field left out here could change and the snapshots still compare equal.
    const auto fields = [](const RoofSnapshot& s) {
        return std::tie(s.linked, s.firmware, s.limitsRead, s.readingsLost, s.interlocks[0],
                        s.interlocks[1], s.moving, s.direction, s.movingSince, s.directionKnown,
                        s.knownSince, s.stoppedByUs, s.mayBeMoving, s.knownBy, s.waitingForMount,
                        s.mountWaitUntil, s.closeGivenUp, s.movingFor);
    };
    // The cast picks the record's comparison; without it this operator would call itself
    // endlessly.
    return static_cast<const RoofRecord&>(*this) == o && fieldsOf(limits) == fieldsOf(o.limits) &&
           fields(*this) == fields(o);
}

}  // namespace talvora::service
