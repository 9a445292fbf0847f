// What the INDI clients see of the worker: its messages in the log, a link attempt that
// ended, the readings and the requests' ends on the roof's properties.

#include "domebase.h"
#include "talvoraroof.h"

namespace talvora::indi {

using motion::Direction;

void TalvoraRoof::workerChanged() {
    worker_.takeChanged();
    for (const Message& m : worker_.takeMessages()) {
        switch (m.level) {
            case Message::Level::Debug:
                LOGF_DEBUG("%s", m.text.c_str());
                break;
            case Message::Level::Info:
                // Also on standard error, which indiserver keeps in its log for the owner.
                IDLog("info: %s\n", m.text.c_str());
                LOGF_INFO("%s", m.text.c_str());
                break;
            case Message::Level::Error:
                IDLog("error: %s\n", m.text.c_str());
                LOGF_ERROR("%s", m.text.c_str());
                break;
        }
    }
    if (abortWaitingFor_ != 0) {
        const service::Decision d = worker_.decision(abortWaitingFor_);
        if (d.decided()) {
            abortWaitingFor_ = 0;
            domebase::setState(AbortSP, d.refused() ? IPS_ALERT : IPS_OK);
            domebase::send(AbortSP);
        }
    }
    const RoofSnapshot s = worker_.snapshot();
    if (linkPending_ && s.linkAttempts != linkAttemptsSeen_) {
        linkPending_ = false;
        if (s.linked) {
            setConnected(true, IPS_OK);
            FirmwareTP[0u].setText(s.firmware);
            updateProperties();
        } else {
            setConnected(false, IPS_ALERT);
        }
    }
    if (isConnected()) {
        publish(s, false);
    }
}

void TalvoraRoof::publish(const RoofSnapshot& s, bool force) {
    const bool pending = s.finished < waitingFor_;
    const bool changed =
        force || !havePublished_ || s.limits.ok != published_.limits.ok ||
        s.limitsRead != published_.limitsRead || s.readingsLost != published_.readingsLost ||
        s.limits.open != published_.limits.open || s.limits.closed != published_.limits.closed ||
        s.moving != published_.moving || s.direction != published_.direction ||
        s.finished != published_.finished || s.lastFailed != published_.lastFailed ||
        s.interlocks[0] != published_.interlocks[0] ||
        s.interlocks[1] != published_.interlocks[1] || pending != publishedPending_;
    if (!changed) {
        return;
    }
    if (refusedHere_ && havePublished_ &&
        (s.limits.open != published_.limits.open || s.limits.closed != published_.limits.closed ||
         s.limits.ok != published_.limits.ok || s.moving)) {
        refusedHere_ = false;  // a real change of the roof
    }
    published_ = s;
    publishedPending_ = pending;
    havePublished_ = true;
    const bool failedRequest = (!pending && s.lastFailed && waitingFor_ != 0) || refusedHere_;

    StatusLP[0u].setState(s.limits.ok && s.limits.open ? IPS_OK : IPS_IDLE);
    StatusLP[1u].setState(s.limits.ok && s.limits.closed ? IPS_OK : IPS_IDLE);
    StatusLP[2u].setState(s.moving ? IPS_BUSY : IPS_IDLE);
    for (int i = 0; i < 2; ++i) {
        const InterlockReading r = s.interlocks[i];
        StatusLP[3u + i].setState(r == InterlockReading::Allows ? IPS_OK
                                  : r == InterlockReading::Failed || r == InterlockReading::Refuses
                                      ? IPS_ALERT
                                      : IPS_IDLE);
    }
    // Not read yet on this link (just connected) is no fault: Idle until the first reading.
    StatusLP.setState(!s.limitsRead                     ? IPS_IDLE
                      : s.limits.ok && !s.limits.both() ? IPS_OK
                                                        : IPS_ALERT);
    StatusLP.apply();

    if (s.moving) {
        domebase::show(DomeMotionSP, IPS_BUSY, s.direction == Direction::Open ? 0 : 1);
    } else if (!pending) {
        domebase::show(DomeMotionSP, failedRequest ? IPS_ALERT : IPS_OK, -1);
    } else {
        domebase::send(DomeMotionSP);
    }
    publishPark(s, pending, failedRequest);
}

void TalvoraRoof::publishPark(const RoofSnapshot& s, bool pending, bool failedRequest) {
    // The park state is what the limits say, whatever was remembered or asked.
    if (s.moving) {
        domebase::show(ParkSP, IPS_BUSY, s.direction == Direction::Close ? 0 : 1);
        return;
    } else if (pending) {
        return;  // the worker has not taken the request yet: stay Busy
    } else if (!s.limitsRead) {
        return;  // just connected: the first reading follows
    } else if (!s.limits.ok) {
        // Without a reading the switches stay as they were; a request that ended shows how.
        // Readings lost for a while leave the park state unknown: an Ok there would stand on
        // a reading that is gone. One lost now and then shows on the status lights alone.
        if (failedRequest || domebase::state(ParkSP) == IPS_BUSY || s.readingsLost) {
            domebase::setState(ParkSP, IPS_ALERT);
        }
        domebase::send(ParkSP);
    } else {
        // Part-way with nothing under way, both off: a client that read Idle with PARK off
        // would take the roof for open.
        domebase::show(ParkSP, failedRequest || !s.limits.atLimit() ? IPS_ALERT : IPS_OK,
                       s.limits.at(Direction::Close)  ? 0
                       : s.limits.at(Direction::Open) ? 1
                                                      : -1);
    }
}
}  // namespace talvora::indi
