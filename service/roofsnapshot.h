#pragma once

// What the worker tells its front-end: the snapshot of the roof as of its last step, and the
// messages it says. A snapshot is one value: what a link made is reset by a new one
// (RoofSnapshot), what is kept across links is its record (RoofRecord).

#include <chrono>
#include <string>

#include "movementsupervisor.h"

namespace talvora::service {

struct Message {
    enum class Level { Debug, Info, Error };
    Level level = Level::Info;
    std::string text;
    // With a message about the movement (its start, a turn, its end): the supervisor's report.
    bool about = false;
    motion::Report report;
    // Who asked for what it is about (the request decided, or the movement or wait under
    // way): as the front-end named it ("the guard", "Alpaca client 192.168.1.20"); empty when
    // nobody did (a reading, a link lost).
    std::string who;
};

using motion::InterlockReading;

// The longest time between two readings of a moving roof, whatever the period for a standing
// one: a limit reached is known within it (and an exchange), for every front-end.
constexpr std::chrono::milliseconds kTravelPoll{150};
// How long readings may fail before the roof's state counts as unknown, as in a movement.
constexpr std::chrono::seconds kReadingsLost{5};

// What the worker keeps across links: the requests it has answered, what it has learned of
// the roof, and what it said last.
struct RoofRecord {
    unsigned linkAttempts = 0;  // finished link attempts, failed or not
    // The number of the last Open or Close request that has ended, and whether it failed.
    unsigned finished = 0;
    bool lastFailed = false;
    unsigned handled = 0;  // the number of the last request of any kind taken from the queue
    // The whole travels seen (from one limit to the other, or from a wrong-way pulse), and the
    // time the last one took: what a front-end's progress measures against.
    unsigned wholeTravels = 0;
    double wholeTravelSeconds = 0;
    // The last sentence said, and the last error, as the log has them.
    std::string lastMessage;
    std::string lastError;  // cleared by a later success: a link made, a movement arrived
    std::chrono::system_clock::time_point lastMessageAt{};
    std::chrono::system_clock::time_point lastErrorAt{};

    bool operator==(const RoofRecord& o) const;
};

// What the worker knows, as of its last step: its record, and what this link has found.
struct RoofSnapshot : RoofRecord {
    RoofSnapshot() = default;
    // A snapshot with nothing of a link: `record` kept, everything else as before a link.
    explicit RoofSnapshot(const RoofRecord& record) : RoofRecord(record) {}

    bool linked = false;
    std::string firmware;
    motion::LimitReading limits;  // the latest reading (ok false when it failed)
    bool limitsRead = false;      // a reading has been tried on this link, failed or not
    // No reading has succeeded for kReadingsLost: the roof's state is not known (one lost now
    // and then is not that).
    bool readingsLost = false;
    // Safe to move (input 2), mount parked (input 7): read while the roof stands and on every
    // poll of a movement.
    InterlockReading interlocks[2] = {InterlockReading::Off, InterlockReading::Off};
    bool moving = false;
    motion::Direction direction = motion::Direction::Open;
    // Since the movement under way was asked for.
    std::chrono::steady_clock::time_point movingSince{};
    // Whether the way it goes is known: from a limit, or once a one-button drive that started
    // part-way has turned. Since when it runs the way it goes (the time a whole travel counts
    // from).
    bool directionKnown = false;
    std::chrono::steady_clock::time_point knownSince{};
    // Our own stop left it standing part-way, and no reading has changed since.
    bool stoppedByUs = false;
    // Found between its limits on a new link while a movement may still be under way (the
    // link went, or the program that moved it ended, in travel): no pulse goes to it until it
    // reaches a limit or `knownBy`, a whole travel after that movement's pulse (the travel
    // time-out when no whole travel is known).
    bool mayBeMoving = false;
    std::chrono::steady_clock::time_point knownBy{};
    // A close waits for the mount to park (nothing sent yet), until `mountWaitUntil`.
    bool waitingForMount = false;
    std::chrono::steady_clock::time_point mountWaitUntil{};
    // The wait ran out and the close was given up, after its request was answered: that
    // stands until the next request or a change of the limits.
    bool closeGivenUp = false;
    // Who asked for the movement under way, or the close that waits for the mount.
    std::string movingFor;

    bool operator==(const RoofSnapshot& o) const;
};

}  // namespace talvora::service
