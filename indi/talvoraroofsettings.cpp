// The driver's settings: loaded from INDI's config file when the first client asks for the
// properties, checked element by element as clients set them, handed to the worker and saved
// at once.

#include <lilxml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "addresstext.h"
#include "inputcheck.h"
#include "numbertext.h"
#include "talvoraroof.h"

namespace talvora::indi {

namespace {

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
    defineProperty(AddressTP);
    defineProperty(PulseNP);
    defineProperty(InterlocksSP);
    defineProperty(TimeoutNP);
    defineProperty(MountWaitNP);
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

void TalvoraRoof::configureWorker() {
    RoofSettings s;
    s.address = AddressTP[0u].getText() != nullptr ? AddressTP[0u].getText() : "";
    s.pulseSeconds = PulseNP[0u].getValue();
    s.checkSafe = InterlocksSP[0u].getState() == ISS_ON;
    s.checkMountParked = InterlocksSP[1u].getState() == ISS_ON;
    s.travelTimeoutSeconds = TimeoutNP[0u].getValue();
    s.mountParkWaitSeconds = MountWaitNP[0u].getValue();
    s.poll = std::chrono::milliseconds(getCurrentPollingPeriod());
    worker_.configure(s);
    worker_.setMountLocked(isLocked());
}

bool TalvoraRoof::loadConfig(bool silent, const char* property) {
    // INDI's base classes load some settings again for every client that asks for the
    // properties. Written back each time, the file was rewritten in place at every client's
    // arrival, and a driver stopped in the middle of that write left it cut short.
    const bool outer = !loadingConfig_;
    loadingConfig_ = true;
    const bool loaded = INDI::Dome::loadConfig(silent, property);
    if (outer) {
        loadingConfig_ = false;
    }
    return loaded;
}

void TalvoraRoof::settingAccepted(const char* property) {
    configureWorker();
    if (loadingConfig_) {
        return;
    }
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
    if (dev != nullptr && std::strcmp(dev, getDeviceName()) == 0 && AddressTP.isNameMatch(name)) {
        if (isConnected()) {
            // The live link keeps the address it was made with.
            AddressTP.setState(IPS_ALERT);
            AddressTP.apply("Disconnect before changing the controller's address.");
            return true;
        }
        std::string problem;
        if (n != 1 || !AddressTP[0u].isNameMatch(names[0])) {
            problem = "DEVICE_ADDRESS takes the one element ADDRESS.";
        } else {
            checkAddress(texts[0], problem);
        }
        if (!problem.empty() || !AddressTP.update(texts, names, n)) {
            AddressTP.setState(IPS_ALERT);
            AddressTP.apply("%s", problem.c_str());
            return true;
        }
        AddressTP.setState(IPS_OK);
        AddressTP.apply();
        settingAccepted(AddressTP.getName());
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
        // By address: INDI's property classes give their own operator&.
        for (INDI::PropertyNumber* p :
             {std::addressof(PulseNP), std::addressof(TimeoutNP), std::addressof(MountWaitNP)}) {
            if (!p->isNameMatch(name)) {
                continue;
            }
            // Every element, once, known, finite and in range; or nothing changes.
            const auto& limits = (*p)[0u];
            bool good = n == 1 && limits.isNameMatch(names[0]) && std::isfinite(values[0]) &&
                        values[0] >= limits.getMin() && values[0] <= limits.getMax();
            // The pulse is kept in whole milliseconds, as the other front-ends keep it.
            std::string problem;
            if (good && p == std::addressof(PulseNP) &&
                !checkNewSetting("RelayPulseTime", formatPlain(values[0]), problem)) {
                const std::string key = "RelayPulseTime";
                problem.replace(problem.find(key), key.size(), "PULSE_SECONDS");
                p->setState(IPS_ALERT);
                p->apply("%s", problem.c_str());
                return true;
            }
            if (!good || !p->update(values, names, n)) {
                p->setState(IPS_ALERT);
                p->apply("%s takes its one element %s, a number from %g to %g.", p->getName(),
                         limits.getName(), limits.getMin(), limits.getMax());
                return true;
            }
            p->setState(IPS_OK);
            p->apply();
            settingAccepted(p->getName());
            return true;
        }
    }
    const bool ours = dev != nullptr && std::strcmp(dev, getDeviceName()) == 0;
    if (ours && std::strcmp(name, "POLLING_PERIOD") == 0) {
        // The base class takes any number, NaN included, and the worker would then read the
        // roof without pause: the same checks as our own numbers.
        if (INDI::PropertyNumber p = getNumber("POLLING_PERIOD"); p.isValid() && p.size() == 1) {
            const auto& limits = p[0u];
            const bool good = n == 1 && limits.isNameMatch(names[0]) && std::isfinite(values[0]) &&
                              values[0] >= limits.getMin() && values[0] <= limits.getMax();
            if (!good) {
                p.setState(IPS_ALERT);
                p.apply("POLLING_PERIOD takes its one element %s, a number from %g to %g.",
                        limits.getName(), limits.getMin(), limits.getMax());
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

bool TalvoraRoof::saveConfigItems(FILE* fp) {
    INDI::Dome::saveConfigItems(fp);
    AddressTP.save(fp);
    PulseNP.save(fp);
    InterlocksSP.save(fp);
    TimeoutNP.save(fp);
    MountWaitNP.save(fp);
    return true;
}

}  // namespace talvora::indi
