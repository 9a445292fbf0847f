#pragma once

// The one thread that talks to the roof controller for a front-end that must never wait for
// it (the INDI driver: INDI serves every client from one thread; the Alpaca server: its
// requests must answer at once). An exchange can take half a second (a movement, several): so
// the front-end only queues requests here and reads the latest snapshot, and this thread owns the
// controller client, the movement supervisor, the machine-wide movement lock and every pulse.
// Requests are decided here, in the order they came, against what this thread has done: never
// against a snapshot the INDI thread saw. Nothing here knows INDI.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "decision.h"
#include "lockfolder.h"
#include "movementlock.h"
#include "movementsupervisor.h"
#include "requestqueue.h"
#include "rooflink.h"
#include "roofsnapshot.h"

namespace talvora::service {

// Where each part of the worker lives:
//   requestqueue.h      the queue, the decisions and snapshots published, the messages
//   roofworker.cpp      the thread: its loop, what it says, what it publishes
//   linkrequests.cpp    each request taken from the queue: the link, the unlink
//   movementstart.cpp   the checks before a movement, in their order, and its pulse
//   movementfollow.cpp  a movement under way: its reports, its stop, its end
//   roofreadings.cpp    readings of a roof that stands
//   mountwait.cpp       a close that waits for the mount
//   roofjournal.cpp     what is said, into the roof's journal
class RoofWorker {
public:
    // `name` is what the movement lock tells another mover ("indi_talvora_roof"). The roof is
    // reached through `link`, the controller client when none is given.
    explicit RoofWorker(std::string name, std::unique_ptr<RoofLink> link = nullptr);
    // Stops the thread; nothing is sent to the controller, and a roof that moves is left to
    // its drive.
    ~RoofWorker();
    RoofWorker(const RoofWorker&) = delete;
    RoofWorker& operator=(const RoofWorker&) = delete;

    // Taken before the worker's next exchange; the address at the next link.
    void configure(const RoofSettings& settings) { queue_.configure(settings); }
    // Queues a request and returns its number (from 1, increasing). An abort cuts short the
    // exchanges of a reading under way: the stop goes out after the exchange in flight. `who`
    // names the asker in what the worker says of it (Message::who).
    unsigned request(Request request, std::string who = {}) {
        return queue_.push(request, std::move(who));
    }
    RoofSnapshot snapshot() const { return queue_.snapshot(); }
    // The worker's decision on request `number`: Pending until it has decided, published
    // together with the snapshot that follows from it (so a client that hears "done" reads the
    // movement under way). The latest decisions are kept, the oldest forgotten.
    Decision decision(unsigned number) const { return queue_.decision(number); }
    // Waits at most `bound` for that decision. Pending when the bound ran out; a request that
    // the worker had not yet taken is then withdrawn (unless `Keep`), so that nothing is done
    // for an answer already given.
    enum WhenLate { Withdraw, Keep };
    Decision awaitDecision(unsigned number, std::chrono::milliseconds bound,
                           WhenLate late = Withdraw) {
        return queue_.awaitDecision(number, bound, late == Withdraw);
    }
    // The log lines since the last call.
    std::vector<Message> takeMessages() { return queue_.takeMessages(); }
    // The mount as the front-end knows it (INDI's snooped telescope under "Mount locks"):
    // while `locked`, no movement starts, and a close waits for it as for input 7.
    void setMountLocked(bool locked);
    // Calls off close `number` while it waits for the mount (nothing sent), saying `why`; a
    // close that has started by then goes on. Called before the mount lock is let go, it is
    // never started by that.
    void callOffMountWait(unsigned number, std::string why);
    // Each exchange (command, reply, milliseconds) as a debug message, while on.
    void setDebug(bool on) { debug_ = on; }
    // Readable once the snapshot or the messages have changed since the last takeChanged(): a
    // front-end's event loop waits on it instead of asking on a timer.
    int changedFd() const { return queue_.changedFd(); }
    // Empties changedFd(); true when it was readable.
    bool takeChanged() { return queue_.takeChanged(); }
    // When the limits were last read whole (and, while the roof stands, the interlocks with
    // them): not published as a change, so that a reading that finds all as it was wakes no
    // front-end. The epoch when there was none on this link.
    std::chrono::steady_clock::time_point lastReading() const;
    // Grows each time a new snapshot is published: a front-end that keeps what it made of one
    // knows, without a lock, whether it is still the latest.
    std::uint64_t snapshotVersion() const { return queue_.snapshotVersion(); }

private:
    using Queued = RequestQueue::Queued;
    void run();
    // The settings taken from the queue, from the next exchange on.
    void apply(const RoofSettings& settings);
    // A stop asked through the movement lock, for the movement under way.
    void stopForTheLock();
    // Reads the roof when a reading is due: a movement's poll, or a standing roof's reading.
    void readWhenDue();
    // In travel: says once, as the error it is, when the lock's file was removed or replaced.
    void checkLockHolds();
    // Decides one request; an abort's decision is also that of the aborts coalesced with it.
    void handle(const Queued& queued, const std::vector<unsigned>& coalesced);
    void link(Decision& decision);
    void unlink(Decision& decision);
    // Starts the movement `decision` asks for (its direction) and fills in the decision.
    void startMovement(unsigned number, Decision& decision);
    // One check before a movement: true lets the movement go on to the next; false when the
    // check has decided it (a refusal, said, or a movement that needs nothing more).
    using Check = bool (RoofWorker::*)(unsigned number, Decision& decision);
    bool noReopenHold(unsigned number, Decision& decision);
    bool notMovingAlready(unsigned number, Decision& decision);
    bool mountAllows(unsigned number, Decision& decision);
    bool lockIsOurs(unsigned number, Decision& decision);
    bool knownToStand(unsigned number, Decision& decision);
    // Refuses `decision` for `reason`, says why and ends request `number`.
    void refuse(unsigned number, Decision& decision, Decision::Reason reason);
    // The start pulse, and what became of it.
    void pulseStart(unsigned number, Decision& decision);
    // A start that the controller refused: the close that waits for the mount, else why.
    void startRefused(unsigned number, Decision& decision, const motion::Report& report);
    // A reading of a roof with no movement of ours: whether our stop still holds, and
    // whether it may still be moving after a new link.
    void noteStanding(const motion::LimitReading& limits);
    // A roof that our stop pulse left is seen at the limit opposite the way it was going,
    // within a travel: that pulse may have started it again. Said as the error it is.
    void saySeenAfterStop(const motion::LimitReading& limits,
                          std::chrono::steady_clock::time_point now);
    // How long a whole travel takes, in seconds, as learned (this run's, else the front-end's);
    // 0 when not known.
    double learnedTravelSeconds() const;
    // The same, else the travel time-out.
    double wholeTravelSeconds() const;
    void readIdle();
    // Before a reading is taken into the snapshot: says when readings are lost or found again.
    void noteReading(const motion::LimitReading& limits);
    void record(const motion::Report& report);
    void endRequest(unsigned number, bool failed);
    // Records the decision on request `number`; published with the next snapshot.
    void decide(unsigned number, Decision decision);
    // What is published the moment the next pulse leaves, before its reply: the decisions
    // that pulse makes (a start's, a stop's and those coalesced with it) and, for a start,
    // that the roof moves and which way. A front-end answers its client then; the worker goes
    // on with the pulse's reply and what follows, and its later decision on them is kept for
    // the record. A stop's snapshot waits for the stop's end: until then it is in hand.
    struct AtPulse {
        std::vector<std::pair<unsigned, Decision>> decisions;
        bool starts = false;
        motion::Direction direction = motion::Direction::Open;
    };
    void decideAtPulse(AtPulse atPulse) { atPulse_ = std::move(atPulse); }
    void pulseLeft();
    // A close that the mount keeps waiting: started once the mount parks, refused when the
    // wait is over, ended by any other request or the unlink.
    void checkMountWait();
    // Starts the wait of close `number` (the decision says so).
    void beginMountWait(unsigned number, Decision& decision);
    // Ends the wait, saying `why`: a failure, unless a stop or its asker called it off.
    void endMountWait(const std::string& why, bool failed = true);
    // Whether the mount keeps a movement from starting now: the front-end's lock, or input 7
    // as last read.
    bool mountRefuses() const;
    // Decides an abort, and gives every abort coalesced with it the same decision.
    void abortRequest(unsigned number, const std::vector<unsigned>& coalesced);
    // With no movement of ours under way: asks another program's movement to stop, or says
    // why nothing is sent.
    void decideAbortOfNoMovement(Decision& decision);
    // Each interlock that the settings turn on reads NotYetRead, each other Off.
    void markInterlocksUnread(RoofSnapshot& s) const;
    void say(Message::Level level, std::string text);
    void sayAbout(Message::Level level, std::string text, const motion::Report& report);
    void post(Message message);
    // Into the roof's journal beside its lock, which every program that moves it shares.
    void journalMessage(const Message& message, std::chrono::system_clock::time_point now);
    void publish() { queue_.publish(local_, undecided_); }
    // A stop waits: readings are cut short for it. Never while a stop is in hand, whose own
    // readings and pulse must not be cut short by the next one.
    bool abortPending() const {
        return !stopInHand_.load() && (queue_.abortQueued() || lock_.abortWaiting());
    }
    // A reading of a standing roof, taken for no request, waits for nobody: a request that
    // comes meanwhile is decided on a reading of its own, at once.
    bool idleReadingWaits() const { return idleReading_ && queue_.requestWaiting(); }

    const std::string name_;
    RequestQueue queue_;
    std::atomic<bool> stopInHand_{false};
    std::atomic<bool> mountLocked_{false};
    std::atomic<bool> mountNews_{false};  // the mount lock changed: a waiting close looks
    std::atomic<unsigned> callOff_{0};    // the close whose wait is called off
    std::string callOffWhy_;              // under the queue's lock
    std::atomic<bool> debug_{false};
    std::atomic<std::chrono::steady_clock::rep> readAt_{0};
    std::string journalProblem_;  // the roof's journal cannot be written: why
    // The thread's own: the lock's paths for the address `journalFor_`, when they were found.
    std::string journalFor_;
    LockPaths journalPaths_;
    bool journalPathsKnown_ = false;

    // The worker thread's own; never touched by another.
    std::unique_ptr<RoofLink> link_;
    SteadyClock clock_;
    motion::MovementSupervisor supervisor_{link_->drive(), clock_, {}};
    MovementLock lock_;
    unsigned movement_ = 0;  // the request the movement under way answers
    std::string who_;        // who asked for what is being done now (Message::who)
    std::chrono::steady_clock::time_point nextRead_{};
    RoofSettings applied_;
    std::chrono::steady_clock::time_point goodReadingAt_{};
    RoofSnapshot local_;
    RequestQueue::Decided undecided_;  // decided, not yet published
    AtPulse atPulse_;
    bool idleReading_ = false;        // readIdle() runs for no request
    bool lockLostSaid_ = false;       // the movement under way has said its lock's file went
    motion::LimitReading standing_;   // the reading that stoppedByUs stands on
    motion::LimitReading givenUpOn_;  // the limits as they read when a close was given up
    unsigned mountWaitFor_ = 0;       // the close that waits for the mount, 0 when none
    // With a close that the mount kept waiting, started again: its wait ends when it did.
    std::optional<std::chrono::steady_clock::time_point> retryUntil_;
    // The pulse of a movement that ended with the link, not with a reading: it may go on.
    std::optional<std::chrono::steady_clock::time_point> unfinishedSince_;
    // The stop pulse that ended the last movement, and that movement's way: a roof seen at the
    // other limit soon after may have been started again by it.
    struct StopPulse {
        std::chrono::steady_clock::time_point at;
        motion::Direction direction;
    };
    std::optional<StopPulse> stopPulse_;

    std::thread thread_;
};

}  // namespace talvora::service
