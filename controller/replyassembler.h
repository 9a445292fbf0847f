#pragma once

// The rules that turn the datagrams arriving after a command into its reply, apart from any
// socket: which senders count, where the reply ends, how much it may hold and how long it may
// take. The socket loop in CTalvora receives each datagram straight into room() and reports
// it with its sender and arrival time; tests and the fuzzer feed it the same way, on a clock
// of their own.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace talvora {

// How long the controller may stay quiet: after the send, and after each datagram of the
// reply that it sends.
constexpr auto kReplyTimeout = std::chrono::milliseconds(500);
// How long a whole reply may take from the send, however its datagrams trickle in. The host's
// I/O mutex is held for the exchange, so this bounds how long a stop can be kept waiting.
constexpr auto kReplyDeadline = std::chrono::milliseconds(2000);
// A reply carries at most this many bytes minus one, its terminator included.
constexpr std::size_t kReceiveBufferSize = 4096;

class ReplyAssembler {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    enum class Step {
        GoOn,    // wait for the next datagram, at most waitLimit()
        Done,    // text() is the reply
        Failed,  // no complete reply can come any more: the exchange answers 3
    };

    // Starts a reply that ends with `terminator`, to `command` sent to `controller` at
    // `sentAt`. Only datagrams from that address and port count. A reply whose field 0 begins
    // with '!' names the command it answers: it counts only when `command` begins with that
    // field 0 (a controller may leave out the arguments). Any other such reply is the late
    // answer to an earlier command, and is dropped as a stranger's datagram is. An empty
    // `command` pairs nothing. The command's text must outlive the reply.
    void begin(const sockaddr_in& controller, TimePoint sentAt, char terminator,
               std::string_view command = {});

    // Where the next datagram goes, and how many bytes of it are kept (one byte of the buffer
    // is never offered, so the text always ends in a NUL).
    char* room() { return buffer_ + gathered_; }
    std::size_t roomSize() const { return kReceiveBufferSize - 1 - gathered_; }

    // A datagram of `length` bytes (at most roomSize()) has been written to room(): from
    // `from`, taken in at `at`. A datagram from anyone but the controller is dropped and
    // counted; it does not extend the wait. So is a whole reply that answers another command,
    // with every datagram it came in. One that ends the reply counts whenever it is taken in
    // (it may have waited in the socket's queue); after any other, Failed when no time is
    // left to wait for more.
    Step received(const sockaddr_in& from, std::size_t length, TimePoint at);
    // The receive failed or its wait ran out.
    Step receiveFailed() { return Step::Failed; }

    // How long the next receive may wait from `now`: what is left of the quiet window, never
    // beyond the deadline of the whole reply. Zero or less means the reply has run out of time.
    std::chrono::microseconds waitLimit(TimePoint now) const;

    // The reply once received() said Done: everything before the final terminator, cut at the
    // first NUL byte. Empty for a reply of the terminator alone.
    std::string_view text() const { return {buffer_, textLength_}; }

    // Datagrams dropped since construction because of their sender, or as replies to another
    // command (one for each such reply), and the sender of the last.
    std::size_t droppedDatagrams() const { return dropped_; }
    const sockaddr_in& lastDroppedSender() const { return lastDropped_; }

private:
    TimePoint windowEnd() const;
    // The reply in the buffer answers another command than the one sent.
    bool answersAnotherCommand() const;
    void drop(const sockaddr_in& from);

    char terminator_ = '#';
    char buffer_[kReceiveBufferSize] = {};
    std::size_t gathered_ = 0;
    std::size_t textLength_ = 0;
    sockaddr_in controller_{};
    TimePoint sentAt_{};
    TimePoint lastHeard_{};
    TimePoint heardBeforeReply_{};  // lastHeard_ before the first datagram of this reply
    std::string_view command_;
    std::size_t dropped_ = 0;
    sockaddr_in lastDropped_{};
};

}  // namespace talvora
