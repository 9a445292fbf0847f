// The roof's properties, and what a client asks of them: the link, the movements, the stop,
// and the snooped mount under MOUNT_POLICY. The settings are in talvoraroofsettings.cpp, the
// worker's news in talvoraroofstate.cpp.

#include "talvoraroof.h"

#include <cstring>
#include <set>
#include <string>

#include "domebase.h"
#include "inputcheck.h"

namespace talvora::indi {

namespace {

// Who asks for a movement, as the roof's journal names it.
constexpr const char* kAsker = "an INDI client";

using motion::Direction;
using motion::Event;

constexpr const char* kSettingsTab = "Options";

}  // namespace

TalvoraRoof::TalvoraRoof() {
    setVersion(1, 0);
    SetDomeCapability(DOME_CAN_ABORT | DOME_CAN_PARK);
    // The controller is reached over UDP by the controller client's own socket.
    setDomeConnection(CONNECTION_NONE);
}

TalvoraRoof::~TalvoraRoof() = default;

bool TalvoraRoof::initProperties() {
    INDI::Dome::initProperties();
    SetParkDataType(PARK_NONE);

    AddressTP[0u].fill("ADDRESS", "Host name or IPv4 address", "");
    AddressTP.fill(getDeviceName(), "DEVICE_ADDRESS", "Controller", CONNECTION_TAB, IP_RW, 60,
                   IPS_IDLE);
    PulseNP[0u].fill("PULSE_SECONDS", "Seconds", "%.3f", 0.05, 30, 0.05, 1.0);
    PulseNP.fill(getDeviceName(), "RELAY_PULSE", "Relay pulse", kSettingsTab, IP_RW, 60, IPS_IDLE);
    InterlocksSP[0u].fill("CHECK_SAFE_TO_MOVE", "Safe to move (input 2)", ISS_OFF);
    InterlocksSP[1u].fill("CHECK_MOUNT_PARKED", "Mount parked (input 7)", ISS_OFF);
    InterlocksSP.fill(getDeviceName(), "ROOF_INTERLOCKS", "Interlocks", kSettingsTab, IP_RW,
                      ISR_NOFMANY, 60, IPS_IDLE);
    // The range every front-end takes.
    TimeoutNP[0u].fill("TRAVEL_TIMEOUT", "Seconds", "%.0f", kMinTravelSeconds, kMaxTravelSeconds, 1,
                       kDefaultTravelSeconds);
    TimeoutNP.fill(getDeviceName(), "ROOF_TRAVEL_TIMEOUT", "Travel time-out", kSettingsTab, IP_RW,
                   60, IPS_IDLE);
    // A close asked while the mount still parks (INDI's WatchDog sends both at once) waits
    // for it this long; 0 refuses at once.
    MountWaitNP[0u].fill("MOUNT_PARK_WAIT", "Seconds", "%.0f", 0, kMaxTravelSeconds, 1,
                         kDefaultMountParkWaitSeconds);
    MountWaitNP.fill(getDeviceName(), "ROOF_MOUNT_PARK_WAIT", "Close waits for the mount",
                     kSettingsTab, IP_RW, 60, IPS_IDLE);

    StatusLP[0u].fill("OPENED", "Open limit", IPS_IDLE);
    StatusLP[1u].fill("CLOSED", "Closed limit", IPS_IDLE);
    StatusLP[2u].fill("MOVING", "Moving", IPS_IDLE);
    StatusLP[3u].fill("SAFE_TO_MOVE", "Safe to move", IPS_IDLE);
    StatusLP[4u].fill("MOUNT_PARKED", "Mount parked", IPS_IDLE);
    StatusLP.fill(getDeviceName(), "ROOF_STATUS", "Roof", MAIN_CONTROL_TAB, IPS_IDLE);
    FirmwareTP[0u].fill("VERSION", "Version", "");
    FirmwareTP.fill(getDeviceName(), "ROOF_FIRMWARE", "Firmware", MAIN_CONTROL_TAB, IP_RO, 60,
                    IPS_IDLE);
    addDebugControl();
    addPollPeriodControl();
    // The range every front-end takes: INDI's own (10 ms and up) would read the roof a hundred
    // times a second.
    if (INDI::PropertyNumber p = getNumber("POLLING_PERIOD"); p.isValid() && p.size() == 1) {
        p[0u].setMinMax(kMinPollSeconds * 1000, kMaxPollSeconds * 1000);
    }
    return true;
}

bool TalvoraRoof::updateProperties() {
    INDI::Dome::updateProperties();
    if (isConnected()) {
        domebase::define(*this, DomeMotionSP);
        defineProperty(StatusLP);
        defineProperty(FirmwareTP);
        publish(worker_.snapshot(), true);
    } else {
        deleteProperty(domebase::name(DomeMotionSP));
        deleteProperty(StatusLP.getName());
        deleteProperty(FirmwareTP.getName());
        havePublished_ = false;
    }
    return true;
}

bool TalvoraRoof::ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                              int n) {
    if (dev == nullptr || std::strcmp(dev, getDeviceName()) != 0) {
        return INDI::Dome::ISNewSwitch(dev, name, states, names, n);
    }
    const char* on = IUFindOnSwitchName(states, names, n);
    const std::string chosen = on != nullptr ? on : "";
    if (std::strcmp(name, "CONNECTION") == 0) {
        if (chosen == "CONNECT" || chosen == "DISCONNECT") {
            requestLink(chosen == "CONNECT");
            return true;
        }
    } else if (InterlocksSP.isNameMatch(name)) {
        std::set<std::string> seen;
        bool good = n >= 1;
        for (int i = 0; i < n && good; ++i) {
            good =
                InterlocksSP.findWidgetByName(names[i]) != nullptr && seen.insert(names[i]).second;
        }
        if (!good || !InterlocksSP.update(states, names, n)) {
            InterlocksSP.setState(IPS_ALERT);
            InterlocksSP.apply(
                "ROOF_INTERLOCKS takes CHECK_SAFE_TO_MOVE and CHECK_MOUNT_PARKED, each at most "
                "once.");
            return true;
        }
        InterlocksSP.setState(IPS_OK);
        InterlocksSP.apply();
        settingAccepted(InterlocksSP.getName());
        return true;
    } else if (std::strcmp(name, domebase::name(ParkSP)) == 0) {
        // Decided here from the limit inputs: the base class would decide from the park
        // state it remembers, which a roof moved by hand makes wrong.
        if (chosen == "PARK" || chosen == "UNPARK") {
            requestMovement(chosen == "PARK" ? Direction::Close : Direction::Open);
        }
        return true;
    } else if (std::strcmp(name, domebase::name(DomeMotionSP)) == 0) {
        if (chosen == "DOME_CW" || chosen == "DOME_CCW") {
            requestMovement(chosen == "DOME_CW" ? Direction::Open : Direction::Close);
        }
        return true;
    } else if (std::strcmp(name, domebase::name(AbortSP)) == 0) {
        Abort();
        return true;
    } else if (std::strcmp(name, "MOUNT_POLICY") == 0) {
        // The base class keeps it only until the next client reloads the saved one: a roof
        // that then moves over an unparked mount.
        const bool taken = INDI::Dome::ISNewSwitch(dev, name, states, names, n);
        settingAccepted(name);
        return taken;
    }
    return INDI::Dome::ISNewSwitch(dev, name, states, names, n);
}

void TalvoraRoof::requestLink(bool link) {
    if (!link) {
        // Ends every request, the movement record with them; the roof is left to its drive.
        worker_.request(Request::Unlink);
        linkPending_ = false;
        waitingFor_ = 0;
        if (abortWaitingFor_ != 0) {
            abortWaitingFor_ = 0;
            domebase::setState(AbortSP, IPS_IDLE);
            domebase::send(AbortSP);
        }
        const bool wasConnected = isConnected();
        setConnected(false, IPS_IDLE);
        if (wasConnected) {
            updateProperties();
        }
        LOG_INFO("Disconnected; nothing was sent to the roof.");
        return;
    }
    if (isConnected() || linkPending_) {
        return;
    }
    if (AddressTP[0u].getText() == nullptr || AddressTP[0u].getText()[0] == '\0') {
        setConnected(false, IPS_ALERT);
        LOG_ERROR("Set the controller's address (DEVICE_ADDRESS) first.");
        return;
    }
    linkPending_ = true;
    linkAttemptsSeen_ = worker_.snapshot().linkAttempts;
    auto connection = getSwitch("CONNECTION");
    if (connection.isValid()) {
        connection.setState(IPS_BUSY);
        connection.apply();
    }
    worker_.request(Request::Link);
}

void TalvoraRoof::refuseMovement() {
    refusedHere_ = true;
    domebase::setState(ParkSP, IPS_ALERT);
    domebase::send(ParkSP);
    domebase::show(DomeMotionSP, IPS_ALERT, -1);
}

void TalvoraRoof::requestMovement(Direction direction) {
    if (!isConnected()) {
        LOG_ERROR("Connect to the controller first.");
        refuseMovement();
        return;
    }
    if (isLocked() && !(direction == Direction::Close && MountWaitNP[0u].getValue() > 0)) {
        // MOUNT_POLICY says the mount locks the roof, and the snooped mount is not parked: a
        // roof that moves over an unparked telescope may strike it. A close waits for the
        // mount in the worker instead, when the settings say so.
        IDLog("error: the mount is not parked; nothing was sent.\n");
        LOGF_ERROR(
            "The roof was not %s: the mount (%s) is not parked, and MOUNT_POLICY says the "
            "mount locks the roof. Park the mount first; nothing was sent.",
            direction == Direction::Open ? "opened" : "closed",
            domebase::activeMount(ActiveDeviceTP));
        refuseMovement();
        return;
    }
    refusedHere_ = false;
    // The worker decides, in order: whether the roof is already there, or moving the other way.
    waitingFor_ =
        worker_.request(direction == Direction::Open ? Request::Open : Request::Close, kAsker);
    // Busy at once, on the property that asked and on the other: both follow the roof.
    domebase::show(ParkSP, IPS_BUSY, direction == Direction::Close ? 0 : 1);
    domebase::show(DomeMotionSP, IPS_BUSY, direction == Direction::Open ? 0 : 1);
}

bool TalvoraRoof::Abort() {
    if (!isConnected()) {
        domebase::show(AbortSP, IPS_OK, -1);
        return true;
    }
    // Busy until the worker has decided: a stop sent, none needed, or one it cannot make.
    abortWaitingFor_ = worker_.request(Request::Abort, kAsker);
    domebase::show(AbortSP, IPS_BUSY, -1);
    return true;
}

bool TalvoraRoof::ISSnoopDevice(XMLEle* root) {
    const bool wasLocked = isLocked();
    const bool taken = INDI::Dome::ISSnoopDevice(root);
    worker_.setMountLocked(isLocked());
    if (!wasLocked && isLocked() && isConnected()) {
        const RoofSnapshot s = worker_.snapshot();
        if (s.moving || s.finished < waitingFor_) {
            IDLog("error: the mount was unparked while the roof moved; stopping the roof.\n");
            LOGF_ERROR(
                "The mount (%s) was unparked while the roof moved, and MOUNT_POLICY says the "
                "mount locks the roof: stopping the roof.",
                domebase::activeMount(ActiveDeviceTP));
            Abort();
        }
    }
    return taken;
}

void TalvoraRoof::debugTriggered(bool enable) {
    INDI::Dome::debugTriggered(enable);
    worker_.setDebug(enable);
}

bool TalvoraRoof::Connect() {
    LOG_ERROR("Connect through the CONNECTION property.");
    return false;
}

bool TalvoraRoof::Disconnect() {
    worker_.request(Request::Unlink);
    return true;
}

IPState TalvoraRoof::Park() {
    requestMovement(Direction::Close);
    return IPS_BUSY;
}

IPState TalvoraRoof::UnPark() {
    requestMovement(Direction::Open);
    return IPS_BUSY;
}

IPState TalvoraRoof::Move(DomeDirection dir, DomeMotionCommand operation) {
    if (operation == MOTION_STOP) {
        Abort();
        return IPS_OK;
    }
    requestMovement(dir == DOME_CW ? Direction::Open : Direction::Close);
    return IPS_BUSY;
}

}  // namespace talvora::indi
