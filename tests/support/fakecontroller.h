#pragma once

// A controller in the test's own process: a real UDP socket on port 10000 of its own loopback
// address that records every command and answers from a script. It stops in its destructor.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "udpendpoint.h"

namespace talvora::testing {

// One datagram of a reply.
struct Datagram {
    std::string bytes;
    std::chrono::milliseconds delay{0};  // waited before this datagram goes out
    bool fromStranger = false;           // sent from another loopback address
    bool fromOtherPort = false;          // sent from another port of the controller's address
};
// A reply; empty means the controller stays silent.
using Reply = std::vector<Datagram>;

// A reply in one datagram, at once.
inline Reply text(std::string bytes) {
    return Reply{Datagram{std::move(bytes)}};
}
inline Reply silent() {
    return Reply{};
}

class FakeController {
public:
    // Binds `address`:10000 and a stranger socket on `strangerAddress`. With the default
    // script the roof reads closed, both interlocks allow movement and every pulse is answered.
    FakeController(std::string address, std::string strangerAddress);
    ~FakeController();

    const std::string& address() const { return address_; }

    // Scripts the answer to `command` (a trailing '*' matches every command with that
    // prefix). Each call queues one reply; the last queued reply keeps answering.
    void script(const std::string& command, Reply reply);
    // Replaces every queued reply of `command` with this one.
    void always(const std::string& command, Reply reply);

    // Answers every command with `reply`, whatever is scripted.
    void answerEverything(Reply reply);
    // Every second reply, counted from now, is not sent.
    void loseEverySecondReply();

    std::vector<std::string> commands() const;
    void clearCommands();
    std::size_t count(const std::string& command) const;
    // Waits until `n` commands have arrived, at most `bound`.
    bool waitForCommands(std::size_t n, std::chrono::milliseconds bound) const;
    // Datagrams sent so far, and a bounded wait for that many.
    std::size_t sent() const;
    bool waitForSent(std::size_t n, std::chrono::milliseconds bound) const;
    // Commands that arrived while the previous command's reply was still being sent.
    std::size_t overlaps() const;

private:
    void serve();
    Reply replyFor(const std::string& command);
    void send(const Datagram& datagram, const sockaddr_in& to);

    std::string address_;
    tools::UdpEndpoint endpoint_;
    tools::UdpEndpoint stranger_;
    tools::UdpEndpoint otherPort_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::map<std::string, std::vector<Reply>> script_;
    std::set<std::string> defaults_;
    std::optional<Reply> everything_;
    bool loseEverySecond_ = false;
    std::size_t answered_ = 0;
    std::vector<std::string> commands_;
    std::size_t overlaps_ = 0;
    std::size_t sent_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// Fresh loopback addresses for one test binary, in 127.<net>.x.y, so that binaries running
// in parallel never share an address and no test inherits another's stray datagrams.
std::string nextLoopbackAddress();

}  // namespace talvora::testing
