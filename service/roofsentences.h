#pragma once

// What the front-ends tell a person about the roof, in one place beside the worker that decides
// (the decisions' own words are in decision.cpp): how a movement ended, why a start was
// refused, why a link failed. Each sentence says what happened and what to check.

#include <string>

#include "ctalvora.h"
#include "movementsupervisor.h"

namespace talvora::motion {

// The sentence for the event of `report`, for a movement with that travel time-out. Empty for
// events that need no word (None, Started) and for Aborted, whose wording depends on who
// asked.
std::string movementSentence(const Report& report, double timeoutSeconds);
// What a stop did, as the report of the stop tells it ("a stop pulse was sent, and the roof
// stands part-way"), from what was read, never from what was not.
std::string stopOutcome(const Report& report);

// Which step of a refused start failed (see RefusalCause), found by asking the controller the
// questions the client asks before it pulses: the limits, then each enabled interlock. For a
// front-end that has nothing better than a bare refusal (the plug-in's 206).
RefusalCause findRefusal(CTalvora& controller);
// The same, as part of a sentence; empty when everything allows now.
std::string refusalReason(CTalvora& controller);

// Why CTalvora::Connect failed with `code`, for `address`.
std::string linkFailureSentence(ResultCode code, const std::string& address);

const char* limitName(Direction direction);
// "safe-to-move interlock (input 2)", "mount-parked interlock (input 7)".
const char* interlockName(Interlock which);

}  // namespace talvora::motion
