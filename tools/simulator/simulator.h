#pragma once

// A Talvora controller in software: the protocol's answers over a modelled roof, and a UDP
// server with named fault switches. The simulator program and the tests use the same pieces.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "roofmodel.h"
#include "udpendpoint.h"

namespace talvora::sim {

// Ways to misbehave, each independent of the others.
struct Faults {
    bool silent = false;                // answer nothing at all
    double dropShare = 0.0;             // share of replies lost, 0 to 1, evenly spread
    std::chrono::milliseconds late{0};  // every reply this much after its command
    bool split = false;                 // every reply in two datagrams
    bool answerError = false;           // every value replaced by "error"
    bool fromStranger = false;          // replies come from another loopback address
    bool fromOtherPort = false;         // replies come from another port of our own address
    bool losePulseReplies = false;      // pulses act, but their replies are lost
};

// The controller's answers, without I/O.
class ControllerModel {
public:
    ControllerModel(const Clock& clock, std::chrono::milliseconds travelTime, double position,
                    std::string firmware = "sim-1.0");

    // The reply to `command`, terminator included: the command without its '#', ':', the
    // value, '#'. Unknown commands get the value "error".
    std::string answer(const std::string& command);

    // Inputs 0 and 1 follow the roof; the rest can be set (2: safe to move, 7: mount parked;
    // 0 allows movement).
    int input(int number) const;
    void setInput(int number, int value);
    RoofModel& roof() { return roof_; }
    const RoofModel& roof() const { return roof_; }

private:
    RoofModel roof_;
    std::string firmware_;
    int inputs_[8] = {};
};

struct Status {
    double position = 0.0;
    Travel travel = Travel::Stopped;
    int inputs[8] = {};
    std::string lastCommand;
    std::string lastPulse;
    std::size_t commands = 0;
    std::size_t pulses = 0;
    // The first kFirstCommands commands heard, in order: what a program asked before its pulse.
    static constexpr std::size_t kFirstCommands = 32;
    std::vector<std::string> firstCommands;
    // Those before the first pulse, when there was one among them; else empty.
    std::vector<std::string> beforeFirstPulse() const;
    Faults faults;
};

class SimulatorServer {
public:
    // Answers on `address`:10000; replies "from a stranger" leave from `strangerAddress`.
    // Throws std::runtime_error when an address cannot be bound.
    SimulatorServer(const std::string& address, std::unique_ptr<ControllerModel> model,
                    const std::string& strangerAddress);
    ~SimulatorServer();
    SimulatorServer(const SimulatorServer&) = delete;
    SimulatorServer& operator=(const SimulatorServer&) = delete;

    void setFaults(const Faults& faults);
    void setInput(int number, int value);
    // The roof's own button, as a hand-held one would press it: one pulse, no command.
    void press();
    Status status() const;

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::string bytes;
        sockaddr_in to;
        tools::UdpEndpoint* via;
    };
    void serve();
    void handle(const tools::Received& in);

    tools::UdpEndpoint endpoint_;
    tools::UdpEndpoint stranger_;
    tools::UdpEndpoint otherPort_;
    mutable std::mutex mutex_;
    std::unique_ptr<ControllerModel> model_;
    Faults faults_;
    std::string lastCommand_;
    std::string lastPulse_;
    std::size_t commands_ = 0;
    std::vector<std::string> firstCommands_;
    std::size_t pulses_ = 0;
    std::size_t replies_ = 0;
    std::deque<Pending> pending_;
    bool stop_ = false;
    std::thread thread_;
};

// The status as one terminal line of at most `width` - 1 characters (so it never wraps): a
// bar for the roof, the inputs, the active faults, the last command; what does not fit is
// left out from the end.
std::string statusLine(const Status& status, std::size_t width = 200);

// The active faults in words: "faults: silent, drop 0.5", or "no faults".
std::string describeFaults(const Faults& faults);

}  // namespace talvora::sim
