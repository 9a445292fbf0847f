#pragma once

// The dome driver the host creates through the plug-in's factory: an adaptor from the host's
// driver interfaces to the roof controller client. It locks the host's I/O mutex around every
// use of the controller client, refuses dome operations while not linked (215), and turns any
// controller failure into the host's "command failed" (206).
//
// No operation lets an exception reach the host.

#include <atomic>
#include <string>

#include "basicstringinterface.h"
#include "domedriverinterface.h"
#include "domehashighlyrelaibleopenclosesensors.h"
#include "modalsettingsdialoginterface.h"

#include "ctalvora.h"
#include "movementlock.h"

class BasicIniUtilInterface;
class MutexInterface;
class SerXInterface;
class SleeperInterface;
class TheSkyXFacadeForDriversInterface;
class TickCountInterface;
class X2GUIExchangeInterface;
class X2GUIInterface;

namespace talvora {

// Where the driver keeps its settings in the host's store.
namespace setting {
constexpr const char* kSection = "Talvora";
constexpr const char* kRelayPulseTime = "RelayPulseTime";  // double, seconds
constexpr const char* kIpAddress = "IpAddress";            // string
constexpr const char* kCheckSafe = "checkSafeInput3";      // int, 1 = interlock on
constexpr const char* kCheckMountParked = "checkSafeInput8";
constexpr double kDefaultRelayPulseTime = 1.0;
constexpr const char* kDefaultIpAddress = "192.168.1.123";
constexpr int kAddressBufferLength = 255;
}  // namespace setting

constexpr const char* kFormFile = "Talvora.ui";

}  // namespace talvora

class X2Dome : public DomeDriverInterface,
               public ModalSettingsDialogInterface,
               public DomeHasHighlyRelaibleOpenCloseSensors {
public:
    // Takes ownership of the six services (each may be null) and reads the stored settings.
    X2Dome(const char* selection, const int& instanceIndex, SerXInterface* serX,
           TheSkyXFacadeForDriversInterface* theSkyX, SleeperInterface* sleeper,
           BasicIniUtilInterface* iniUtil, MutexInterface* ioMutex, TickCountInterface* tickCount);
    // Deletes the services it owns. Neither unlinks nor locks.
    ~X2Dome() override;
    X2Dome(const X2Dome&) = delete;
    X2Dome& operator=(const X2Dome&) = delete;

    // DriverRootInterface
    int deviceType() override { return DriverRootInterface::DT_DOME; }
    int queryAbstraction(const char* identifier, void** pointer) override;

    // LinkInterface: 0, 201 (no socket, address does not resolve) or 203 (no valid version).
    int establishLink() override;
    int terminateLink() override;
    bool isLinked() const override { return linked.load(); }

    // HardwareInfoInterface
    void deviceInfoNameShort(BasicStringInterface& text) const override;
    void deviceInfoNameLong(BasicStringInterface& text) const override;
    void deviceInfoDetailedDescription(BasicStringInterface& text) const override;
    // "N/A" while not linked; otherwise asks the controller, and an empty text if it fails.
    void deviceInfoFirmwareVersion(BasicStringInterface& text) override;
    void deviceInfoModel(BasicStringInterface& text) override;

    // DriverInfoInterface
    void driverInfoDetailedInfo(BasicStringInterface& text) const override;
    double driverInfoVersion() const override { return 1.0; }

    // Dome operations. While not linked each answers 215 and writes no out-value, except
    // dapiAbort, which always answers 0, as do dapiPark, dapiUnpark and dapiFindHome while
    // linked. Any other controller failure answers 206.
    int dapiGetAzEl(double* azimuth, double* elevation) override;
    int dapiGotoAzEl(double azimuth, double elevation) override;
    int dapiAbort() override;
    int dapiOpen() override;
    int dapiClose() override;
    int dapiPark() override;
    int dapiUnpark() override;
    int dapiFindHome() override;
    int dapiIsGotoComplete(bool* complete) override;
    int dapiIsOpenComplete(bool* complete) override;
    int dapiIsCloseComplete(bool* complete) override;
    int dapiIsParkComplete(bool* complete) override;
    int dapiIsUnparkComplete(bool* complete) override;
    int dapiIsFindHomeComplete(bool* complete) override;
    int dapiSync(double azimuth, double elevation) override;

    // ModalSettingsDialogInterface: 0 after OK or cancel, 211 when the host gives no form or
    // no exchange, else the host's own code from loading or running the form.
    int initModalSettingsDialog() override { return 0; }
    int execModalSettingsDialog() override;
    // The form runs without event callbacks; nothing reaches this.
    void uiEvent(X2GUIExchangeInterface* exchange, const char* event);

private:
    template <typename Call>
    int whileLinked(Call&& call);

    int runSettingsForm(X2GUIExchangeInterface& exchange, X2GUIInterface& form);

    // The roof's movement lock, held while a movement of this driver's is on record (from
    // dapiOpen or dapiClose to its completion poll, an abort or the unlink), so that no other
    // program pulses the relay under it; served at each completion poll, as this plug-in runs
    // no thread of its own. Before a movement: false, with who holds the lock said on standard
    // error, when another program holds it. A lock this very process holds under another name
    // is a host of ours (talvora-host) that drives the roof through this plug-in.
    bool takeMovementLock();
    int moveRoof(bool open);
    // A completion poll: answers the lock's clients; when one asked for a stop, stops the
    // movement and lets the lock go.
    bool stoppedFromOutside();
    int completionPoll(bool open, bool& complete);
    // Lets the lock go once no movement of ours is on record.
    void releaseWhenStill();
    // Says, once a movement, that the lock's file was removed or replaced under it.
    void sayIfLockLost();

    SerXInterface* serX;
    TheSkyXFacadeForDriversInterface* theSkyX;
    SleeperInterface* sleeper;
    BasicIniUtilInterface* iniUtil;
    MutexInterface* ioMutex;
    TickCountInterface* tickCount;
    int instanceIndex;
    std::atomic<bool> linked{false};
    talvora::CTalvora device;
    std::string ipAddress;
    talvora::MovementLock movementLock;
    bool lockLostSaid = false;  // this movement's lock file was found gone, and said
};
