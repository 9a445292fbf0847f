#pragma once

// The one thread that talks to the roof controller for the INDI driver. INDI serves every
// client from one thread, and an exchange can take half a second (a movement, several): so
// the INDI thread only queues requests here and publishes the latest snapshot, and this
// thread owns the controller client, the movement supervisor and every pulse. Nothing here
// knows INDI.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controllerdrive.h"
#include "ctalvora.h"
#include "movementsupervisor.h"

namespace talvora::indi {

struct RoofSettings {
    std::string address;
    double pulseSeconds = 1.0;
    bool checkSafe = false;
    bool checkMountParked = false;
    double travelTimeoutSeconds = 120.0;
};

enum class Request { Link, Unlink, Open, Close, Abort };

struct Message {
    bool error = false;
    std::string text;
};

// The last reading of one interlock input.
enum class InterlockReading { Off, NotYetRead, Failed, Allows, Refuses };

// What the worker knows, as of its last step.
struct RoofSnapshot {
    bool linked = false;
    unsigned linkAttempts = 0;  // finished link attempts, failed or not
    std::string firmware;
    motion::LimitReading limits;  // the latest reading (ok false when it failed)
    // Safe to move (input 2), mount parked (input 7). Read while the roof stands.
    InterlockReading interlocks[2] = {InterlockReading::Off, InterlockReading::Off};
    bool moving = false;
    motion::Direction direction = motion::Direction::Open;
    unsigned requests = 0;  // movement requests finished (succeeded or not)
    motion::Event lastEvent = motion::Event::None;
};

class RoofWorker {
public:
    // `poll` is how often it reads the roof, moving or not.
    explicit RoofWorker(std::chrono::milliseconds poll = std::chrono::milliseconds(500));
    // Stops the thread; nothing is sent to the controller, and a roof that moves is left to
    // its drive.
    ~RoofWorker();
    RoofWorker(const RoofWorker&) = delete;
    RoofWorker& operator=(const RoofWorker&) = delete;

    // Taken before the worker's next exchange; the address at the next link.
    void configure(const RoofSettings& settings);
    void request(Request request);
    RoofSnapshot snapshot() const;
    // The log lines since the last call.
    std::vector<Message> takeMessages();

private:
    void run();
    void handle(Request request);
    void startMovement(motion::Direction direction);
    void readIdle();
    void record(const motion::Report& report);
    void say(bool error, std::string text);
    void publish();

    const std::chrono::milliseconds poll_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> queue_;
    RoofSettings settings_;
    bool settingsChanged_ = true;
    bool stop_ = false;
    RoofSnapshot snapshot_;
    std::vector<Message> messages_;

    // The worker thread's own; never touched by another.
    CTalvora controller_;
    motion::ControllerDrive drive_{controller_};
    SteadyClock clock_;
    motion::MovementSupervisor supervisor_{drive_, clock_, {}};
    RoofSettings applied_;
    RoofSnapshot local_;

    std::thread thread_;
};

}  // namespace talvora::indi
