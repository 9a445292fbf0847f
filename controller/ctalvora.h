#pragma once

// Client of the Talvora roof controller: settings, the UDP command channel, the roof state
// read from the two limit inputs, the two interlocks, and the relay pulse that moves the roof.
//
// The class takes no lock. Its owner calls every operation that touches the socket with the
// host's I/O mutex held, so at most one command and its reply are under way at a time.
// Every operation returns a ResultCode (0 success, see protocol.h) and throws nothing of its
// own; only a failed allocation can throw.

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol.h"
#include "replyassembler.h"
#include "udpsocket.h"

namespace talvora {

enum class RoofState { Open = 0, Moving = 1, Closed = 2, Unknown = 3 };
enum class RoofMotion { None = 0, Opening = 1, Closing = 2 };
// What became of the relay pulse of a movement operation: the one fact a stop may be decided
// on. Unanswered: it left this machine and its reply was lost, so the roof may be moving.
enum class Pulse { NotSent, Answered, Unanswered };

class CTalvora {
public:
    CTalvora() = default;
    ~CTalvora() = default;  // the socket closes itself; nothing is sent
    CTalvora(const CTalvora&) = delete;
    CTalvora& operator=(const CTalvora&) = delete;

    // --- Link ---------------------------------------------------------------------------

    // Opens a fresh socket to port 10000 of `address` (host name or dotted IPv4) and checks
    // the link with the firmware-version query. 0: linked. 201: no socket or the address does
    // not resolve. 203: no valid version reply. On failure no socket stays open.
    ResultCode Connect(const std::string& address);
    // Opens the socket as Connect does and asks nothing: for a second client of a controller
    // that another client has checked just now. 0 or 201, as Connect.
    ResultCode connectUnchecked(const std::string& address);
    // Closes the link. Sends nothing; the recorded motion and the settings stay.
    void Disconnect();

    // Asks the controller for its firmware version. 0 with `version` set to field 1 of the
    // reply; 3, 4 or 206 (exchange failed, `version` untouched); 206 with `version` emptied
    // when the reply has fewer than two fields; 206 with `version` untouched when field 1
    // holds "error".
    ResultCode getFirmwareVersion(std::string& version);

    // --- Command channel ----------------------------------------------------------------

    // Sends `command` as one datagram and collects the reply. 0 with a non-empty `reply`;
    // 4 when the socket's time-outs cannot be set (nothing sent, `reply` untouched); 3 when
    // no complete reply came in time (`reply` empty); 206 for a reply of the terminator alone.
    // Returns within kReplyDeadline of the send, whatever arrives.
    ResultCode domeCommand(std::string_view command, std::string& reply, int unused = 0);
    // As domeCommand; `sent` says whether the command left this machine. An exchange that is
    // not `interruptible` is sent whatever the interruption says (a stop pulse, and what it is
    // decided on).
    ResultCode exchange(std::string_view command, std::string& reply, bool& sent,
                        bool interruptible = true);
    // Gathers datagrams from port 10000 of the controller's address until one ends with
    // `terminator` (see ReplyAssembler), the wait counted from this call. 0 with the text
    // before that terminator (cut at a NUL byte); 3 with `reply` empty when a receive fails,
    // the controller stays quiet for kReplyTimeout, the reply overflows the buffer or is not
    // complete within kReplyDeadline.
    ResultCode readResponse(std::string& reply, int unused, char terminator);
    // Splits a reply at `separator` (see splitFields). 6 on an empty text, else 0.
    static ResultCode parseFields(const std::string& text, ReplyFields& fields, char separator);

    // --- Settings -----------------------------------------------------------------------

    // Keeps seconds * 1000 truncated toward zero, as milliseconds, and returns true. A value
    // that has no such millisecond count in 32 bits (not finite, or out of range) keeps the
    // previous length and returns false.
    bool setRelayPulseTime(double seconds);
    double getRelayPulseTime() const { return relayPulseTimeMs / 1000.0; }
    void setCheckSafe(bool enabled) { checkSafe = enabled; }
    bool getCheckSafe() const { return checkSafe; }
    void setCheckMountParked(bool enabled) { checkMountParked = enabled; }
    bool getCheckMountParked() const { return checkMountParked; }

    // --- Roof state and interlocks ------------------------------------------------------

    // Reads the open and the closed limit and decides the roof state. 1 when not connected;
    // the exchange's code (3, 4, 206) with the state unchanged; 206 when field 1 holds
    // "error" (the closed limit is then not read).
    ResultCode getState();
    // With the safe-to-move interlock off: true, nothing sent. Otherwise true only when
    // input 2 reads 0 (a reply without a value refuses). 1 when not connected (out-value
    // untouched); on a failed reading the code with the out-value false.
    ResultCode getSafeState(bool& safe);
    // As getSafeState, for the mount-parked interlock on input 7.
    ResultCode getSafeMountState(bool& parked);
    // Reads one limit input alone (`open` true: input 0, else input 1), in one exchange that
    // no interruption cuts short: what a stop pulse is decided on. 0 with `on` set; 206 for a
    // value other than 0 and 1 or "error"; 1 when not connected; else the exchange's code.
    // The state and the limits of the last getState stay as they were.
    ResultCode readLimitNow(bool open, bool& on);

    // --- Movement -----------------------------------------------------------------------

    // Reads the state and both interlocks, then pulses the relay and records the movement once
    // the pulse has left, whether or not it got its reply. A failed state reading returns its
    // code; an interlock that refuses or fails returns 206. Neither pulses nor records
    // anything. `pulse` says what became of the pulse; a pulse that never left (the exchange
    // was cut short, its time-outs could not be set, the send failed) records nothing.
    ResultCode openRoof(Pulse& pulse);
    ResultCode closeRoof(Pulse& pulse);
    // As openRoof and closeRoof, for a caller that has read the state just now itself (its
    // getState, or a completion poll): the interlocks, then the pulse; the limits are not read
    // again, so each input is read once before the pulse.
    // `refusal` says which step kept it from pulsing: the state reading, or an interlock that
    // refused (`answered`) or did not answer. None when it pulsed, or when the pulse itself did
    // not leave.
    enum class RefusedBy { None, Reading, SafeToMove, MountParked };
    struct Refusal {
        RefusedBy step = RefusedBy::None;
        bool answered = true;
    };
    ResultCode moveAfterReading(RoofMotion motion, Pulse& pulse, Refusal& refusal);
    ResultCode openRoof() {
        Pulse ignored;
        return openRoof(ignored);
    }
    ResultCode closeRoof() {
        Pulse ignored;
        return closeRoof(ignored);
    }
    // Pulses the relay once, reading nothing and recording nothing: the roof's own button, for
    // a person who asks for exactly that. 1 when not connected, else the exchange's code. No
    // interruption holds it back, nor the pulse of abortMove: a stop waiting must never keep
    // the stop in hand from leaving.
    ResultCode pulseRelayOnce(Pulse& pulse);
    // Pulses the relay once more if a movement is on record, then clears the record.
    // 1 when not connected, 0 with nothing sent when no movement is on record.
    ResultCode abortMove(Pulse& pulse);
    ResultCode abortMove() {
        Pulse ignored;
        return abortMove(ignored);
    }
    // Ends the movement on record without a pulse: its owner saw it end some other way (a
    // time-out, lost readings, a refusal, the link given up). A later abort then sends nothing.
    void forgetMovement() { roofMotion = RoofMotion::None; }
    // Re-read the state; `complete` is true once the roof is at the matching limit, which
    // also clears the recorded movement. `complete` is false on every failure.
    ResultCode isOpenComplete(bool& complete);
    ResultCode isCloseComplete(bool& complete);

    // --- Emulated positioning (the roof does not rotate; nothing is sent) -----------------

    ResultCode gotoAzimuth(double azimuth);
    ResultCode syncDome(double azimuth, double elevation);
    double getCurrentAz() const { return currentAz; }
    double getCurrentEl() const { return currentEl; }
    ResultCode parkDome() { return rc::kOk; }
    ResultCode unparkDome() { return rc::kOk; }
    ResultCode findHome() { return connected ? rc::kOk : rc::kNotConnected; }
    // 1 with `complete` untouched when not connected, else `complete` true.
    ResultCode isGoToComplete(bool& complete) { return answerComplete(complete); }
    ResultCode isParkComplete(bool& complete) { return answerComplete(complete); }
    ResultCode isUnparkComplete(bool& complete) { return answerComplete(complete); }
    // Always complete, linked or not.
    ResultCode isFindHomeComplete(bool& complete) {
        complete = true;
        return rc::kOk;
    }

    // --- Observers ----------------------------------------------------------------------

    bool isConnected() const { return connected; }
    RoofState getRoofState() const { return roofState; }
    // The two limit values that the last successful getState decided on (empty for a field 1
    // without a usable number); both empty before the first.
    struct LimitInputs {
        std::optional<int> open;
        std::optional<int> closed;
    };
    const LimitInputs& getLimitInputs() const { return limitInputs_; }
    RoofMotion getRoofMotion() const { return roofMotion; }
    int getRelayPulseTimeMs() const { return relayPulseTimeMs; }
    const std::string& getLinkFirmwareVersion() const { return firmwareVersion; }
    // Datagrams dropped so far because they did not come from port 10000 of the controller's
    // address, and the sender of the last one. A controller that answers from another port
    // shows here.
    std::size_t getDroppedDatagrams() const { return assembler_.droppedDatagrams(); }
    const sockaddr_in& getLastDroppedSender() const { return assembler_.lastDroppedSender(); }

    // Called after every exchange with the command, the reply (empty when none came), the
    // result and how long it took; for a front-end's debug log. Empty: nothing is called.
    using ExchangeObserver = std::function<void(std::string_view command, std::string_view reply,
                                                ResultCode result, std::chrono::milliseconds took)>;
    void setExchangeObserver(ExchangeObserver observer) { observer_ = std::move(observer); }
    // Asked before every exchange, and while a reading waits for its reply: while it answers
    // true, nothing is sent, a reading's wait is given up, and the exchange answers 3 at once.
    // A front-end cuts a reading short with it when a stop is waiting.
    void setInterruption(std::function<bool()> interrupted) {
        interrupted_ = std::move(interrupted);
    }
    // Called as soon as a relay pulse has left, before its reply is waited for: the pulse is
    // then a fact, whatever its reply says. Empty: nothing is called.
    void setPulseSent(std::function<void()> sent) { pulseSent_ = std::move(sent); }

private:
    // readResponse with the wait counted from `sentAt`, for a reply to `command`; one that is
    // `abandonable` is given up (3) as soon as the interruption says so.
    ResultCode receiveReply(std::string& reply, char terminator,
                            std::chrono::steady_clock::time_point sentAt, std::string_view command,
                            bool abandonable);
    // Reads one input by the query pattern: 0 with `value` set (`withoutValue` for a reply of
    // one field, empty for a field 1 without a usable number), else the failing code.
    ResultCode readInput(const char* command, std::optional<int>& value,
                         std::optional<int> withoutValue, bool interruptible = true);
    ResultCode readInterlock(bool enabled, const char* command, bool& mayMove);
    ResultCode moveRoof(RoofMotion motion, Pulse& pulse);
    ResultCode pulseRelay(Pulse& pulse, bool interruptible);
    ResultCode pollLimit(RoofState limit, bool& complete);
    ResultCode answerComplete(bool& complete);

    bool connected = false;
    RoofState roofState = RoofState::Unknown;
    double currentAz = 0.0;
    double currentEl = 0.0;
    RoofMotion roofMotion = RoofMotion::None;
    bool checkSafe = false;
    bool checkMountParked = false;
    std::string firmwareVersion;
    int relayPulseTimeMs = 1000;
    UdpSocket socketFd;
    socklen_t controllerAddressLength = 0;
    sockaddr_in controllerAddress{};

    // Kept between exchanges so that an exchange allocates nothing once they have grown.
    ReplyAssembler assembler_;
    std::chrono::microseconds receiveTimeout_{0};  // as last set on the socket
    std::string reply_;
    ReplyFields fields_;
    std::string pulseCommand_ = relayPulseCommand(relayPulseTimeMs);
    ExchangeObserver observer_;
    std::function<bool()> interrupted_;
    std::function<void()> pulseSent_;
    LimitInputs limitInputs_;
};

}  // namespace talvora
