#pragma once

// What the movement lock's holder and its clients share: the line they exchange and how long
// each waits for it. Inside the lock alone (movementlock.cpp, lockserving.cpp).

#include <chrono>
#include <cstddef>
#include <string>

namespace talvora::lockwire {

// How long a client waits for the holder's line; how long the holder waits for a client's.
constexpr auto kLineWait = std::chrono::milliseconds(200);
constexpr auto kAbortAnswerWait = std::chrono::seconds(3);
// How long a stop tries again to be let in while the holder's room is full.
constexpr auto kStopRetry = std::chrono::seconds(2);
// The clients the holder serves at once; a newcomer beyond them lets the oldest go.
constexpr std::size_t kClientsAtOnce = 64;
// Newcomers taken in one round, so that a flood of them cannot keep the holder from the rest.
constexpr int kNewcomersARound = 256;
constexpr std::size_t kLineLength = 64;

// Whether `fd` becomes readable within `bound`.
bool waitReadable(int fd, std::chrono::milliseconds bound);
// One line from `fd` (without its newline), within `bound`; empty when none came.
std::string readLine(int fd, std::chrono::milliseconds bound);
void sendLine(int fd, const std::string& line);
// A holder's name as it may be shown: printable, one line, at most kLineLength.
std::string plainName(std::string text);

}  // namespace talvora::lockwire
