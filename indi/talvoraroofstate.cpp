// What the INDI clients see of the worker: its messages in the log, a link attempt that
// ended, the readings and the requests' ends on the roof's properties.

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
            AbortSP.s = d.refused() ? IPS_ALERT : IPS_OK;
            IDSetSwitch(&AbortSP, nullptr);
        }
    }
    const RoofSnapshot s = worker_.snapshot();
    if (linkPending_ && s.linkAttempts != linkAttemptsSeen_) {
        linkPending_ = false;
        if (s.linked) {
            setConnected(true, IPS_OK);
            IUSaveText(&FirmwareT[0], s.firmware.c_str());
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

    StatusL[0].s = s.limits.ok && s.limits.open ? IPS_OK : IPS_IDLE;
    StatusL[1].s = s.limits.ok && s.limits.closed ? IPS_OK : IPS_IDLE;
    StatusL[2].s = s.moving ? IPS_BUSY : IPS_IDLE;
    for (int i = 0; i < 2; ++i) {
        const InterlockReading r = s.interlocks[i];
        StatusL[3 + i].s = r == InterlockReading::Allows ? IPS_OK
                           : r == InterlockReading::Failed || r == InterlockReading::Refuses
                               ? IPS_ALERT
                               : IPS_IDLE;
    }
    // Not read yet on this link (just connected) is no fault: Idle until the first reading.
    StatusLP.s = !s.limitsRead ? IPS_IDLE : s.limits.ok && !s.limits.both() ? IPS_OK : IPS_ALERT;
    IDSetLight(&StatusLP, nullptr);

    if (s.moving) {
        DomeMotionSP.s = IPS_BUSY;
        IUResetSwitch(&DomeMotionSP);
        DomeMotionS[s.direction == Direction::Open ? 0 : 1].s = ISS_ON;
    } else if (!pending) {
        IUResetSwitch(&DomeMotionSP);
        DomeMotionSP.s = failedRequest ? IPS_ALERT : IPS_OK;
    }
    IDSetSwitch(&DomeMotionSP, nullptr);
    publishPark(s, pending, failedRequest);
}

void TalvoraRoof::publishPark(const RoofSnapshot& s, bool pending, bool failedRequest) {
    // The park state is what the limits say, whatever was remembered or asked.
    if (s.moving) {
        ParkSP.s = IPS_BUSY;
        IUResetSwitch(&ParkSP);
        ParkS[s.direction == Direction::Close ? 0 : 1].s = ISS_ON;
    } else if (pending) {
        return;  // the worker has not taken the request yet: stay Busy
    } else if (!s.limitsRead) {
        return;  // just connected: the first reading follows
    } else if (!s.limits.ok) {
        // Without a reading the switches stay as they were; a request that ended shows how.
        // Readings lost for a while leave the park state unknown: an Ok there would stand on
        // a reading that is gone. One lost now and then shows on the status lights alone.
        if (failedRequest || ParkSP.s == IPS_BUSY || s.readingsLost) {
            ParkSP.s = IPS_ALERT;
        }
    } else {
        IUResetSwitch(&ParkSP);
        if (s.limits.at(Direction::Close)) {
            ParkS[0].s = ISS_ON;
        } else if (s.limits.at(Direction::Open)) {
            ParkS[1].s = ISS_ON;
        }
        // Part-way with nothing under way, both off: a client that read Idle with PARK off
        // would take the roof for open.
        ParkSP.s = failedRequest || !s.limits.atLimit() ? IPS_ALERT : IPS_OK;
    }
    IDSetSwitch(&ParkSP, nullptr);
}
}  // namespace talvora::indi
