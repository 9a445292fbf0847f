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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <map>

#include "decision.h"
#include "descriptor.h"
#include "lockfolder.h"
#include "movementlock.h"
#include "movementsupervisor.h"
#include "rooflink.h"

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

// What the worker knows, as of its last step.
struct RoofSnapshot {
    bool linked = false;
    unsigned linkAttempts = 0;  // finished link attempts, failed or not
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
    // The number of the last Open or Close request that has ended, and whether it failed.
    unsigned finished = 0;
    bool lastFailed = false;
    unsigned handled = 0;  // the number of the last request of any kind taken from the queue
    // The last sentence said, and the last error, as the log has them.
    std::string lastMessage;
    std::string lastError;  // cleared by a later success: a link made, a movement arrived
    std::chrono::system_clock::time_point lastMessageAt{};
    std::chrono::system_clock::time_point lastErrorAt{};
    // Since the movement under way was asked for.
    std::chrono::steady_clock::time_point movingSince{};
    // Whether the way it goes is known: from a limit, or once a one-button drive that started
    // part-way has turned. Since when it runs the way it goes (the time a whole travel counts
    // from).
    bool directionKnown = false;
    std::chrono::steady_clock::time_point knownSince{};
    // The whole travels seen (from one limit to the other, or from a wrong-way pulse), and the
    // time the last one took: what a front-end's progress measures against.
    unsigned wholeTravels = 0;
    double wholeTravelSeconds = 0;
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
};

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
    void configure(const RoofSettings& settings);
    // Queues a request and returns its number (from 1, increasing). An abort cuts short the
    // exchanges of a reading under way: the stop goes out after the exchange in flight. `who`
    // names the asker in what the worker says of it (Message::who).
    unsigned request(Request request, std::string who = {});
    RoofSnapshot snapshot() const;
    // The worker's decision on request `number`: Pending until it has decided, published
    // together with the snapshot that follows from it (so a client that hears "done" reads the
    // movement under way). The latest decisions are kept, the oldest forgotten.
    Decision decision(unsigned number) const;
    // Waits at most `bound` for that decision. Pending when the bound ran out; a request that
    // the worker had not yet taken is then withdrawn (unless `Keep`), so that nothing is done
    // for an answer already given.
    enum WhenLate { Withdraw, Keep };
    Decision awaitDecision(unsigned number, std::chrono::milliseconds bound,
                           WhenLate late = Withdraw);
    // The log lines since the last call.
    std::vector<Message> takeMessages();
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
    int changedFd() const { return changedRead_.get(); }
    // Empties changedFd(); true when it was readable.
    bool takeChanged();
    // When the limits were last read whole (and, while the roof stands, the interlocks with
    // them): not published as a change, so that a reading that finds all as it was wakes no
    // front-end. The epoch when there was none on this link.
    std::chrono::steady_clock::time_point lastReading() const;
    // Grows each time a new snapshot is published: a front-end that keeps what it made of one
    // knows, without a lock, whether it is still the latest.
    std::uint64_t snapshotVersion() const {
        return snapshotVersion_.load(std::memory_order_acquire);
    }

private:
    struct Queued {
        Request request;
        unsigned number;
        std::string who;
    };
    void run();
    // Decides one request; an abort's decision is also that of the aborts coalesced with it.
    void handle(const Queued& queued, const std::vector<unsigned>& coalesced);
    // Starts the movement `decision` asks for (its direction) and fills in the decision.
    void startMovement(unsigned number, Decision& decision);
    // A reading of a roof with no movement of ours: whether our stop still holds, and
    // whether it may still be moving after a new link.
    void noteStanding(const motion::LimitReading& limits);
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
    void publish();
    void signalChanged();
    // A stop waits: readings are cut short for it. Never while a stop is in hand, whose own
    // readings and pulse must not be cut short by the next one.
    bool abortPending() const {
        return !stopInHand_.load() && (abortsQueued_.load() > 0 || lock_.abortWaiting());
    }
    // A reading of a standing roof, taken for no request, waits for nobody: a request that
    // comes meanwhile is decided on a reading of its own, at once.
    bool idleReadingWaits() const { return idleReading_ && requestWaiting_.load(); }

    const std::string name_;
    Descriptor changedRead_{-1};
    Descriptor changedWrite_{-1};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable decided_;
    std::map<unsigned, Decision> decisions_;
    std::deque<Queued> queue_;
    unsigned nextNumber_ = 1;
    std::atomic<int> abortsQueued_{0};
    std::atomic<bool> stopInHand_{false};
    std::atomic<bool> requestWaiting_{false};  // the queue holds a request
    std::atomic<bool> mountLocked_{false};
    std::atomic<bool> mountNews_{false};  // the mount lock changed: a waiting close looks
    std::atomic<unsigned> callOff_{0};    // the close whose wait is called off
    std::string callOffWhy_;              // under `mutex_`
    std::atomic<bool> debug_{false};
    std::atomic<std::chrono::steady_clock::rep> readAt_{0};
    RoofSettings settings_;
    bool settingsChanged_ = true;
    bool stop_ = false;
    // Replaced whole at each publication: a reader copies the pointer under the lock and the
    // snapshot outside it.
    std::shared_ptr<const RoofSnapshot> snapshot_ = std::make_shared<const RoofSnapshot>();
    std::atomic<std::uint64_t> snapshotVersion_{0};
    std::vector<Message> messages_;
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
    std::vector<std::pair<unsigned, Decision>> undecided_;  // decided, not yet published
    AtPulse atPulse_;
    bool idleReading_ = false;        // readIdle() runs for no request
    motion::LimitReading standing_;   // the reading that stoppedByUs stands on
    motion::LimitReading givenUpOn_;  // the limits as they read when a close was given up
    unsigned mountWaitFor_ = 0;       // the close that waits for the mount, 0 when none
    // With a close that the mount kept waiting, started again: its wait ends when it did.
    std::optional<std::chrono::steady_clock::time_point> retryUntil_;
    // The pulse of a movement that ended with the link, not with a reading: it may go on.
    std::optional<std::chrono::steady_clock::time_point> unfinishedSince_;

    std::thread thread_;
};

}  // namespace talvora::service
