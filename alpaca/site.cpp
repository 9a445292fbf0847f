/*
 * Turns the settings file into a SiteConfig and writes a roof's changes back to it. readSite
 * checks how the roof sections are numbered, has readRoof fill one RoofConfig per roof, compares
 * the controllers' addresses, adds the site-wide values and hands the result over once these steps
 * have passed. readLogins completes the same SiteConfig in a call of its own. storeRoof and
 * removeRoof change the file alone, so a caller sees their effect only after reading the site
 * again. Reading can change the file too: a device id that is missing is made and stored on the
 * way.
 */
#include "site.h"

#include <algorithm>
#include <cmath>

#include "asciitext.h"
#include "inisettings.h"
#include "inputcheck.h"
#include "mqttsettings.h"
#include "protocol.h"
#include "randomtext.h"
#include "statusfile.h"

namespace talvora::alpaca {

namespace {

constexpr const char* kRoofSectionPrefix = "Talvora ";

// The number of a roof's own section ("Talvora 2" is 2), or 0 when the name is not one.
int sectionNumber(const std::string& section) {
    const std::string prefix = kRoofSectionPrefix;
    // One to four characters may follow the prefix, which keeps std::stoi below in range: "Talvora
    // 12" gives 12, while "Talvora 12345" is not taken for a roof.
    if (section.size() <= prefix.size() || section.size() > prefix.size() + 4 ||
        section.compare(0, prefix.size(), prefix) != 0) {
        return 0;
    }
    const std::string digits = section.substr(prefix.size());
    // A leading zero is refused, so "Talvora 02" cannot become a second spelling of roof 2.
    if (digits[0] == '0' || digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return std::stoi(digits);
}

std::string uniqueIdSection(int number) {
    return number == 0 ? kServerSection : kRoofSectionPrefix + std::to_string(number);
}

// Made once and kept: clients know each device by it.
bool keptId(IniSettings& ini, int number, const char* key, std::string& id, std::string& problem) {
    const std::string idSection = uniqueIdSection(number);
    // An id stored as empty text counts as missing and is replaced.
    if (const std::string* stored = ini.find(idSection, key);
        stored != nullptr && !stored->empty()) {
        id = *stored;
        return true;
    }
    id = randomUuid();
    // The id must be kept before it is used: one that was only handed out would differ at the next
    // read, so a failed store fails the whole read.
    if (!ini.store(idSection, key, id)) {
        problem = "cannot keep the " + std::string(key) + " of roof " + std::to_string(number) +
                  " in " + ini.path() + ": " + ini.lastError();
        return false;
    }
    return true;
}

// Collects the settings as text first, then parses the worker's and the guard's values out of
// them. `out` must be fresh, since the guard's texts are appended to its list.
bool readRoof(IniSettings& ini, int number, const std::string& statusFolder, RoofConfig& out,
              std::string& problem) {
    // Each value as talvora-host checks it; a refused one counts as not stored.
    const auto stored = [&](const char* key, const std::string& otherwise) {
        const std::string* text = ini.find(roofSection(number, key), key);
        std::string why;
        // The reason for a refusal is dropped here, so a bad pulse time becomes the default and a
        // bad address becomes empty, without failing the read.
        return text != nullptr && checkSetting(key, *text, why) ? *text : otherwise;
    };
    SettingsView& s = out.settings;
    s.address = stored("IpAddress", "");
    s.pulseSeconds = stored("RelayPulseTime", defaultOf("RelayPulseTime"));
    s.checkSafe = stored("checkSafeInput3", "0") == "1";
    s.checkMountParked = stored("checkSafeInput8", "0") == "1";
    s.travelTimeout = stored("TravelTimeout", defaultOf("TravelTimeout"));
    s.mountParkWait = stored("MountParkWait", defaultOf("MountParkWait"));
    // Appended in the order of kGuardSettings at each read, which lets sameGuard compare two lists
    // as they stand.
    for (const SettingDefault& setting : kGuardSettings) {
        s.guard.emplace_back(setting.key, stored(setting.key, setting.defaultText));
    }

    if (!keptId(ini, number, "UniqueID", out.uniqueId, problem) ||
        !keptId(ini, number, "SafetyMonitorUniqueID", out.monitorUniqueId, problem)) {
        return false;
    }
    if (const std::string* status = ini.find(roofSection(number, "StatusFile"), "StatusFile");
        status != nullptr && !status->empty()) {
        std::string why;
        // Unlike the values above, a refused status file fails the read instead of counting as not
        // stored.
        if (!checkStatusFile(*status, false, why)) {
            problem =
                "StatusFile of roof " + std::to_string(number) + " in " + ini.path() + ": " + why;
            return false;
        }
        s.statusFile = *status;
        // s.statusFile keeps the text as written, statusPath the place it means: with the folder
        // /run/talvora/status, "roof.txt" becomes /run/talvora/status/roof.txt, while a path that
        // starts with a slash stays as it is.
        out.statusPath = status->front() == '/' ? *status : statusFolder + "/" + *status;
    }
    // What the tools learned of a whole travel, for the page's progress.
    const double travel =
        ini.readDouble(roofSection(number, "TravelSeconds").c_str(), "TravelSeconds", 0.0);
    // Zero stands for not known, so a negative, infinite or NaN value ends up like a missing one.
    out.expectedTravel = std::isfinite(travel) && travel > 0 ? travel : 0;

    service::RoofSettings& roof = out.roof;
    std::string unused;
    roof.address = s.address;
    readNumber(s.pulseSeconds, roof.pulseSeconds, unused);
    roof.checkSafe = s.checkSafe;
    roof.checkMountParked = s.checkMountParked;
    readNumber(s.travelTimeout, roof.travelTimeoutSeconds, unused);
    readNumber(s.mountParkWait, roof.mountParkWaitSeconds, unused);

    // Filled after `roof`, because the address and the wait for the mount to park are copied from
    // it.
    guard::GuardConfig& g = out.guard;
    const auto valueOf = [&](const char* key) {
        double value = 0;
        readNumber(s.guardValue(key), value, unused);
        return value;
    };
    g.address = roof.address;
    g.weatherFile = s.guardValue("WeatherFile");
    guard::parseConditions(s.guardValue("WeatherUnsafe"), g.weatherUnsafe, unused);
    g.weatherMaxAgeSeconds = valueOf("WeatherMaxAge");
    g.weatherSettleSeconds = valueOf("WeatherSettle");
    g.safetyMonitorUrl = s.guardValue("SafetyMonitorUrl");
    g.weatherUrl = s.guardValue("WeatherUrl");
    g.observingConditionsUrl = s.guardValue("ObservingConditionsUrl");
    g.limits.cloudCoverMax = valueOf("CloudCoverMax");
    g.limits.windMax = valueOf("WindMax");
    g.limits.gustMax = valueOf("GustMax");
    g.limits.humidityMax = valueOf("HumidityMax");
    g.limits.dewMargin = valueOf("DewMargin");
    g.mountUrl = s.guardValue("MountUrl");
    g.policy.clientSilenceMinutes = valueOf("ClientSilence");
    g.policy.unsafeDelaySeconds = valueOf("UnsafeDelay");
    g.policy.reopenHoldMinutes = valueOf("ReopenHold");
    g.mountParkWaitSeconds = roof.mountParkWaitSeconds;
    // Limits, delays or a mount's URL do not turn the guard on by themselves: it takes one of
    // these four sources, or a client silence above 0.
    out.guarded = !g.weatherFile.empty() || !g.safetyMonitorUrl.empty() || !g.weatherUrl.empty() ||
                  !g.observingConditionsUrl.empty() || g.policy.clientSilenceMinutes > 0;
    return true;
}

}  // namespace

std::string roofSection(int number, const std::string& key) {
    // Roof 0's keys are spread over several sections, so the key decides; for a later roof it
    // plays no part, and any key of roof 2 is in "Talvora 2".
    if (number == 0) {
        return key == "TravelSeconds" ? kToolSection : settingSection(key);
    }
    return kRoofSectionPrefix + std::to_string(number);
}

namespace {

// `name` in the settings file's folder.
std::string besideSettings(const std::string& settingsPath, const std::string& name) {
    // A path without a slash means the current folder: "site.ini" gives "./status",
    // "/etc/site.ini" gives "/etc/status".
    const auto slash = settingsPath.rfind('/');
    return (slash == std::string::npos ? "." : settingsPath.substr(0, slash)) + "/" + name;
}

}  // namespace

std::string statusFolderFor(const std::string& settingsPath, const std::string& given) {
    return given.empty() ? besideSettings(settingsPath, "status") : given;
}

bool markStatusFilesClosed(const std::string& settingsPath, const std::string& statusFolder,
                           std::string& said) {
    SiteConfig site;
    std::string problem;
    // The site is read whole before a file is touched, so a problem with any roof leaves the
    // status files as they were.
    if (!readSite(settingsPath, statusFolder, site, problem)) {
        said += problem + "\n";
        return false;
    }
    // A file that cannot be written does not stop the loop: the other roofs still get their
    // CLOSED, and the failure shows in the result.
    bool all = true;
    for (std::size_t n = 0; n < site.roofs.size(); ++n) {
        const std::string& path = site.roofs[n].statusPath;
        if (path.empty()) {
            continue;
        }
        if (writeStatusFile(path, false, std::time(nullptr), problem)) {
            said += "roof " + std::to_string(n) + ": " + path + " says CLOSED.\n";
        } else {
            said += "roof " + std::to_string(n) + ": " + problem + "\n";
            all = false;
        }
    }
    return all;
}

// Writes into `read` as it goes, unlike readSite: after a false return loginForReading may already
// be set, so the caller must discard the whole SiteConfig, as loadSettings does.
bool readLogins(const std::string& path, SiteConfig& read, std::string& problem) {
    const IniSettings ini(path);
    if (!ini.problem().empty()) {
        problem = ini.problem();
        return false;
    }
    if (const std::string* reading = ini.find(kServerSection, "LoginForReading");
        reading != nullptr && !reading->empty()) {
        // Any other spelling, "On" or "yes" for instance, is an error rather than off, so that a
        // typing mistake does not leave reading open unnoticed.
        if (*reading != "on" && *reading != "off") {
            problem = "LoginForReading in [talvora-alpaca] of " + ini.path() + " is '" +
                      reading->substr(0, 40) + "': on or off.";
            return false;
        }
        read.loginForReading = *reading == "on";
    }
    const std::string* users = ini.find(kServerSection, "Users");
    if (users == nullptr || users->empty()) {
        if (read.loginForReading) {
            problem = "LoginForReading=on in [talvora-alpaca] of " + ini.path() +
                      " asks for a login that Users= does not give: name the users file.";
            return false;
        }
        return true;
    }
    const std::string file = users->front() == '/' ? *users : besideSettings(ini.path(), *users);
    // Loaded before it is handed over, so a users file that fails never reaches `read`; from then
    // on it is shared as const.
    auto logins = std::make_shared<Logins>();
    if (!logins->load(file, problem)) {
        return false;
    }
    read.logins = std::move(logins);
    return true;
}

bool readSite(const std::string& path, const std::string& statusFolder, SiteConfig& site,
              std::string& problem) {
    IniSettings ini(path);
    if (!ini.problem().empty()) {
        problem = ini.problem() + " Fix or remove it.";
        return false;
    }
    std::vector<int> numbers;
    for (const std::string& section : ini.sections()) {
        if (const int n = sectionNumber(section); n > 0) {
            numbers.push_back(n);
        }
    }
    // The sections may stand in any order in the file. Once sorted, place i must hold i + 1: with
    // 1 and 3, place 1 holds 3 instead of 2, and [Talvora 2] is reported missing.
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (numbers[i] != static_cast<int>(i) + 1) {
            // Clients know each roof by its number: a gap would give another roof the next.
            problem = "the roofs in " + path + " must be numbered 1, 2, 3 and so on without a " +
                      "gap, but [Talvora " + std::to_string(i + 1) +
                      "] is missing: renumber the sections, or add that roof.";
            return false;
        }
    }
    SiteConfig read;
    // One more than the numbered sections, for roof 0, which exists even when the file has no
    // section for it.
    read.roofs.resize(numbers.size() + 1);
    for (std::size_t n = 0; n < read.roofs.size(); ++n) {
        if (!readRoof(ini, static_cast<int>(n), statusFolder, read.roofs[n], problem)) {
            return false;
        }
    }
    // One roof per controller, as the setup page holds it: two would be two movers of one
    // roof, each with its own idea of what it does.
    for (std::size_t a = 0; a < read.roofs.size(); ++a) {
        for (std::size_t b = a + 1; b < read.roofs.size(); ++b) {
            const std::string& first = read.roofs[a].settings.address;
            const std::string& second = read.roofs[b].settings.address;
            // Roofs without an address may be several, as none of them has a controller to share
            // yet.
            if (!first.empty() && sameText(first, second)) {
                problem = "roofs " + std::to_string(a) + " and " + std::to_string(b) + " in " +
                          path + " have the same controller (" + first +
                          "): give each roof its own controller's address, or remove one.";
                return false;
            }
        }
    }
    if (const std::string* location = ini.find(kServerSection, "Location"); location != nullptr) {
        read.location = *location;
    }
    read.journalPath = journalPathFor(ini);
    read.journalMax = journalMaxFor(ini);
    if (const std::string* allow = ini.find(kServerSection, "AllowHost"); allow != nullptr) {
        ReplyFields listed;
        splitFields(*allow, listed, ',');
        for (std::string& name : listed) {
            // Only spaces are trimmed, so "a, b" gives "a" and "b". A name of nothing but spaces
            // is emptied by the first erase; the second then starts at npos + 1, which is 0, and
            // the name is skipped.
            name.erase(0, name.find_first_not_of(' '));
            name.erase(name.find_last_not_of(' ') + 1);
            if (!name.empty()) {
                read.allowedHosts.push_back(name);
            }
        }
    }
    // A refused MQTT value does not fail the read: it leaves mqtt.on false, and with it
    // `published` for each roof.
    read.mqtt = readMqtt(ini);
    for (RoofConfig& roof : read.roofs) {
        roof.published = read.mqtt.on;
    }
    // The one place where `site` is written, so a caller's earlier values survive a failed read.
    site = std::move(read);
    return true;
}

MqttConfig readMqtt(const IniSettings& ini) {
    MqttConfig m;
    // Each call adds to m.shown, so the order of the calls below is the order of that list.
    // Checking stops at the first refused value, whose sentence is kept, but later values are
    // still read and shown. A value stored as empty text stays empty and does not fall back to the
    // default.
    const auto value = [&](const char* key) {
        const std::string* stored = ini.find(kServerSection, key);
        std::string text = stored != nullptr ? *stored : defaultOf(key);
        m.shown.emplace_back(key, text);
        std::string problem;
        if (m.problem.empty() && !checkMqttSetting(key, text, problem)) {
            m.problem = problem + " (in [talvora-alpaca] of " + ini.path() + ")";
        }
        return text;
    };
    const std::string broker = value("MqttBroker");
    m.user = value("MqttUser");
    m.passwordFile = value("MqttPasswordFile");
    m.caFile = value("MqttCaFile");
    m.topic = value("MqttTopic");
    m.discovery = value("MqttDiscovery");
    m.commands = value("MqttCommands") == "on";
    std::string ignored;
    // The order matters: the URL is parsed only when a broker is named and no value was refused,
    // otherwise m.broker keeps its initial state.
    m.on = !broker.empty() && m.problem.empty() && readBrokerUrl(broker, m.broker, ignored);
    return m;
}

// Does not check the values, which is up to the caller. Each key is given its own section, since
// roof 0's are spread, and everything goes to the file in a single storeAll.
std::string storeRoof(const std::string& path, int number, const Parameters& values, bool added) {
    IniSettings ini(path);
    std::vector<IniSettings::Change> changes;
    for (const auto& [key, value] : values) {
        changes.push_back({roofSection(number, key), key, value});
    }
    // A new roof's two ids go in with its settings, so the read that follows finds them and makes
    // none.
    if (added) {
        changes.push_back({uniqueIdSection(number), "UniqueID", randomUuid()});
        changes.push_back({uniqueIdSection(number), "SafetyMonitorUniqueID", randomUuid()});
    }
    return ini.storeAll(changes) ? "" : ini.lastError();
}

// The caller must pass the last roof's number: removing an earlier one would leave a gap, and
// readSite would then refuse the file. storeFromForm checks this first.
std::string removeRoof(const std::string& path, int number) {
    IniSettings ini(path);
    return number > 0 && ini.removeSection(kRoofSectionPrefix + std::to_string(number))
               ? ""
               : ini.lastError();
}

// The list of texts covers what readRoof parses from the guard's own settings; the address and the
// parking wait come from the roof's settings and are compared apart. When this is false,
// loadSettings restarts the guard.
bool sameGuard(const RoofConfig& a, const RoofConfig& b) {
    const guard::GuardConfig& x = a.guard;
    const guard::GuardConfig& y = b.guard;
    return a.guarded == b.guarded && a.settings.guard == b.settings.guard &&
           x.address == y.address && x.mountParkWaitSeconds == y.mountParkWaitSeconds;
}

// A field added to RoofSettings must be added here too, or takeRoof would see no change in it and
// leave the worker with the old value.
bool sameRoofSettings(const service::RoofSettings& a, const service::RoofSettings& b) {
    return a.address == b.address && a.pulseSeconds == b.pulseSeconds &&
           a.checkSafe == b.checkSafe && a.checkMountParked == b.checkMountParked &&
           a.travelTimeoutSeconds == b.travelTimeoutSeconds &&
           a.mountParkWaitSeconds == b.mountParkWaitSeconds && a.poll == b.poll &&
           a.readOnLink == b.readOnLink;
}

}  // namespace talvora::alpaca
