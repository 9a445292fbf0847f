#include "replyassembler.h"

#include <algorithm>
#include <cstring>

namespace talvora {

void ReplyAssembler::begin(const sockaddr_in& controller, TimePoint sentAt, char terminator,
                           std::string_view command) {
    terminator_ = terminator;
    command_ = command;
    // The buffer is not cleared: the text is read only up to a terminator that a counted
    // datagram put there, and the last byte, never offered, stays NUL.
    gathered_ = 0;
    textLength_ = 0;
    controller_ = controller;
    sentAt_ = sentAt;
    lastHeard_ = sentAt;
    heardBeforeReply_ = sentAt;
}

bool ReplyAssembler::answersAnotherCommand() const {
    if (command_.empty() || textLength_ == 0 || buffer_[0] != '!') {
        return false;
    }
    const std::string_view text(buffer_, textLength_);
    const std::string_view field0 = text.substr(0, text.find(':'));
    return command_.substr(0, field0.size()) != field0;
}

void ReplyAssembler::drop(const sockaddr_in& from) {
    ++dropped_;
    lastDropped_ = from;
}

ReplyAssembler::TimePoint ReplyAssembler::windowEnd() const {
    return std::min(lastHeard_ + kReplyTimeout, sentAt_ + kReplyDeadline);
}

std::chrono::microseconds ReplyAssembler::waitLimit(TimePoint now) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(windowEnd() - now);
}

ReplyAssembler::Step ReplyAssembler::received(const sockaddr_in& from, std::size_t length,
                                              TimePoint at) {
    // The controller answers from port 10000 of its own address. Anything else, another
    // program on its machine included, is dropped without extending the wait, or a stream of
    // such datagrams could hold the exchange (and the host's I/O mutex) for ever.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != controller_.sin_addr.s_addr ||
        from.sin_port != controller_.sin_port) {
        drop(from);
        return waitLimit(at).count() > 0 ? Step::GoOn : Step::Failed;
    }
    if (gathered_ == 0) {
        heardBeforeReply_ = lastHeard_;
    }
    lastHeard_ = at;
    gathered_ += std::min(length, roomSize());
    // Only a terminator that ends a datagram ends the reply; one inside is reply text.
    if (gathered_ > 0 && buffer_[gathered_ - 1] == terminator_) {
        buffer_[gathered_ - 1] = '\0';
        textLength_ = std::strlen(buffer_);
        if (!answersAnotherCommand()) {
            return Step::Done;
        }
        // A controller that is busy while its relay is closed answers the commands that came
        // meanwhile when it is free again, in order: the answer to the one before ours is not
        // ours. Taken for ours it would read one input as another.
        drop(from);
        gathered_ = 0;
        textLength_ = 0;
        lastHeard_ = heardBeforeReply_;
        return waitLimit(at).count() > 0 ? Step::GoOn : Step::Failed;
    }
    // A full buffer without the terminator can never end: give up now rather than wait.
    if (roomSize() == 0) {
        return Step::Failed;
    }
    return waitLimit(at).count() > 0 ? Step::GoOn : Step::Failed;
}

}  // namespace talvora
