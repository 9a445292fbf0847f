/*
 * Carries one command from the settings file to its handler and holds the steps that handlers
 * share. run() opens the settings first, since the address and the timeout come from them, and
 * loads the plug-in only for verbs that get past the earlier cases. The driver then takes over the
 * settings object, while settings_ goes on pointing at it. A step that fails prints its own
 * sentence through fail(), so its caller has only to return.
 */
#include "session.h"

#include <iostream>

#include "inputcheck.h"
#include "pluginlink.h"
#include "protocol.h"

namespace talvora::host {

std::string readingText(const motion::LimitReading& r) {
    if (!r.ok) {
        return "limits: no reading";
    }
    return std::string("open limit ") + (r.open ? "on" : "off") + ", closed limit " +
           (r.closed ? "on" : "off");
}

CTalvora::ExchangeObserver hearReply(std::string& heard) {
    // The lambda holds a reference, so `heard` must outlive the observer. Each exchange overwrites
    // it, an empty reply included.
    return [&heard](std::string_view, std::string_view reply, ResultCode,
                    std::chrono::milliseconds) { heard = std::string(reply); };
}

int Session::fail(const std::string& sentence) {
    err_ << "talvora-host: " << sentence << std::endl;
    return kExitFailed;
}

bool Session::openSettings(bool mustExist) {
    unowned_ = std::make_unique<IniSettings>(options_.settingsPath);
    settings_ = unowned_.get();
    // Only a path the user gave must exist, and not for 'set', which may be about to make the
    // file.
    if (mustExist && options_.settingsGiven && !settings_->exists()) {
        // A mistyped path must not mean the defaults, and with them another controller.
        fail("the settings file " + options_.settingsPath +
             " does not exist; check the path, or make it with 'talvora-host --settings " +
             options_.settingsPath + " set KEY VALUE'. Nothing was sent.");
        return false;
    }
    if (!settings_->problem().empty()) {
        // Defaults in place of settings that exist but cannot be read would send the roof's
        // commands to a controller the user never named.
        fail(settings_->problem() + " Fix or remove it; nothing was sent.");
        return false;
    }
    // Laid over the file's value before the lookup below and before load() hands these settings to
    // the driver, so that both use the address given.
    if (!options_.address.empty()) {
        settings_->overrideValue(kSettingsSection, "IpAddress", options_.address);
    }
    const std::string* stored = settings_->find(kSettingsSection, "IpAddress");
    // The default fills address_, but addressKnown_ stays false and run() then refuses the verbs
    // that need a controller.
    address_ = stored != nullptr ? *stored : kDefaultAddress;
    addressKnown_ = stored != nullptr;
    timeout_ = options_.timeoutSeconds;
    const std::string* travel = settings_->find(kToolSection, "TravelTimeout");
    std::string problem;
    // A timeout given on the command line wins, then a stored TravelTimeout that passes its check;
    // a refused one leaves the timeout from the options, without a message.
    if (!options_.timeoutGiven && travel != nullptr &&
        checkSetting("TravelTimeout", *travel, problem)) {
        readNumber(*travel, timeout_, problem);
    }
    return true;
}

bool Session::takeLock(MovementLock& lock) {
    // One mover per controller, whoever runs it: a second pulse to a roof that is already
    // moving stops it on a single-button drive.
    LockHolder holder;
    std::string problem;
    // The caller owns the lock object, whose destructor gives the lock up, so it must live as long
    // as the movement. An empty `problem` means that another run holds the lock.
    if (!lock.acquire(address_, "talvora-host", holder, problem)) {
        fail(problem.empty() ? holder.describe() + " is moving the roof on " + address_ +
                                   "; wait for it, or stop it with 'talvora-host abort'."
                             : problem);
        return false;
    }
    return true;
}

bool Session::load() {
    try {
        plugin_ = std::make_unique<LoadedPlugin>(options_.pluginPath);
        // release() passes the settings to the driver. Members are destroyed in reverse order, so
        // dome_ goes before plugin_, whose library holds the driver's code.
        dome_ = plugin_->createDriver(unowned_.release(), nullptr);
    } catch (const std::exception& e) {
        fail(std::string("cannot load the plug-in: ") + e.what() +
             ". Build it first (./run-demo or cmake --build build) or give --plugin.");
        return false;
    }
    return true;
}

int Session::link() {
    std::string heard;
    const int linked = establishLinkAndHear(*dome_, address_, heard);
    if (linked != 0) {
        fail(linkFailure(linked, heard));
    }
    return linked;
}

// The sentence for a failed link check, after `heard`: what the controller answered to the
// version query, empty when nothing.
std::string Session::linkFailure(int code, const std::string& heard) const {
    // `heard` is filled only when the link check failed quickly, so a silent controller gets the
    // general sentence.
    if (code != rc::kNoVersion || heard.empty()) {
        return explainResult(code, address_);
    }
    const std::string shown = showable(heard.substr(0, 60));
    if (hasErrorToken(heard)) {
        return "the controller at " + address_ +
               ":10000 answered the version query with an "
               "error ('" +
               shown +
               "'): it is there, but refuses the query; restart it, or "
               "check its firmware.";
    }
    return "the controller at " + address_ + ":10000 answered the version query with '" + shown +
           "', which is not a version: check that the address is the Talvora controller's.";
}

void Session::probeInterlocks(CTalvora& probe) const {
    probe.setCheckSafe(settings_->readInt(kSettingsSection, "checkSafeInput3", 0) == 1);
    probe.setCheckMountParked(settings_->readInt(kSettingsSection, "checkSafeInput8", 0) == 1);
}

int Session::run(const std::vector<std::string>& command) {
    const std::string& verb = command[0];
    if (!openSettings(verb != "set")) {
        return kExitFailed;
    }
    if (verb == "get") {
        return get(command);
    }
    if (verb == "set") {
        return set(command);
    }
    if (!addressKnown_) {
        return fail(
            "no controller address: give --address, or store one with 'talvora-host "
            "set IpAddress ADDRESS'. Nothing was sent.");
    }
    // abort and pulse come before load(), so a plug-in that does not load cannot keep them from
    // starting.
    if (verb == "abort") {
        return abort();
    }
    if (verb == "pulse") {
        return pulse();
    }
    if (!load()) {
        return kExitFailed;
    }
    if (verb == "status") {
        return status();
    }
    if (verb == "open" || verb == "close") {
        return move(verb == "open" ? motion::Direction::Open : motion::Direction::Close);
    }
    // A verb not matched above ends up here, so a new one needs its case before this line.
    return position(command);
}

}  // namespace talvora::host
