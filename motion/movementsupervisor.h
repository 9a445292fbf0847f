#pragma once

// Follows one roof movement from the request to its end, and decides every pulse on the way.
// It has no I/O of its own and no thread: a front-end calls request(), then poll() at its own
// pace, and abort() when the user stops; every call answers with a report of where things
// stand. Time comes from the injected clock.
//
// The rules:
//  1. A roof already at the limit asked for gets nothing: the request succeeds at once.
//  2. Failed readings do not end a movement; only failures in a row for longer than
//     `lostReadings` do, and then nothing is pulsed to a roof whose state is unknown. A start
//     whose pulse reply was lost is followed like any other: the roof may be moving. Only if
//     it still stands at the limit it started from `leaveLimitGrace` after that pulse is it
//     taken not to have started.
//  3. A stop pulse (abort, an interlock that turns to refuse) goes only to a roof that may be
//     moving: one that reads at a limit stands, and a pulse would start it on a single-button
//     drive. (Just after a pulse, a roof at the limit it starts from may be leaving it: the
//     stop waits a moment for the readings to tell.) It is decided on the limit asked for,
//     read in the exchange just before it: a roof that has arrived gets none. A stop pulse that
//     still met a roof just after it arrived (the limit reads on right after it) started it
//     again: one more pulse stops it at once.
//     Near the moment a whole travel brings the roof to the limit asked for (when that travel
//     is known and the movement started at the other limit), a stop sent now might meet the
//     roof as it arrives, after the reading it was decided on: the stop waits, reading the
//     limits, until the roof has arrived or that moment is past by a margin, and then goes only
//     to a roof still read between its limits. How near is near grows with the controller's
//     reply time: a slow controller's reading is older when its stop arrives.
//  4. A roof that arrives at the limit opposite to the one asked for, after a start from
//     part-way (a single-button drive runs the other way from there), is pulsed once more, at
//     most once per request, only if the drive's interlocks still allow it, and only on two
//     readings in a row that agree, taken after any exchange that failed (a late reply must not
//     send a pulse).
//  5. A roof seen to leave a limit that comes back to it was turned by someone else (its own
//     button, another program): the movement ends with nothing sent, and so does one that
//     stands part-way for half as long again as a whole travel takes, when that is known.
//     A person at the roof wins over our plan.
//  6. A limit not reached within `travelTimeout` of the last pulse ends the movement with
//     nothing sent: nothing tells a roof that stands part-way (stopped by its own button, a
//     broken limit switch) from one that moves, and a pulse would start the one that stands.
//  7. Both limits on at once cannot be true: a request is refused before any pulse, and a
//     movement under way ends with nothing sent.
//  8. The interlocks that are turned on are read on every poll during the travel; one that
//     turns to refuse stops the roof with one pulse, rule 3 permitting.

#include <chrono>

#include "clock.h"
#include "roofdrive.h"

namespace talvora::motion {

enum class Event {
    None,
    Started,         // a pulse went out; the movement is under way
    AlreadyThere,    // rule 1: nothing sent, succeeded
    Arrived,         // the limit asked for reads on: succeeded
    Refused,         // the drive refused to start (interlock or reading): nothing sent
    Cancelled,       // a stop was asked for before the start pulse could leave: nothing sent
    ReadingFailed,   // the limits could not be read before the start: nothing sent
    BothLimits,      // rule 7: both limits read on: failed, nothing sent
    WrongDirection,  // rule 4: at the opposite limit, pulsed again; still under way
    WrongLimit,      // rule 4: at the opposite limit and no second pulse allowed: failed
    Turned,          // rule 5: back at the limit it left, turned by someone else: nothing sent
    Stood,           // rule 5: stands part-way, stopped by someone else: nothing sent
    TimedOut,        // rule 6: failed, nothing sent
    InterlockStop,   // rule 8: an interlock turned to refuse; stopped (see stopSent): failed
    LostReadings,    // rule 2: readings failed for too long: failed, nothing sent
    NotStarted,      // rule 2: a pulse without reply, and the roof never left its limit
    Aborted,         // abort() ended the movement
    NothingToAbort,  // abort() with no movement under way: nothing sent
};

struct Report {
    bool moving = false;  // a movement is under way: keep polling
    Event event = Event::None;
    Direction direction = Direction::Open;
    LimitReading last;          // the latest reading, failed or not
    LimitReading lastGood;      // the latest reading that succeeded
    InterlockCheck interlocks;  // the latest reading of the interlocks during the travel
    Interlock stoppedBy = Interlock::SafeToMove;  // with InterlockStop
    bool stopSent = false;                        // this call sent the stop pulse
    // With a stop (Aborted, InterlockStop): the pulse met a roof that had just arrived, and a
    // second pulse stopped it again.
    bool stopMetArrival = false;
    // With a stop and no pulse: the roof stands part-way, as rule 5 tells.
    bool standsPartWay = false;
    // A stop asked for near the roof's arrival waits for it (rule 3): set by the call that began
    // the wait.
    bool stopWaitsForArrival = false;
    bool unconfirmed = false;     // the last start pulse got no reply
    RefusalCause refusal;         // with Refused: which step refused, as the drive told
    bool repulseRefused = false;  // with WrongLimit: the drive refused the second pulse
    int failuresInARow = 0;
    Clock::Duration elapsed{};  // since the request
    Clock::Duration sincePulse{};
    // With Arrived after a start at the other limit: how long the whole travel took, from the
    // pulse to the limit, as the readings bound it (zero otherwise).
    Clock::Duration travelled{};
};

// True for the events that end a request successfully.
inline bool succeeded(Event e) {
    return e == Event::AlreadyThere || e == Event::Arrived;
}

class MovementSupervisor {
public:
    struct Limits {
        Clock::Duration travelTimeout = std::chrono::seconds(120);
        Clock::Duration lostReadings = std::chrono::seconds(5);
        // How long after a pulse a roof that still reads at the limit it started from may be
        // leaving it.
        Clock::Duration leaveLimitGrace = std::chrono::seconds(3);
        // How old the last reading may be for abort() to decide on it without reading both
        // limits again first.
        Clock::Duration freshReading = std::chrono::seconds(1);
        // How long a whole travel takes (learned), zero when not known: rules 3 and 5.
        Clock::Duration wholeTravel{};
        // Rule 3: how far from the expected arrival a stop still waits for it, at the least (a
        // twentieth of the travel when that is more): what a travel may differ from the last.
        Clock::Duration arrivalMargin = std::chrono::milliseconds(750);

        // The defaults, with a travel time-out of `seconds`.
        static Limits withTravelTimeout(double seconds) {
            Limits limits;
            limits.travelTimeout =
                std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
            return limits;
        }
    };

    MovementSupervisor(RoofDrive& drive, const Clock& clock, Limits limits);

    // Starts a request. A request while another is under way replaces it without a pulse of
    // its own for the old one: front-ends refuse or stop first.
    Report request(Direction direction);
    // One step of following the movement: one reading of the limits and of the interlocks,
    // and what follows from it. A cancelled reading changes nothing.
    Report poll();
    // Ends the movement under way, with the stop pulse when the roof may be moving (rule 3). A
    // roof that still reads
    // at the limit it started from within `leaveLimitGrace` of the pulse may be leaving it or
    // may not have started: the report then stays `moving`, and the following polls end it
    // (Aborted) as soon as the readings tell, the stop pulse included when the roof turns out
    // to move.
    Report abort();
    bool stopping() const { return stopping_; }

    // New limits, from the next request on.
    void setLimits(Limits limits) { limits_ = limits; }
    // Forgets the movement under way without a pulse (the link to the roof is gone), and so
    // does the drive.
    void forget() {
        report_ = Report{};
        stopping_ = false;
        agreeing_ = 0;
        drive_.forget();
    }

    const Report& report() const { return report_; }
    bool moving() const { return report_.moving; }

private:
    LimitReading read();
    // A failed exchange: the readings no longer agree, and the lost-readings bound runs.
    void noteFailure();
    Report& finish(Event event);
    // The limit asked for reads on: succeeded, with the travel's length when it was whole.
    Report& arrived();
    // Rule 3: the stop pulse only for a roof that may be moving. False when the roof turned out
    // to have arrived at the limit asked for.
    bool stopIfMoving();
    // Rule 5: between its limits for longer than a whole travel and a half since the pulse.
    bool standsPartWay() const;
    bool mayBeLeavingLimit() const;
    // Rule 3: near enough to the expected arrival that a stop could meet it.
    bool mayBeArriving() const;
    bool stopMustWait() const { return mayBeLeavingLimit() || mayBeArriving(); }
    // Stops the roof and ends the movement with `event`, or waits for the readings to tell.
    Report stopWith(Event event);

    RoofDrive& drive_;
    const Clock& clock_;
    Limits limits_;
    Report report_;
    Clock::TimePoint requestedAt_{};
    Clock::TimePoint startAskedAt_{};   // the start pulse left after this
    Clock::TimePoint pulsedAt_{};       // and had reached the roof by this
    Clock::TimePoint betweenSentAt_{};  // the latest good reading between the limits, asked
    Clock::Duration replyTime_{};       // the longest good reading of this request took this
    Clock::TimePoint failingSince_{};
    Clock::TimePoint readAt_{};
    int agreeing_ = 0;          // readings in a row, since the last failed exchange, that agree
    bool seenBetween_ = false;  // the roof has read between its limits since the last pulse
    bool fromLimit_ = false;    // the last pulse went to the roof at the limit opposite the goal
    bool repulsed_ = false;
    bool stopping_ = false;  // a stop is waiting for the readings to tell
    Event stopEvent_ = Event::Aborted;
};

}  // namespace talvora::motion
