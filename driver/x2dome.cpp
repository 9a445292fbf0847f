#include "x2dome.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "basiciniutilinterface.h"
#include "iomutexguard.h"
#include "mutexinterface.h"
#include "reopenhold.h"
#include "serxinterface.h"
#include "sleeperinterface.h"
#include "theskyxfacadefordriversinterface.h"
#include "tickcountinterface.h"
#include "timetext.h"
#include "x2guieventinterface.h"
#include "x2guiexchangeinterface.h"
#include "x2guiinterface.h"
#include "x2modaluiutil.h"

using talvora::IoMutexGuard;
namespace rc = talvora::rc;
namespace setting = talvora::setting;

namespace {

// The host must never see an exception: the only one our code can raise is a failed
// allocation, which the operation then reports as `onException`.
template <typename Call>
int shielded(int onException, Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return onException;
    }
}

int mapped(talvora::ResultCode result) {
    return result == rc::kOk ? 0 : rc::kCommandFailed;
}

}  // namespace

X2Dome::X2Dome(const char* /*selection*/, const int& instanceIndex, SerXInterface* serX,
               TheSkyXFacadeForDriversInterface* theSkyX, SleeperInterface* sleeper,
               BasicIniUtilInterface* iniUtil, MutexInterface* ioMutex,
               TickCountInterface* tickCount)
    : serX(serX),
      theSkyX(theSkyX),
      sleeper(sleeper),
      iniUtil(iniUtil),
      ioMutex(ioMutex),
      tickCount(tickCount),
      instanceIndex(instanceIndex) {
    if (iniUtil == nullptr) {
        return;
    }
    device.setRelayPulseTime(iniUtil->readDouble(setting::kSection, setting::kRelayPulseTime,
                                                 setting::kDefaultRelayPulseTime));
    char address[setting::kAddressBufferLength] = {};
    iniUtil->readString(setting::kSection, setting::kIpAddress, setting::kDefaultIpAddress, address,
                        setting::kAddressBufferLength);
    // A host that fills the buffer to its end must not make us read past it.
    address[setting::kAddressBufferLength - 1] = '\0';
    device.setCheckSafe(iniUtil->readInt(setting::kSection, setting::kCheckSafe, 0) == 1);
    device.setCheckMountParked(iniUtil->readInt(setting::kSection, setting::kCheckMountParked, 0) ==
                               1);
    ipAddress = address;
}

X2Dome::~X2Dome() {
    delete serX;
    delete theSkyX;
    delete sleeper;
    delete iniUtil;
    delete ioMutex;
    delete tickCount;
}

int X2Dome::queryAbstraction(const char* identifier, void** pointer) {
    if (pointer == nullptr) {
        return 0;
    }
    *pointer = nullptr;
    if (identifier == nullptr) {
        return 0;
    }
    if (std::strcmp(identifier, ModalSettingsDialogInterface_Name) == 0) {
        *pointer = static_cast<ModalSettingsDialogInterface*>(this);
    } else if (std::strcmp(identifier, X2GUIEventInterface_Name) == 0) {
        // This driver's form needs no event callbacks: the cast yields null.
        *pointer = dynamic_cast<X2GUIEventInterface*>(this);
    } else if (std::strcmp(identifier, DomeHasHighlyRelaibleOpenCloseSensors_Name) == 0) {
        *pointer = static_cast<DomeHasHighlyRelaibleOpenCloseSensors*>(this);
    }
    return 0;
}

int X2Dome::establishLink() {
    IoMutexGuard lock(ioMutex);
    const int result = shielded(rc::kLinkFailed, [&] { return device.Connect(ipAddress); });
    if (result != 0) {
        // An exception may have left a socket behind; a failed link keeps none.
        device.Disconnect();
    }
    linked = result == 0;
    return result;
}

int X2Dome::terminateLink() {
    IoMutexGuard lock(ioMutex);
    device.Disconnect();
    movementLock.release();
    linked = false;
    return 0;
}

void X2Dome::deviceInfoNameShort(BasicStringInterface& text) const {
    text.setText("Talvora RoR controller");
}

void X2Dome::deviceInfoNameLong(BasicStringInterface& text) const {
    text.setText("Nocterra Astonomy Talvora controller");
}

void X2Dome::deviceInfoDetailedDescription(BasicStringInterface& text) const {
    text.setText("Nocterra Astonomy Talvora controller");
}

void X2Dome::deviceInfoModel(BasicStringInterface& text) {
    text.setText("Nocterra Astonomy Talvora");
}

void X2Dome::driverInfoDetailedInfo(BasicStringInterface& text) const {
    text.setText("Talvora RoR controller X2 plugin by Ferrandel");
}

void X2Dome::deviceInfoFirmwareVersion(BasicStringInterface& text) {
    if (!linked) {
        text.setText("N/A");
        return;
    }
    IoMutexGuard lock(ioMutex);
    // Asked afresh every time: the host shows what the controller says now.
    shielded(0, [&] {
        std::string version;
        device.getFirmwareVersion(version);
        text.setText(version.c_str());
        return 0;
    });
}

template <typename Call>
int X2Dome::whileLinked(Call&& call) {
    IoMutexGuard lock(ioMutex);
    if (!linked) {
        return rc::kNotLinked;
    }
    return shielded(rc::kCommandFailed, call);
}

int X2Dome::dapiGetAzEl(double* azimuth, double* elevation) {
    return whileLinked([&] {
        *azimuth = device.getCurrentAz();
        *elevation = device.getCurrentEl();
        return 0;
    });
}

int X2Dome::dapiGotoAzEl(double azimuth, double /*elevation: the roof has none to set*/) {
    return whileLinked([&] { return mapped(device.gotoAzimuth(azimuth)); });
}

int X2Dome::dapiAbort() {
    IoMutexGuard lock(ioMutex);
    // Stopping must never be reported as failed to the host: it answers 0 whatever happened.
    shielded(0, [&] {
        if (device.getRoofMotion() == talvora::RoofMotion::None && !movementLock.held() && linked) {
            // No movement of ours: another program's is stopped by that program, whose pulse
            // it is to send, never by a pulse of ours in its middle.
            const talvora::LockHolder holder = talvora::MovementLock::holderOf(ipAddress);
            if (holder.held && !(holder.credentials && holder.pid == ::getpid())) {
                talvora::LockHolder asked;
                std::string problem;
                if (!talvora::MovementLock::requestAbort(ipAddress, asked, problem)) {
                    std::fprintf(stderr, "Talvora plug-in: the stop was not made: %s\n",
                                 problem.c_str());
                }
                return 0;
            }
        }
        device.abortMove();
        movementLock.release();
        return 0;
    });
    return 0;
}

int X2Dome::moveRoof(bool open) {
    if (open) {
        // After bad weather the roof's guard holds every program's open back for a while.
        if (const talvora::ReopenHold hold = talvora::reopenHoldOf(ipAddress); hold.held) {
            std::fprintf(stderr, "Talvora plug-in: the roof on %s was not opened: %s; %s.\n",
                         ipAddress.c_str(), hold.reason.c_str(),
                         hold.stillUnsafe ? "the sky is still unsafe"
                                          : ("it stays closed for " +
                                             talvora::waitText(hold.secondsLeft) + " more")
                                                .c_str());
            return rc::kCommandFailed;  // as any movement refused
        }
    }
    if (!takeMovementLock()) {
        return rc::kCommandFailed;  // as any movement refused
    }
    const talvora::ResultCode result = open ? device.openRoof() : device.closeRoof();
    releaseWhenStill();  // refused, or already there: nothing is on record
    return mapped(result);
}

int X2Dome::completionPoll(bool open, bool& complete) {
    sayIfLockLost();
    if (stoppedFromOutside()) {
        complete = false;
        return rc::kCommandFailed;  // stopped on another program's request
    }
    const talvora::ResultCode result =
        open ? device.isOpenComplete(complete) : device.isCloseComplete(complete);
    releaseWhenStill();
    return mapped(result);
}

int X2Dome::dapiOpen() {
    return whileLinked([&] { return moveRoof(true); });
}

int X2Dome::dapiClose() {
    return whileLinked([&] { return moveRoof(false); });
}

int X2Dome::dapiPark() {
    return whileLinked([&] {
        device.parkDome();
        return 0;
    });
}

int X2Dome::dapiUnpark() {
    return whileLinked([&] {
        device.unparkDome();
        return 0;
    });
}

int X2Dome::dapiFindHome() {
    return whileLinked([&] {
        device.findHome();
        return 0;
    });
}

int X2Dome::dapiIsGotoComplete(bool* complete) {
    return whileLinked([&] { return mapped(device.isGoToComplete(*complete)); });
}

int X2Dome::dapiIsOpenComplete(bool* complete) {
    return whileLinked([&] { return completionPoll(true, *complete); });
}

int X2Dome::dapiIsCloseComplete(bool* complete) {
    return whileLinked([&] { return completionPoll(false, *complete); });
}

int X2Dome::dapiIsParkComplete(bool* complete) {
    return whileLinked([&] { return mapped(device.isParkComplete(*complete)); });
}

int X2Dome::dapiIsUnparkComplete(bool* complete) {
    return whileLinked([&] { return mapped(device.isUnparkComplete(*complete)); });
}

int X2Dome::dapiIsFindHomeComplete(bool* complete) {
    return whileLinked([&] { return mapped(device.isFindHomeComplete(*complete)); });
}

int X2Dome::dapiSync(double azimuth, double elevation) {
    return whileLinked([&] { return mapped(device.syncDome(azimuth, elevation)); });
}

void X2Dome::uiEvent(X2GUIExchangeInterface* /*exchange*/, const char* /*event*/) {}

int X2Dome::execModalSettingsDialog() {
    return shielded(rc::kFormUnavailable, [&] {
        X2ModalUIUtil ui(this, theSkyX);
        X2GUIInterface* form = ui.X2UI();
        if (form == nullptr) {
            return rc::kFormUnavailable;
        }
        const int type = deviceType();
        if (int loaded = form->loadForm(talvora::kFormFile, type, instanceIndex); loaded != 0) {
            return loaded;
        }
        X2GUIExchangeInterface* exchange = ui.X2DX();
        if (exchange == nullptr) {
            return rc::kFormUnavailable;
        }
        // The mutex is released here, before the utility releases the form.
        return runSettingsForm(*exchange, *form);
    });
}

int X2Dome::runSettingsForm(X2GUIExchangeInterface& exchange, X2GUIInterface& form) {
    // Held through the whole modal run: while the form is open, no dome operation or link
    // change can slip in, so the address control's enabled state stays true to the link.
    IoMutexGuard lock(ioMutex);

    const bool wasLinked = linked;
    exchange.setEnabled("IPAddress", !wasLinked);
    exchange.setText("IPAddress", ipAddress.c_str());
    exchange.setPropertyDouble("relayDuration", "value", device.getRelayPulseTime());
    exchange.setChecked("checkSafe", device.getCheckSafe() ? 1 : 0);
    exchange.setChecked("checkMountParked", device.getCheckMountParked() ? 1 : 0);

    bool pressedOK = false;
    if (int ran = form.runModal(pressedOK); ran != 0) {
        return ran;
    }
    if (!pressedOK) {
        return 0;
    }

    // A read that the host fails leaves the NaN in place: that setting then stays as it was.
    double seconds = std::numeric_limits<double>::quiet_NaN();
    exchange.propertyDouble("relayDuration", "value", seconds);
    const bool checkSafe = exchange.isChecked("checkSafe") != 0;
    const bool checkMountParked = exchange.isChecked("checkMountParked") != 0;
    // A length the controller client refuses is not stored either: it would be refused again
    // at the next start and leave the pulse at its default without a word.
    const bool haveSeconds = !std::isnan(seconds) && device.setRelayPulseTime(seconds);

    device.setCheckSafe(checkSafe);
    device.setCheckMountParked(checkMountParked);

    // A live link keeps the address it was made with; a new one waits for the next link.
    if (!linked) {
        char address[setting::kAddressBufferLength] = {};
        std::strncpy(address, ipAddress.c_str(), sizeof address - 1);
        exchange.propertyString("IPAddress", "text", address, setting::kAddressBufferLength);
        address[setting::kAddressBufferLength - 1] = '\0';
        ipAddress = address;
        if (iniUtil != nullptr) {
            iniUtil->writeString(setting::kSection, setting::kIpAddress, address);
        }
    }
    if (iniUtil != nullptr) {
        if (haveSeconds) {
            iniUtil->writeDouble(setting::kSection, setting::kRelayPulseTime, seconds);
        }
        iniUtil->writeInt(setting::kSection, setting::kCheckSafe, checkSafe ? 1 : 0);
        iniUtil->writeInt(setting::kSection, setting::kCheckMountParked, checkMountParked ? 1 : 0);
    }
    return 0;
}
