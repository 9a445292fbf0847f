/*
 * Answers controller commands over UDP from a modelled roof, and spoils the answers when faults
 * are switched on. A thread of the server's own loops in serve(): it sends the replies that are
 * due, waits briefly for a datagram and passes it to handle(), which lets the model act, applies
 * the faults and queues the reply. Callers on other threads share the model, faults, counters and
 * queue with it, so all of these are used under one mutex. Status is a copy taken under that lock,
 * and the functions at the end turn it into text.
 */
#include "simulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace talvora::sim {

namespace {

// Starting rfind() at 0 lets it match only at the beginning, without searching the rest of the
// text.
bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

ControllerModel::ControllerModel(const Clock& clock, std::chrono::milliseconds travelTime,
                                 double position, std::string firmware)
    : roof_(clock, travelTime, position), firmware_(std::move(firmware)) {}

// Inputs 0 and 1 are worked out from the roof at each call and are not stored; a number outside 0
// to 7 reads 0.
int ControllerModel::input(int number) const {
    if (number == 0) {
        return roof_.atOpenLimit() ? 1 : 0;
    }
    if (number == 1) {
        return roof_.atClosedLimit() ? 1 : 0;
    }
    return number >= 0 && number < 8 ? inputs_[number] : 0;
}

void ControllerModel::setInput(int number, int value) {
    // The two limit inputs follow the roof and cannot be set; they and numbers out of range are
    // ignored.
    if (number >= 2 && number < 8) {
        inputs_[number] = value;
    }
}

// Builds the reply as the command without its '#', then ':', the value and '#'. With input 2 at 0,
// "!relio sndgrd 0 2#" gives "!relio sndgrd 0 2:0#". A command it does not know gets "error" as
// its value.
std::string ControllerModel::answer(const std::string& command) {
    std::string field0 = command;
    if (!field0.empty() && field0.back() == '#') {
        field0.pop_back();
    }
    std::string value = "error";
    if (command == "!seletek version#") {
        value = firmware_;
    } else if (startsWith(command, "!relio sndgrd 0 ")) {
        int number = -1;
        if (std::sscanf(command.c_str(), "!relio sndgrd 0 %d#", &number) == 1) {
            value = std::to_string(input(number));
        }
    } else if (startsWith(command, "!relio rlpulse 0 0 ")) {
        // Answering is what moves the roof, so this must be called exactly once for each command
        // received.
        roof_.pulse();
        value = "0";
    }
    return field0 + ":" + value + "#";
}

SimulatorServer::SimulatorServer(const std::string& address, std::unique_ptr<ControllerModel> model,
                                 const std::string& strangerAddress)
    : endpoint_(address, 10000),
      stranger_(strangerAddress, 0),
      otherPort_(address, 0),
      model_(std::move(model)) {
    // Started in the body, when the endpoints and the model already exist, because serve() uses
    // them at once.
    thread_ = std::thread([this] { serve(); });
}

// The lock must be released before join(): serve() needs the same mutex to see `stop_`, and the
// two would otherwise wait for each other. Replies still queued are not sent.
SimulatorServer::~SimulatorServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    thread_.join();
}

void SimulatorServer::setFaults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replies already queued keep the due time, text and endpoint they were given under the old
    // faults.
    faults_ = faults;
    replies_ = 0;  // a new share of losses starts with a reply that goes out
}

void SimulatorServer::setInput(int number, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    model_->setInput(number, value);
}

void SimulatorServer::press() {
    std::lock_guard<std::mutex> lock(mutex_);
    model_->roof().pulse();
}

Status SimulatorServer::status() const {
    // Needed even to read: asking the roof for its position brings its stored state up to the
    // clock.
    std::lock_guard<std::mutex> lock(mutex_);
    Status s;
    s.position = model_->roof().position();
    s.travel = model_->roof().travel();
    for (int i = 0; i < 8; ++i) {
        s.inputs[i] = model_->input(i);
    }
    s.lastCommand = lastCommand_;
    s.lastPulse = lastPulse_;
    s.commands = commands_;
    s.pulses = pulses_;
    s.firstCommands = firstCommands_;
    s.faults = faults_;
    return s;
}

void SimulatorServer::handle(const tools::Received& in) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastCommand_ = in.bytes;
    ++commands_;
    if (firstCommands_.size() < Status::kFirstCommands) {
        firstCommands_.push_back(in.bytes);
    }
    if (startsWith(in.bytes, "!relio rlpulse")) {
        ++pulses_;
        lastPulse_ = in.bytes;
    }
    // A silent controller still acts on what it hears; it only does not answer.
    std::string reply = model_->answer(in.bytes);
    // Returns before the reply is counted, so replies withheld here do not shift the pattern of
    // the drop share.
    if (faults_.silent || (faults_.losePulseReplies && startsWith(in.bytes, "!relio rlpulse"))) {
        return;
    }
    const std::size_t n = replies_++;
    const double share = std::clamp(faults_.dropShare, 0.0, 1.0);
    // Drops a reply whenever the running total of shares passes a whole number. At 0.5 the first
    // goes from 0 to 0.5 and is sent, the second reaches 1 and is lost, and so on in turn. A share
    // of 1 loses every reply, 0 none.
    if (std::floor((n + 1) * share) > std::floor(n * share)) {
        return;
    }
    if (faults_.answerError) {
        // Keeps the echoed command up to the first ':' and replaces only the value.
        reply = reply.substr(0, reply.find(':')) + ":error#";
    }
    const auto due = std::chrono::steady_clock::now() + faults_.late;
    // When both faults are on, the stranger's address wins over the other port.
    tools::UdpEndpoint* via = faults_.fromStranger    ? &stranger_
                              : faults_.fromOtherPort ? &otherPort_
                                                      : &endpoint_;
    // Both halves get the same due time and are queued in order, so the first half is sent first.
    // Five characters split into 2 and 3.
    if (faults_.split && reply.size() > 1) {
        const std::size_t half = reply.size() / 2;
        pending_.push_back({due, reply.substr(0, half), in.from, via});
        pending_.push_back({due, reply.substr(half), in.from, via});
    } else {
        pending_.push_back({due, reply, in.from, via});
    }
}

void SimulatorServer::serve() {
    for (;;) {
        // The longest wait for a datagram, which also bounds how long a stop request can go
        // unnoticed by an idle loop.
        std::chrono::milliseconds wait(20);
        {
            // Held for this block only: keeping it through receive() would stall the other
            // callers, and handle() locks the same non-recursive mutex itself.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) {
                return;
            }
            const auto now = std::chrono::steady_clock::now();
            // Faults change while replies wait, so any of them may fall due first.
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->due <= now) {
                    it->via->sendTo(it->bytes, it->to);
                    it = pending_.erase(it);
                } else {
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(it->due - now);
                    // The cast rounds down, so 1 ms is added to avoid waking too early: 3.7 ms
                    // left becomes a wait of 4 ms.
                    wait = std::min(wait, left + std::chrono::milliseconds(1));
                    ++it;
                }
            }
        }
        if (auto in = endpoint_.receive(wait)) {
            handle(*in);
        }
    }
}

// Empty when a pulse came first, but also when no pulse is among the commands kept, however many
// there are.
std::vector<std::string> Status::beforeFirstPulse() const {
    const auto pulse =
        std::find_if(firstCommands.begin(), firstCommands.end(),
                     [](const std::string& c) { return c.rfind("!relio rlpulse", 0) == 0; });
    return pulse == firstCommands.end() ? std::vector<std::string>{}
                                        : std::vector<std::string>(firstCommands.begin(), pulse);
}

std::string describeFaults(const Faults& f) {
    std::vector<std::string> active;
    if (f.silent) {
        active.push_back("silent");
    }
    if (f.dropShare > 0) {
        std::ostringstream share;
        share << "drop " << f.dropShare;
        active.push_back(share.str());
    }
    if (f.late.count() > 0) {
        active.push_back("late " + std::to_string(f.late.count()) + " ms");
    }
    const std::pair<bool, const char*> switches[] = {{f.split, "split"},
                                                     {f.answerError, "error"},
                                                     {f.fromStranger, "stranger"},
                                                     {f.fromOtherPort, "otherport"},
                                                     {f.losePulseReplies, "losepulse"}};
    for (const auto& [on, name] : switches) {
        if (on) {
            active.push_back(name);
        }
    }
    if (active.empty()) {
        return "no faults";
    }
    std::string text = "faults: ";
    for (std::size_t i = 0; i < active.size(); ++i) {
        text += (i > 0 ? ", " : "") + active[i];
    }
    return text;
}

std::string statusLine(const Status& s, std::size_t width) {
    constexpr int kWidth = 20;
    // Position 0.5 gives 10 of the 20 cells as '#'; resize() fills the rest with '.'.
    const int filled = static_cast<int>(std::lround(s.position * kWidth));
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '.');
    // Movement is tested before position, so a roof just leaving its closed limit shows "opening",
    // not "closed".
    const char* travel = s.travel == Travel::Opening   ? "opening"
                         : s.travel == Travel::Closing ? "closing"
                         : s.position >= 1.0           ? "open"
                         : s.position <= 0.0           ? "closed"
                                                       : "stopped";
    char roof[64];
    std::snprintf(roof, sizeof roof, "roof [%s] %3d%% %s", bar.c_str(),
                  static_cast<int>(std::lround(s.position * 100)), travel);
    char inputs[96];
    std::snprintf(inputs, sizeof inputs, "inputs 0:%d 1:%d 2:%d 7:%d", s.inputs[0], s.inputs[1],
                  s.inputs[2], s.inputs[7]);
    // Most telling first: whatever does not fit the terminal is dropped from the end.
    const std::string parts[] = {roof, describeFaults(s.faults), inputs,
                                 std::to_string(s.commands) + " cmds",
                                 "last " + (s.lastCommand.empty() ? "-" : s.lastCommand)};
    // One column stays free: a width of 80 leaves room for 79 characters.
    const std::size_t room = width > 1 ? width - 1 : 0;
    std::string line;
    for (const std::string& part : parts) {
        const std::string next = line.empty() ? part : line + " | " + part;
        if (next.size() > room) {
            // Stops at the first part that does not fit, so a shorter one after it is not moved up
            // in its place.
            break;
        }
        line = next;
    }
    // Reached when even the roof part is too long, which is then cut to fit.
    if (line.empty()) {
        line = std::string(roof).substr(0, room);
    }
    return line;
}

}  // namespace talvora::sim
