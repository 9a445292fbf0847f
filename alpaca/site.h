#pragma once

// The roofs of one site, as the settings file holds them. Roof 0 keeps the layout every tool
// reads ([Talvora] and [talvora-host], its UniqueID in [talvora-alpaca]), so a file written
// for one roof is read unchanged; roof N (1, 2, ...) has a section of its own, [Talvora N],
// with the same keys, TravelTimeout and its UniqueID. The numbers run from 0 without a gap, as
// the Alpaca device numbers do.

#include <memory>
#include <string>
#include <vector>

#include "apitypes.h"
#include "inisettings.h"
#include "journal.h"
#include "logins.h"
#include "mqttsettings.h"
#include "roofguard.h"
#include "rooflink.h"

namespace talvora::alpaca {

struct RoofConfig {
    SettingsView settings;       // as text, for the setup page
    service::RoofSettings roof;  // as the worker takes it
    std::string uniqueId;
    std::string monitorUniqueId;  // its SafetyMonitor's
    double expectedTravel = 0;    // a whole travel, learned by the tools; 0 when not known
    std::string statusPath;       // the status file to keep, or empty
    // The guard, on when a source is set (a weather file, a SafetyMonitor, the clients'
    // silence).
    bool guarded = false;
    guard::GuardConfig guard;
    // The site's MQTT broker is told of it: kept linked, so that its topics say how it is.
    bool published = false;
};

// The server's client of the site's MQTT broker ([talvora-alpaca] Mqtt...): on while MqttBroker
// names one and every value holds.
struct MqttConfig {
    bool on = false;
    BrokerUrl broker;
    std::string user;
    std::string passwordFile;
    std::string caFile;
    std::string topic = defaultOf("MqttTopic");
    std::string discovery = defaultOf("MqttDiscovery");
    bool commands = false;
    // The sentence for a refused value: then it is off, and the roofs are served all the same.
    std::string problem;
    // Each setting as the file holds it (or its default), for the setup page.
    Parameters shown;

    bool operator==(const MqttConfig& o) const {
        return on == o.on && broker.tls == o.broker.tls && broker.host == o.broker.host &&
               broker.port == o.broker.port && user == o.user && passwordFile == o.passwordFile &&
               caFile == o.caFile && topic == o.topic && discovery == o.discovery &&
               commands == o.commands && problem == o.problem;
    }
    bool operator!=(const MqttConfig& o) const { return !(*this == o); }
};
// The MQTT settings of [talvora-alpaca] in `ini`.
MqttConfig readMqtt(const IniSettings& ini);

struct SiteConfig {
    std::vector<RoofConfig> roofs;  // by device number; roof 0 is always there
    std::string location;
    std::vector<std::string> allowedHosts;  // AllowHost= in [talvora-alpaca]
    std::string journalPath;     // Journal= in [talvora-alpaca], else beside the settings file
    std::size_t journalMax = 0;  // JournalMax= in [talvora-alpaca]: where it is rotated
    // Users= in [talvora-alpaca]: the logins, read (none: no login asked for).
    std::shared_ptr<const Logins> logins;
    bool loginForReading = false;  // LoginForReading=on: a GET needs a login too
    MqttConfig mqtt;
};

// The section that holds `key` for roof `number`.
std::string roofSection(int number, const std::string& key);

// Reads the site from `path`, making and keeping a UniqueID for each device that has none; a
// status file named without a folder lives in `statusFolder`. False with `problem`, a sentence
// for the user, when the file cannot be used.
// The folder that a status file named without one is kept in: `given`, or the folder 'status'
// beside the settings file.
std::string statusFolderFor(const std::string& settingsPath, const std::string& given);

// Writes CLOSED into every status file that the settings keep, for a server that ended
// however it ended (the unit's ExecStopPost). What it did and what failed go to `said`, a
// line each; false when a file could not be written or the settings not read.
bool markStatusFilesClosed(const std::string& settingsPath, const std::string& statusFolder,
                           std::string& said);

bool readSite(const std::string& path, const std::string& statusFolder, SiteConfig& site,
              std::string& problem);
// Users= (a file, beside the settings file when named without a folder) and LoginForReading=
// of the settings file at `path`, into `site`: the server's alone, so that --mark-closed never
// fails for a users file. False with `problem` when they cannot be used.
bool readLogins(const std::string& path, SiteConfig& site, std::string& problem);

// Stores `values` (checked keys of the setup form) for roof `number`, adding the roof with a
// fresh UniqueID when it is new; or removes roof `number`'s section. Empty, or why not.
std::string storeRoof(const std::string& path, int number, const Parameters& values, bool added);
std::string removeRoof(const std::string& path, int number);

// Whether the server keeps the roof linked whoever is connected: for its status file, its
// guard, or its topics on the site's broker.
inline bool keptLinked(const RoofConfig& config) {
    return !config.statusPath.empty() || config.guarded || config.published;
}
// Whether the server links the roof itself, and looks at it every second: for its status file
// or its topics (a guard links a roof of its own accord).
inline bool watchedAlways(const RoofConfig& config) {
    return !config.statusPath.empty() || config.published;
}

// Whether a guard would watch alike with two configurations.
bool sameGuard(const RoofConfig& a, const RoofConfig& b);

// Whether the worker would take two settings alike.
bool sameRoofSettings(const service::RoofSettings& a, const service::RoofSettings& b);

}  // namespace talvora::alpaca
