#pragma once

// The controller's UDP command protocol: the command texts and the pure rules for reading a
// reply. Nothing here does I/O.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora {

// The pieces of one reply split at ':'. Field 1 carries the value.
using ReplyFields = std::vector<std::string>;

// Result of every controller-client and driver operation; 0 is success.
using ResultCode = int;

namespace rc {
constexpr ResultCode kOk = 0;
constexpr ResultCode kNotConnected = 1;  // the controller link is not open
constexpr ResultCode kNoReply = 3;       // a receive failed or timed out
constexpr ResultCode kTimeoutSetup = 4;  // the socket's time-outs could not be set
constexpr ResultCode kEmptyText = 6;     // a reply text to be split was empty
constexpr ResultCode kLinkFailed = 201;  // socket creation or address resolution failed
constexpr ResultCode kNoVersion = 203;   // the link check (version query) failed
constexpr ResultCode kCommandFailed = 206;
constexpr ResultCode kFormUnavailable = 211;
constexpr ResultCode kNotLinked = 215;
}  // namespace rc

constexpr unsigned short kControllerPort = 10000;
constexpr char kTerminator = '#';
constexpr char kFieldSeparator = ':';

// Every text sent to the controller.
namespace command {
constexpr const char* kFirmwareVersion = "!seletek version#";
constexpr const char* kReadOpenLimit = "!relio sndgrd 0 0#";    // input 0: 1 = fully open
constexpr const char* kReadClosedLimit = "!relio sndgrd 0 1#";  // input 1: 1 = fully closed
constexpr const char* kReadSafeToMove = "!relio sndgrd 0 2#";   // input 2: 0 = may move
constexpr const char* kReadMountParked = "!relio sndgrd 0 7#";  // input 7: 0 = parked
constexpr std::string_view kRelayPulsePrefix = "!relio rlpulse 0 0 ";
}  // namespace command

// The relay-pulse command for a pulse of `milliseconds`: the prefix, the number in decimal, '#'.
std::string relayPulseCommand(int milliseconds);

// Splits `text` at `separator` into `fields`. An empty piece before a separator is a field;
// the empty piece after a separator that ends the text is not. Returns 6 and leaves `fields`
// alone when `text` is empty, else 0. Existing elements are reused, so a caller that keeps the
// same list across replies allocates nothing once the list has grown.
ResultCode splitFields(std::string_view text, ReplyFields& fields, char separator);

// True when the field holds the lower-case token "error" anywhere.
bool hasErrorToken(std::string_view field);

// The number at the start of an input field: leading white space, an optional sign, decimal
// digits, and the rest ignored. Empty when there is no digit there or the number does not fit
// in 32 bits; callers treat that as a reading other than 0 and 1.
std::optional<int> parseInputValue(std::string_view field);

// Whether an interlock's reply lets the roof move: only a field 1 whose value is 0 does. A
// reply of fewer than two fields carries no value, and no value is no permission.
bool interlockAllows(const ReplyFields& fields);

// Text that came from the controller, as any output may show it (a terminal, JSON, INDI, a
// page): printable ASCII kept, a backslash doubled, every other byte as \xHH. Nothing the
// controller says can then re-title a terminal or break a JSON encoder.
std::string showable(std::string_view text);

}  // namespace talvora
