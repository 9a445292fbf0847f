#pragma once

// The roll-off roof as an INDI dome, "Talvora Roof". The roof is the shutter, so there is no
// shutter property; park means closed and unpark open, and the park state always follows the
// limit inputs, never a remembered one. The INDI thread never waits for the controller: it
// queues requests to a worker thread and publishes the worker's readings when they change.

#include <indidome.h>
#include <indipropertylight.h>
#include <indipropertynumber.h>
#include <indipropertyswitch.h>
#include <indipropertytext.h>

#include <memory>
#include <string>

#include "roofworker.h"

namespace talvora::indi {

using service::InterlockReading;
using service::Message;
using service::Request;
using service::RoofSettings;
using service::RoofSnapshot;
using service::RoofWorker;

class TalvoraRoof : public INDI::Dome {
public:
    TalvoraRoof();
    ~TalvoraRoof() override;

    const char* getDefaultName() override { return "Talvora Roof"; }
    bool initProperties() override;
    void ISGetProperties(const char* dev) override;
    bool updateProperties() override;
    bool ISNewSwitch(const char* dev, const char* name, ISState* states, char* names[],
                     int n) override;
    bool ISNewText(const char* dev, const char* name, char* texts[], char* names[], int n) override;
    bool ISNewNumber(const char* dev, const char* name, double values[], char* names[],
                     int n) override;
    void debugTriggered(bool enable) override;
    // The snooped mount is an interlock like input 7: unparked under MOUNT_POLICY "Mount
    // locks" while the roof moves (or is about to), it stops the roof.
    bool ISSnoopDevice(XMLEle* root) override;

protected:
    // Connecting is asked of the worker and finished by workerChanged(): these are never the
    // way.
    bool Connect() override;
    bool Disconnect() override;
    IPState Park() override;
    IPState UnPark() override;
    IPState Move(DomeDirection dir, DomeMotionCommand operation) override;
    bool Abort() override;
    bool saveConfigItems(FILE* fp) override;
    // Values that come from the config file are not written back to it.
    bool loadConfig(bool silent = false, const char* property = nullptr) override;

private:
    void requestMovement(motion::Direction direction);
    void requestLink(bool link);
    void configureWorker();
    // The worker's news: its messages to the log, a link attempt that ended, new readings.
    void workerChanged();
    // A setting taken: the worker gets it, and INDI's config file keeps it unless it came
    // from there.
    void settingAccepted(const char* property);
    void publish(const RoofSnapshot& s, bool force);
    void publishPark(const RoofSnapshot& s, bool pending, bool failedRequest);
    // A movement refused here, before the worker: both properties say so.
    void refuseMovement();

    RoofWorker worker_{"indi_talvora_roof"};

    INDI::PropertyText AddressTP{1};
    INDI::PropertyNumber PulseNP{1};
    INDI::PropertySwitch InterlocksSP{2};
    INDI::PropertyNumber TimeoutNP{1};
    INDI::PropertyNumber MountWaitNP{1};
    INDI::PropertyLight StatusLP{5};
    INDI::PropertyText FirmwareTP{1};

    bool configLoaded_ = false;
    bool loadingConfig_ = false;  // within loadConfig: what is set comes from the file
    std::string configProblem_;   // why the saved settings could not be read; empty when fine
    bool watchingWorker_ = false;
    bool linkPending_ = false;
    unsigned linkAttemptsSeen_ = 0;
    unsigned waitingFor_ = 0;       // the number of the last movement request, 0 since the link
    unsigned abortWaitingFor_ = 0;  // an abort whose decision the switch waits for
    // A movement refused here (the mount policy): DOME_PARK stays Alert until the next request
    // or a change of the limits, so that a client reading Ok as done is never told so.
    bool refusedHere_ = false;
    RoofSnapshot published_;
    bool publishedPending_ = false;
    bool havePublished_ = false;
};

}  // namespace talvora::indi
