#pragma once

// The controller's command texts as they appear on the wire, written out here rather than
// taken from the client's own table, so that a typo there shows up in the tests.

#include <string>

namespace talvora::testing::wire {

inline const std::string kVersion = "!seletek version#";
inline const std::string kOpen = "!relio sndgrd 0 0#";
inline const std::string kClosed = "!relio sndgrd 0 1#";
inline const std::string kSafe = "!relio sndgrd 0 2#";
inline const std::string kMount = "!relio sndgrd 0 7#";
inline const std::string kPulse = "!relio rlpulse 0 0 1000#";

}  // namespace talvora::testing::wire
