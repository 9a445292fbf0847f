#include "talvoraroof.h"

#include <lilxml.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "addresstext.h"
#include "inputcheck.h"
#include "numbertext.h"
#include "roofsentences.h"

namespace talvora::indi {

namespace {

// Who asks for a movement, as the roof's journal names it.
constexpr const char* kAsker = "an INDI client";

using motion::Direction;
using motion::Event;

constexpr const char* kSettingsTab = "Options";

// Where INDI keeps the driver's settings, as its config code names the file.
std::string configPath(const char* device) {
    if (const char* given = std::getenv("INDICONFIG"); given != nullptr && *given != '\0') {
        return given;
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.indi/" + device + "_config.xml";
}

// Empty when the file does not exist or reads as XML; otherwise why it does not.
std::string configProblem(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        return errno == ENOENT ? "" : std::strerror(errno);
    }
    LilXML* parser = newLilXML();
    char why[MAXRBUF] = {};
    XMLEle* root = readXMLFile(file, parser, why);
    std::fclose(file);
    delLilXML(parser);
    if (root == nullptr) {
        return why[0] != '\0' ? why : "it is not a settings file";
    }
    delXMLEle(root);
    return "";
}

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

    IUFillText(&AddressT[0], "ADDRESS", "Host name or IPv4 address", "");
    IUFillTextVector(&AddressTP, AddressT, 1, getDeviceName(), "DEVICE_ADDRESS", "Controller",
                     CONNECTION_TAB, IP_RW, 60, IPS_IDLE);
    IUFillNumber(&PulseN[0], "PULSE_SECONDS", "Seconds", "%.3f", 0.05, 30, 0.05, 1.0);
    IUFillNumberVector(&PulseNP, PulseN, 1, getDeviceName(), "RELAY_PULSE", "Relay pulse",
                       kSettingsTab, IP_RW, 60, IPS_IDLE);
    IUFillSwitch(&InterlocksS[0], "CHECK_SAFE_TO_MOVE", "Safe to move (input 2)", ISS_OFF);
    IUFillSwitch(&InterlocksS[1], "CHECK_MOUNT_PARKED", "Mount parked (input 7)", ISS_OFF);
    IUFillSwitchVector(&InterlocksSP, InterlocksS, 2, getDeviceName(), "ROOF_INTERLOCKS",
                       "Interlocks", kSettingsTab, IP_RW, ISR_NOFMANY, 60, IPS_IDLE);
    // The range every front-end takes.
    IUFillNumber(&TimeoutN[0], "TRAVEL_TIMEOUT", "Seconds", "%.0f", kMinTravelSeconds,
                 kMaxTravelSeconds, 1, kDefaultTravelSeconds);
    IUFillNumberVector(&TimeoutNP, TimeoutN, 1, getDeviceName(), "ROOF_TRAVEL_TIMEOUT",
                       "Travel time-out", kSettingsTab, IP_RW, 60, IPS_IDLE);
    // A close asked while the mount still parks (INDI's WatchDog sends both at once) waits
    // for it this long; 0 refuses at once.
    IUFillNumber(&MountWaitN[0], "MOUNT_PARK_WAIT", "Seconds", "%.0f", 0, kMaxTravelSeconds, 1,
                 kDefaultMountParkWaitSeconds);
    IUFillNumberVector(&MountWaitNP, MountWaitN, 1, getDeviceName(), "ROOF_MOUNT_PARK_WAIT",
                       "Close waits for the mount", kSettingsTab, IP_RW, 60, IPS_IDLE);

    IUFillLight(&StatusL[0], "OPENED", "Open limit", IPS_IDLE);
    IUFillLight(&StatusL[1], "CLOSED", "Closed limit", IPS_IDLE);
    IUFillLight(&StatusL[2], "MOVING", "Moving", IPS_IDLE);
    IUFillLight(&StatusL[3], "SAFE_TO_MOVE", "Safe to move", IPS_IDLE);
    IUFillLight(&StatusL[4], "MOUNT_PARKED", "Mount parked", IPS_IDLE);
    IUFillLightVector(&StatusLP, StatusL, 5, getDeviceName(), "ROOF_STATUS", "Roof",
                      MAIN_CONTROL_TAB, IPS_IDLE);
    IUFillText(&FirmwareT[0], "VERSION", "Version", "");
    IUFillTextVector(&FirmwareTP, FirmwareT, 1, getDeviceName(), "ROOF_FIRMWARE", "Firmware",
                     MAIN_CONTROL_TAB, IP_RO, 60, IPS_IDLE);
    addDebugControl();
    addPollPeriodControl();
    // The range every front-end takes: INDI's own (10 ms and up) would read the roof a hundred
    // times a second.
    if (INumberVectorProperty* p = getNumber("POLLING_PERIOD"); p != nullptr && p->nnp == 1) {
        p->np[0].min = kMinPollSeconds * 1000;
        p->np[0].max = kMaxPollSeconds * 1000;
    }
    return true;
}

void TalvoraRoof::ISGetProperties(const char* dev) {
    INDI::Dome::ISGetProperties(dev);
    if (configLoaded_) {
        // Defined once: from then on the base class defines every property it holds. A
        // client that comes later hears of a damaged config file too.
        if (!configProblem_.empty()) {
            LOGF_ERROR("%s", configProblem_.c_str());
        }
        return;
    }
    defineProperty(&AddressTP);
    defineProperty(&PulseNP);
    defineProperty(&InterlocksSP);
    defineProperty(&TimeoutNP);
    defineProperty(&MountWaitNP);
    configLoaded_ = true;
    const std::string path = configPath(getDeviceName());
    if (const std::string problem = configProblem(path); !problem.empty()) {
        // Defaults in place of settings that cannot be read turn the interlocks off: say so,
        // to every client that comes (below), not only to the log.
        IDLog("error: the saved settings in %s could not be read (%s)\n", path.c_str(),
              problem.c_str());
        configProblem_ =
            "The saved settings in " + path + " could not be read (" + problem +
            "). In force are the defaults: no controller address, a relay pulse of 1 s, both "
            "interlocks off, a travel time-out of 120 s. Fix or remove the file, then set them "
            "again.";
    } else {
        for (const char* name : {"DEVICE_ADDRESS", "RELAY_PULSE", "ROOF_INTERLOCKS",
                                 "ROOF_TRAVEL_TIMEOUT", "ROOF_MOUNT_PARK_WAIT", "POLLING_PERIOD"}) {
            loadConfig(true, name);
        }
    }
    if (!configProblem_.empty()) {
        LOGF_ERROR("%s", configProblem_.c_str());
    }
    configureWorker();
    if (!watchingWorker_) {
        // The INDI thread sleeps until the worker has news: an idle roof wakes it for nothing.
        watchingWorker_ = true;
        IEAddCallback(
            worker_.changedFd(),
            [](int, void* self) { static_cast<TalvoraRoof*>(self)->workerChanged(); }, this);
    }
}

bool TalvoraRoof::updateProperties() {
    INDI::Dome::updateProperties();
    if (isConnected()) {
        defineProperty(&DomeMotionSP);
        defineProperty(&StatusLP);
        defineProperty(&FirmwareTP);
        publish(worker_.snapshot(), true);
    } else {
        deleteProperty(DomeMotionSP.name);
        deleteProperty(StatusLP.name);
        deleteProperty(FirmwareTP.name);
        havePublished_ = false;
    }
    return true;
}

void TalvoraRoof::configureWorker() {
    RoofSettings s;
    s.address = AddressT[0].text != nullptr ? AddressT[0].text : "";
    s.pulseSeconds = PulseN[0].value;
    s.checkSafe = InterlocksS[0].s == ISS_ON;
    s.checkMountParked = InterlocksS[1].s == ISS_ON;
    s.travelTimeoutSeconds = TimeoutN[0].value;
    s.mountParkWaitSeconds = MountWaitN[0].value;
    s.poll = std::chrono::milliseconds(getCurrentPollingPeriod());
    worker_.configure(s);
    worker_.setMountLocked(isLocked());
}

void TalvoraRoof::settingAccepted(const char* property) {
    configureWorker();
    if (!saveConfig(true, property)) {
        LOGF_ERROR(
            "%s is in force but could not be saved to %s: it is lost at the next start. "
            "Check that file.",
            property, configPath(getDeviceName()).c_str());
    } else if (!configProblem_.empty() && configProblem(configPath(getDeviceName())).empty()) {
        configProblem_.clear();
    }
}

bool TalvoraRoof::ISNewText(const char* dev, const char* name, char* texts[], char* names[],
                            int n) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 &&
        std::strcmp(name, AddressTP.name) == 0) {
        if (isConnected()) {
            // The live link keeps the address it was made with.
            AddressTP.s = IPS_ALERT;
            IDSetText(&AddressTP, "Disconnect before changing the controller's address.");
            return true;
        }
        std::string problem;
        if (n != 1 || std::strcmp(names[0], AddressT[0].name) != 0) {
            problem = "DEVICE_ADDRESS takes the one element ADDRESS.";
        } else {
            checkAddress(texts[0], problem);
        }
        if (!problem.empty() || IUUpdateText(&AddressTP, texts, names, n) != 0) {
            AddressTP.s = IPS_ALERT;
            IDSetText(&AddressTP, "%s", problem.c_str());
            return true;
        }
        AddressTP.s = IPS_OK;
        IDSetText(&AddressTP, nullptr);
        settingAccepted(AddressTP.name);
        return true;
    }
    const bool taken = INDI::Dome::ISNewText(dev, name, texts, names, n);
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 &&
        std::strcmp(name, "ACTIVE_DEVICES") == 0) {
        // The base class keeps it only until the next client reloads the saved one.
        settingAccepted(name);
    }
    return taken;
}

bool TalvoraRoof::ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                              int n) {
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0) {
        for (INumberVectorProperty* p : {&PulseNP, &TimeoutNP, &MountWaitNP}) {
            if (std::strcmp(name, p->name) != 0) {
                continue;
            }
            // Every element, once, known, finite and in range; or nothing changes.
            const INumber& limits = p->np[0];
            bool good = n == 1 && std::strcmp(names[0], limits.name) == 0 &&
                        std::isfinite(values[0]) && values[0] >= limits.min &&
                        values[0] <= limits.max;
            // The pulse is kept in whole milliseconds, as the other front-ends keep it.
            std::string problem;
            if (good && p == &PulseNP &&
                !checkNewSetting("RelayPulseTime", formatPlain(values[0]), problem)) {
                const std::string key = "RelayPulseTime";
                problem.replace(problem.find(key), key.size(), "PULSE_SECONDS");
                p->s = IPS_ALERT;
                IDSetNumber(p, "%s", problem.c_str());
                return true;
            }
            if (!good || IUUpdateNumber(p, values, names, n) != 0) {
                p->s = IPS_ALERT;
                IDSetNumber(p, "%s takes its one element %s, a number from %g to %g.", p->name,
                            limits.name, limits.min, limits.max);
                return true;
            }
            p->s = IPS_OK;
            IDSetNumber(p, nullptr);
            settingAccepted(p->name);
            return true;
        }
    }
    const bool ours = dev != nullptr && std::strcmp(dev, getDeviceName()) == 0;
    if (ours && std::strcmp(name, "POLLING_PERIOD") == 0) {
        // The base class takes any number, NaN included, and the worker would then read the
        // roof without pause: the same checks as our own numbers.
        INumberVectorProperty* p = getNumber("POLLING_PERIOD");
        if (p != nullptr) {
            const INumber& limits = p->np[0];
            const bool good = n == 1 && std::strcmp(names[0], limits.name) == 0 &&
                              std::isfinite(values[0]) && values[0] >= limits.min &&
                              values[0] <= limits.max;
            if (!good) {
                p->s = IPS_ALERT;
                IDSetNumber(p, "POLLING_PERIOD takes its one element %s, a number from %g to %g.",
                            limits.name, limits.min, limits.max);
                return true;
            }
        }
    }
    const bool taken = INDI::Dome::ISNewNumber(dev, name, values, names, n);
    if (ours && std::strcmp(name, "POLLING_PERIOD") == 0) {
        // The roof is read at the period the user chose, kept as our other settings are.
        settingAccepted(name);
    }
    return taken;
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
    } else if (std::strcmp(name, InterlocksSP.name) == 0) {
        std::set<std::string> seen;
        bool good = n >= 1;
        for (int i = 0; i < n && good; ++i) {
            good = IUFindSwitch(&InterlocksSP, names[i]) != nullptr && seen.insert(names[i]).second;
        }
        if (!good || IUUpdateSwitch(&InterlocksSP, states, names, n) != 0) {
            InterlocksSP.s = IPS_ALERT;
            IDSetSwitch(&InterlocksSP,
                        "ROOF_INTERLOCKS takes CHECK_SAFE_TO_MOVE and "
                        "CHECK_MOUNT_PARKED, each at most once.");
            return true;
        }
        InterlocksSP.s = IPS_OK;
        IDSetSwitch(&InterlocksSP, nullptr);
        settingAccepted(InterlocksSP.name);
        return true;
    } else if (std::strcmp(name, ParkSP.name) == 0) {
        // Decided here from the limit inputs: the base class would decide from the park
        // state it remembers, which a roof moved by hand makes wrong.
        if (chosen == "PARK" || chosen == "UNPARK") {
            requestMovement(chosen == "PARK" ? Direction::Close : Direction::Open);
        }
        return true;
    } else if (std::strcmp(name, DomeMotionSP.name) == 0) {
        if (chosen == "DOME_CW" || chosen == "DOME_CCW") {
            requestMovement(chosen == "DOME_CW" ? Direction::Open : Direction::Close);
        }
        return true;
    } else if (std::strcmp(name, AbortSP.name) == 0) {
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
            AbortSP.s = IPS_IDLE;
            IDSetSwitch(&AbortSP, nullptr);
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
    if (AddressT[0].text == nullptr || AddressT[0].text[0] == '\0') {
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
    ParkSP.s = IPS_ALERT;
    IDSetSwitch(&ParkSP, nullptr);
    DomeMotionSP.s = IPS_ALERT;
    IUResetSwitch(&DomeMotionSP);
    IDSetSwitch(&DomeMotionSP, nullptr);
}

void TalvoraRoof::requestMovement(Direction direction) {
    if (!isConnected()) {
        LOG_ERROR("Connect to the controller first.");
        refuseMovement();
        return;
    }
    if (isLocked() && !(direction == Direction::Close && MountWaitN[0].value > 0)) {
        // MOUNT_POLICY says the mount locks the roof, and the snooped mount is not parked: a
        // roof that moves over an unparked telescope may strike it. A close waits for the
        // mount in the worker instead, when the settings say so.
        IDLog("error: the mount is not parked; nothing was sent.\n");
        LOGF_ERROR(
            "The roof was not %s: the mount (%s) is not parked, and MOUNT_POLICY says the "
            "mount locks the roof. Park the mount first; nothing was sent.",
            direction == Direction::Open ? "opened" : "closed",
            ActiveDeviceT[0].text != nullptr ? ActiveDeviceT[0].text : "");
        refuseMovement();
        return;
    }
    refusedHere_ = false;
    // The worker decides, in order: whether the roof is already there, or moving the other way.
    waitingFor_ =
        worker_.request(direction == Direction::Open ? Request::Open : Request::Close, kAsker);
    // Busy at once, on the property that asked and on the other: both follow the roof.
    ParkSP.s = IPS_BUSY;
    IUResetSwitch(&ParkSP);
    ParkS[direction == Direction::Close ? 0 : 1].s = ISS_ON;
    IDSetSwitch(&ParkSP, nullptr);
    DomeMotionSP.s = IPS_BUSY;
    IUResetSwitch(&DomeMotionSP);
    DomeMotionS[direction == Direction::Open ? 0 : 1].s = ISS_ON;
    IDSetSwitch(&DomeMotionSP, nullptr);
}

bool TalvoraRoof::Abort() {
    IUResetSwitch(&AbortSP);
    if (!isConnected()) {
        AbortSP.s = IPS_OK;
        IDSetSwitch(&AbortSP, nullptr);
        return true;
    }
    // Busy until the worker has decided: a stop sent, none needed, or one it cannot make.
    abortWaitingFor_ = worker_.request(Request::Abort, kAsker);
    AbortSP.s = IPS_BUSY;
    IDSetSwitch(&AbortSP, nullptr);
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
                ActiveDeviceT[0].text != nullptr ? ActiveDeviceT[0].text : "");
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

bool TalvoraRoof::saveConfigItems(FILE* fp) {
    INDI::Dome::saveConfigItems(fp);
    IUSaveConfigText(fp, &AddressTP);
    IUSaveConfigNumber(fp, &PulseNP);
    IUSaveConfigSwitch(fp, &InterlocksSP);
    IUSaveConfigNumber(fp, &TimeoutNP);
    IUSaveConfigNumber(fp, &MountWaitNP);
    return true;
}

}  // namespace talvora::indi
