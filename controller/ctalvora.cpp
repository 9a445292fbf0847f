#include "ctalvora.h"

#include <cerrno>
#include <cmath>

namespace talvora {

namespace {

using Clock = std::chrono::steady_clock;

// How often a reading's wait for its reply looks whether a stop waits.
constexpr auto kInterruptionSlice = std::chrono::microseconds(20000);

RoofState decideRoofState(const std::optional<int>& open, const std::optional<int>& closed,
                          RoofMotion motion) {
    const int o = open.value_or(-1);
    const int c = closed.value_or(-1);
    if (o == 1 && c == 0) {
        return RoofState::Open;
    }
    if (o == 0 && c == 1) {
        return RoofState::Closed;
    }
    // Between the limits the inputs cannot tell a moving roof from one stopped part-way:
    // only a movement we asked for and have not seen finish makes it "moving".
    if (o == 0 && c == 0 && motion != RoofMotion::None) {
        return RoofState::Moving;
    }
    return RoofState::Unknown;
}

}  // namespace

ResultCode CTalvora::connectUnchecked(const std::string& address) {
    socketFd.close();
    const bool created = socketFd.open(kReplyTimeout);
    in_addr resolved{};
    const bool found = resolveIpv4(address, resolved);
    if (!created || !found) {
        socketFd.close();
        connected = false;
        return rc::kLinkFailed;
    }
    controllerAddress = sockaddr_in{};
    controllerAddress.sin_family = AF_INET;
    controllerAddress.sin_port = htons(kControllerPort);
    controllerAddress.sin_addr = resolved;
    controllerAddressLength = sizeof controllerAddress;
    connected = true;
    return rc::kOk;
}

ResultCode CTalvora::Connect(const std::string& address) {
    if (const ResultCode r = connectUnchecked(address); r != rc::kOk) {
        return r;
    }
    if (getFirmwareVersion(firmwareVersion) != rc::kOk) {
        socketFd.close();
        connected = false;
        return rc::kNoVersion;
    }
    return rc::kOk;
}

void CTalvora::Disconnect() {
    connected = false;
    socketFd.close();
}

ResultCode CTalvora::getFirmwareVersion(std::string& version) {
    if (ResultCode r = domeCommand(command::kFirmwareVersion, reply_); r != rc::kOk) {
        return r;
    }
    if (ResultCode r = parseFields(reply_, fields_, kFieldSeparator); r != rc::kOk) {
        return r;
    }
    if (fields_.size() < 2) {
        version.clear();
        return rc::kCommandFailed;
    }
    if (hasErrorToken(fields_[1])) {
        return rc::kCommandFailed;
    }
    version = fields_[1];
    return rc::kOk;
}

ResultCode CTalvora::domeCommand(std::string_view command, std::string& reply, int) {
    bool sent = false;
    return exchange(command, reply, sent);
}

ResultCode CTalvora::exchange(std::string_view command, std::string& reply, bool& sent,
                              bool interruptible) {
    sent = false;
    if (interruptible && interrupted_ && interrupted_()) {
        reply.clear();
        return rc::kNoReply;
    }
    if (!socketFd.setTimeouts(kReplyTimeout)) {
        return rc::kTimeoutSetup;
    }
    receiveTimeout_ = kReplyTimeout;
    // Replies carry nothing that pairs them with their command, so an answer that missed an
    // earlier command's time-out would be taken for this command's answer. Throw it away.
    socketFd.discardPending();
    const auto sentAt = Clock::now();
    // A failed send is not reported by itself: the read below then times out with 3.
    sent = socketFd.sendTo(command.data(), command.size(), controllerAddress,
                           controllerAddressLength) == static_cast<ssize_t>(command.size());
    // A reading's reply is not waited for while a stop waits: what it would say is read again
    // for the stop, just before its pulse. A pulse's reply always is: it tells what became of
    // the pulse.
    const bool pulse =
        command.substr(0, command::kRelayPulsePrefix.size()) == command::kRelayPulsePrefix;
    const bool abandonable = interruptible && !pulse;
    if (sent && pulse && pulseSent_) {
        pulseSent_();
    }
    ResultCode r = receiveReply(reply, kTerminator, sentAt, command, abandonable);
    if (r == rc::kOk && reply.empty()) {
        r = rc::kCommandFailed;
    }
    if (observer_) {
        observer_(command, reply, r,
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sentAt));
    }
    return r;
}

ResultCode CTalvora::readResponse(std::string& reply, int, char terminator) {
    return receiveReply(reply, terminator, Clock::now(), {}, false);
}

ResultCode CTalvora::receiveReply(std::string& reply, char terminator, Clock::time_point sentAt,
                                  std::string_view command, bool abandonable) {
    reply.clear();
    assembler_.begin(controllerAddress, sentAt, terminator, command);
    // The first receive follows the send at once: its wait is counted from the send itself.
    auto now = sentAt;
    for (;;) {
        const auto left = assembler_.waitLimit(now);
        if (left.count() <= 0) {
            return rc::kNoReply;
        }
        // Waited for in slices while it may be abandoned, so that a stop need not wait for a
        // late reply.
        const bool watched = abandonable && interrupted_;
        const auto limit =
            watched ? std::min<std::chrono::microseconds>(left, kInterruptionSlice) : left;
        // The system's time-out restarts with every receive, so it is set anew whenever the
        // one in force differs from what is left by more than a millisecond. That spares the
        // ordinary one-datagram reply a system call.
        if (receiveTimeout_ > limit + std::chrono::milliseconds(1) ||
            receiveTimeout_ < limit - std::chrono::milliseconds(1)) {
            if (!socketFd.setReceiveTimeout(limit)) {
                return rc::kNoReply;
            }
            receiveTimeout_ = limit;
        }
        sockaddr_in from{};
        const ssize_t n = socketFd.receiveFrom(assembler_.room(), assembler_.roomSize(), from);
        const int error = errno;
        now = Clock::now();
        if (n < 0 && watched && (error == EAGAIN || error == EWOULDBLOCK)) {
            if (interrupted_()) {
                return rc::kNoReply;
            }
            continue;  // the slice ran out, not the wait
        }
        const auto step = n < 0 ? assembler_.receiveFailed()
                                : assembler_.received(from, static_cast<std::size_t>(n), now);
        if (step == ReplyAssembler::Step::Failed) {
            return rc::kNoReply;
        }
        if (step == ReplyAssembler::Step::Done) {
            reply.assign(assembler_.text());
            return rc::kOk;
        }
    }
}

ResultCode CTalvora::parseFields(const std::string& text, ReplyFields& fields, char separator) {
    return splitFields(text, fields, separator);
}

bool CTalvora::setRelayPulseTime(double seconds) {
    const double milliseconds = seconds * 1000.0;
    // Keep the old length for anything that has no 32-bit millisecond count, rather than
    // converting it with undefined results.
    if (!std::isfinite(milliseconds) || milliseconds <= -2147483649.0 ||
        milliseconds >= 2147483648.0) {
        return false;
    }
    relayPulseTimeMs = static_cast<int>(milliseconds);
    pulseCommand_ = relayPulseCommand(relayPulseTimeMs);
    return true;
}

ResultCode CTalvora::readInput(const char* command, std::optional<int>& value,
                               std::optional<int> withoutValue, bool interruptible) {
    bool sent = false;
    if (ResultCode r = exchange(command, reply_, sent, interruptible); r != rc::kOk) {
        return r;
    }
    if (ResultCode r = parseFields(reply_, fields_, kFieldSeparator); r != rc::kOk) {
        roofState = RoofState::Unknown;
        return r;
    }
    if (fields_.size() < 2) {
        value = withoutValue;
        return rc::kOk;
    }
    if (hasErrorToken(fields_[1])) {
        return rc::kCommandFailed;
    }
    value = parseInputValue(fields_[1]);
    return rc::kOk;
}

ResultCode CTalvora::getState() {
    if (!connected) {
        return rc::kNotConnected;
    }
    std::optional<int> open;
    if (ResultCode r = readInput(command::kReadOpenLimit, open, 0); r != rc::kOk) {
        return r;
    }
    std::optional<int> closed;
    if (ResultCode r = readInput(command::kReadClosedLimit, closed, 0); r != rc::kOk) {
        return r;
    }
    roofState = decideRoofState(open, closed, roofMotion);
    limitInputs_ = {open, closed};
    return rc::kOk;
}

ResultCode CTalvora::readInterlock(bool enabled, const char* command, bool& mayMove) {
    if (!connected) {
        return rc::kNotConnected;
    }
    if (!enabled) {
        mayMove = true;
        return rc::kOk;
    }
    mayMove = false;
    std::optional<int> value;
    if (ResultCode r = readInput(command, value, std::nullopt); r != rc::kOk) {
        return r;
    }
    mayMove = interlockAllows(fields_);
    return rc::kOk;
}

ResultCode CTalvora::readLimitNow(bool open, bool& on) {
    if (!connected) {
        return rc::kNotConnected;
    }
    std::optional<int> value;
    const RoofState kept = roofState;
    const ResultCode r =
        readInput(open ? command::kReadOpenLimit : command::kReadClosedLimit, value, 0, false);
    roofState = kept;  // one input alone decides no state
    if (r != rc::kOk) {
        return r;
    }
    if (value != 0 && value != 1) {
        return rc::kCommandFailed;
    }
    on = value == 1;
    return rc::kOk;
}

ResultCode CTalvora::getSafeState(bool& safe) {
    return readInterlock(checkSafe, command::kReadSafeToMove, safe);
}

ResultCode CTalvora::getSafeMountState(bool& parked) {
    return readInterlock(checkMountParked, command::kReadMountParked, parked);
}

ResultCode CTalvora::pulseRelay(Pulse& pulse, bool interruptible) {
    bool sent = false;
    const ResultCode r = exchange(pulseCommand_, reply_, sent, interruptible);
    pulse = !sent ? Pulse::NotSent : r == rc::kOk ? Pulse::Answered : Pulse::Unanswered;
    return r;
}

ResultCode CTalvora::pulseRelayOnce(Pulse& pulse) {
    pulse = Pulse::NotSent;
    return connected ? pulseRelay(pulse, false) : rc::kNotConnected;
}

ResultCode CTalvora::moveRoof(RoofMotion motion, Pulse& pulse) {
    pulse = Pulse::NotSent;
    Refusal refusal;
    // The state is read although any state lets the pulse go: a controller that cannot
    // report its limits must not be sent a movement.
    if (ResultCode r = getState(); r != rc::kOk) {
        return r;
    }
    return moveAfterReading(motion, pulse, refusal);
}

ResultCode CTalvora::moveAfterReading(RoofMotion motion, Pulse& pulse, Refusal& refusal) {
    pulse = Pulse::NotSent;
    refusal = {};
    if (!connected) {
        return rc::kNotConnected;
    }
    bool safe = false;
    if (const ResultCode r = getSafeState(safe); r != rc::kOk || !safe) {
        refusal = {RefusedBy::SafeToMove, r == rc::kOk};
        return rc::kCommandFailed;
    }
    bool parked = false;
    if (const ResultCode r = getSafeMountState(parked); r != rc::kOk || !parked) {
        refusal = {RefusedBy::MountParked, r == rc::kOk};
        return rc::kCommandFailed;
    }
    // A stop asked for before the start pulse leaves cancels it.
    const ResultCode pulsed = pulseRelay(pulse, true);
    // A pulse whose reply was lost may still have started the roof; record it so that an
    // abort pulses again. One that never left started nothing, and an abort must not start
    // the roof in its name.
    if (pulse != Pulse::NotSent) {
        roofMotion = motion;
    }
    return pulsed;
}

ResultCode CTalvora::openRoof(Pulse& pulse) {
    return moveRoof(RoofMotion::Opening, pulse);
}

ResultCode CTalvora::closeRoof(Pulse& pulse) {
    return moveRoof(RoofMotion::Closing, pulse);
}

ResultCode CTalvora::abortMove(Pulse& pulse) {
    pulse = Pulse::NotSent;
    if (!connected) {
        return rc::kNotConnected;
    }
    if (roofMotion == RoofMotion::None) {
        return rc::kOk;
    }
    const ResultCode pulsed = pulseRelay(pulse, false);
    roofMotion = RoofMotion::None;
    return pulsed;
}

ResultCode CTalvora::pollLimit(RoofState limit, bool& complete) {
    complete = false;
    if (!connected) {
        return rc::kNotConnected;
    }
    if (ResultCode r = getState(); r != rc::kOk) {
        return r;
    }
    if (roofState == limit) {
        roofMotion = RoofMotion::None;
        complete = true;
    }
    return rc::kOk;
}

ResultCode CTalvora::isOpenComplete(bool& complete) {
    return pollLimit(RoofState::Open, complete);
}

ResultCode CTalvora::isCloseComplete(bool& complete) {
    return pollLimit(RoofState::Closed, complete);
}

ResultCode CTalvora::gotoAzimuth(double azimuth) {
    currentAz = azimuth;
    currentEl = roofState == RoofState::Open ? 90.0 : 0.0;
    return rc::kOk;
}

ResultCode CTalvora::syncDome(double azimuth, double elevation) {
    currentAz = azimuth;
    currentEl = elevation;
    return rc::kOk;
}

ResultCode CTalvora::answerComplete(bool& complete) {
    if (!connected) {
        return rc::kNotConnected;
    }
    complete = true;
    return rc::kOk;
}

}  // namespace talvora
