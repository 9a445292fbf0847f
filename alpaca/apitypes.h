#pragma once

// What the Alpaca mapping speaks of: a request and its answer, the actions it asks of a roof's
// worker, and the view of a roof that it answers from. Only types: the parts of the mapping
// (alpacaapi.h) and the server share them.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "roofdrive.h"
#include "roofworker.h"
#include "settingdefaults.h"
#include "version.h"

namespace talvora::alpaca {

using Parameters = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;     // "GET", "PUT", "POST", ...
    std::string path;       // without the query
    Parameters query;       // decoded
    Parameters form;        // decoded, from an application/x-www-form-urlencoded body
    Parameters headers;     // names in lower case
    std::string peer = {};  // the client's address, for a request that may move a roof
    // Its ClientTransactionID once read (clientTransaction()): every answer's envelope has it.
    mutable std::optional<std::uint32_t> transaction = {};

    bool isGet() const { return std::string_view(method) == "GET"; }
};

struct Answer {
    int status = 200;
    std::string_view contentType = "application/json";  // a text that lasts: a literal
    std::string body;
    // With an HTML answer: the nonce that its own script and style carry, which the server's
    // Content-Security-Policy names.
    std::string nonce = {};
    // A 401 that asks for a Basic login (WWW-Authenticate).
    bool askLogin = false;
};

// ASCOM error numbers.
namespace err {
constexpr int kNotImplemented = 0x400;
constexpr int kInvalidValue = 0x401;
constexpr int kNotConnected = 0x407;
constexpr int kInvalidOperation = 0x40B;
constexpr int kActionNotImplemented = 0x40C;
constexpr int kDriverError = 0x500;
}  // namespace err

// ShutterStatus values.
enum class Shutter { Open = 0, Closed = 1, Opening = 2, Closing = 3, Error = 4 };

// The settings the setup page shows and stores, as text.
struct SettingsView {
    std::string address;
    std::string pulseSeconds = defaultOf("RelayPulseTime");
    bool checkSafe = false;
    bool checkMountParked = false;
    std::string travelTimeout = defaultOf("TravelTimeout");
    std::string mountParkWait = defaultOf("MountParkWait");
    std::string statusFile;  // as stored: a name in the status folder, or a path
    // The guard's settings (WeatherFile, ..., ReopenHold), each as stored or its default.
    Parameters guard;
    // One of them; empty when it is none.
    const std::string& guardValue(const std::string& key) const {
        static const std::string none;
        for (const auto& [name, value] : guard) {
            if (name == key) {
                return value;
            }
        }
        return none;
    }
};

// The devices of each roof: the Dome, whose shutter is the roof, and the SafetyMonitor, safe
// while the roof stands open.
enum class Device { Dome = 0, SafetyMonitor = 1 };

// A roof of the server, as the others' pages and lists name it.
struct RoofEntry {
    std::string uniqueId;
    std::string address;
    std::string monitorUniqueId;
};

// What the mapping may know of one roof: its worker's snapshot and what the server has asked
// of it; and which roofs the server has.
struct View {
    int number = 0;  // the device number of the roof
    // Which of its thread's views of the roof this is, for the answers kept from it; 0 for one
    // that is made for a single request.
    std::uint64_t made = 0;
    // The number is one past the last roof's: its setup page is the form that adds it.
    bool added = false;
    std::vector<RoofEntry> site = {RoofEntry{}};  // every roof of the server, by number
    service::RoofSnapshot roof;
    bool linkPending = false;  // a link asked for and not yet tried
    // Each device's own connection (by Device): its clients connected it, and the roof's
    // link holds. The roof is linked while either is connected.
    bool connected[2] = {false, false};
    // A client has connected one of them, or is connecting it: the settings are not to be
    // changed under it. (A roof linked only to keep its status file is not in use.)
    bool inUse = false;
    // The roof moves, waits for the mount, or has a movement asked and not yet decided: its
    // settings are not to be changed, nor the roof removed, under it.
    bool busy = false;
    // Since the limits were last read whole, and how often they are read; -1 when never.
    double readingAgeSeconds = -1;
    double pollSeconds = 0.5;
    bool settingsChecked[2] = {false, false};  // the interlocks turned on: safe, mount
    std::string uniqueId;
    std::string monitorUniqueId;
    std::string version = kVersion;
    std::string location;
    SettingsView settings;
    // The status file's path as the server writes it, when one is set.
    std::string statusPath;
    std::string setupToken;  // what a setup form, and the page's every action, must send back
    std::string nonce;       // fresh for each answer: what the HTML's own script and style carry
    std::string now;         // the time of the answer, ISO 8601 in UTC
    std::chrono::system_clock::time_point wallNow;  // the same
    int alpacaPort = 11111;
    // Another program that holds the roof's movement lock ("talvora-host (process 4242)"),
    // or empty.
    std::string holder;
    double elapsedSeconds = 0;         // of the movement under way
    double expectedTravelSeconds = 0;  // learned from a whole travel; 0 when not known
    // The roof's guard, when its settings turn it on: what it says ("unsafe: rain flag in the
    // weather file; closing in 45 s"), and whether it finds the roof unsafe now (or could not
    // close it), which the SafetyMonitor and the status file follow.
    bool guarded = false;
    bool guardUnsafe = false;
    std::string guardSays;
    nlohmann::json guardSources;  // each source's verdict and values, as the guard saw them
    bool guardAside = false;      // its owner set it aside for a while
    // The server's link to the site's MQTT broker, in words; empty while it has none. Its
    // settings as the file holds them, for the setup page; and whether the server asks for a
    // login (Users=).
    std::string mqtt;
    Parameters mqttSettings;
    bool loginAsked = false;
};

// Where the mapping routes a request: its answer; or what the roof's worker is asked, or the
// settings file changed, and then the server makes the one answer from what became of it. A
// request of the worker that comes with an answer (Connect) is answered at once.
struct Route {
    std::optional<Answer> answer;
    std::optional<service::Request> ask;
    // The setup form's values stored, or the last roof removed.
    // StoreServer: the server's own settings ([talvora-alpaca]), from /setup.
    enum class Change { None, Store, Remove, StoreServer };
    Change change = Change::None;
    Device device = Device::Dome;  // with Link and Unlink: whose connection
    bool page = false;             // the page's button: its answer is pageAnswer()'s
    // With Store: the checked values, by key, to store.
    Parameters store;
    // The guard set aside for these minutes (0 ends it), as the SafetyMonitor's GuardOverride
    // or the page's button asks.
    std::optional<double> aside;

    bool asksNothing() const { return !ask && change == Change::None && !aside; }
};

// What stands in the way of moving a connected roof `direction` now, as the view shows it.
// Each front-end of this server words it its own way.
struct Hindrance {
    enum class Kind { None, Moving, AlreadyThere, Interlock };
    Kind kind = Kind::None;
    motion::Direction moving = motion::Direction::Open;           // with Moving: the way it goes
    motion::Interlock interlock = motion::Interlock::SafeToMove;  // with Interlock
    bool answered = true;  // with Interlock: it refuses (true) or did not answer (false)
};

// Whether the roof is safe for imaging by the view: its link up, a reading at most two polls
// old, at its open limit and not its closed one, nothing moving it, and each interlock that is
// turned on allowing. The reason when it is not ("the roof is closing"), else empty.
struct Safety {
    bool safe = false;
    std::string reason;
};

// How long an answer waits for the worker's decision: the exchange in flight, a reading and
// the request's own exchanges with a slow controller.
constexpr int kDecisionWaitSeconds = 10;

}  // namespace talvora::alpaca
