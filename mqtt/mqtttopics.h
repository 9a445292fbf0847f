#pragma once

// What a roof is on the site's broker: its topics under the server's base, what each carries,
// Home Assistant's discovery configs for it, and the words a command may be. Pure: the server
// gives the facts, the link sends the text.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvora::mqtt {

// BASE/roof/N/LEAF ("state", "safe", "guard", "attributes", "event", "set", "result").
std::string roofTopic(const std::string& base, int number, const std::string& leaf);
// BASE/status: "online" while the server runs, "offline" as its last will and at its end.
std::string statusTopic(const std::string& base);
// The roof's number in BASE/roof/N/set; -1 for any other topic.
int commandRoof(const std::string& base, const std::string& topic);

// The words of the state topic: "open", "opening", "closed", "closing", "stopped" (between the
// limits, not moving) and "unknown" (not linked, no reading, or both limits).
struct RoofWords {
    static constexpr const char* kOpen = "open";
    static constexpr const char* kOpening = "opening";
    static constexpr const char* kClosed = "closed";
    static constexpr const char* kClosing = "closing";
    static constexpr const char* kStopped = "stopped";
    static constexpr const char* kUnknown = "unknown";
};

enum class Command { Open, Close, Stop };
// "OPEN", "CLOSE" or "STOP", in any case, blanks around ignored; anything else (other words,
// JSON, more than 64 bytes, bytes that are not text) is refused with `problem`.
std::optional<Command> readCommand(std::string_view payload, std::string& problem);
const char* commandWord(Command command);

// What Home Assistant is told of one roof.
struct DiscoveryFacts {
    std::string prefix;  // the discovery prefix, "homeassistant"
    std::string base;    // the server's topics' base
    int number = 0;
    std::string name;       // the device's name, "Roll-off roof 0"
    std::string uniqueId;   // the roof's UniqueID, the same across restarts
    std::string version;    // the software's
    bool commands = false;  // MqttCommands=on: the cover has a command topic
};
// PREFIX/COMPONENT/NODE_ID/OBJECT_ID/config and its JSON, for each entity of the roof: the
// cover, the safety binary sensor, the guard's reason and the last movement's cause.
std::vector<std::pair<std::string, std::string>> discoveryConfigs(const DiscoveryFacts& facts);

// The JSON of a command's answer, on BASE/roof/N/result.
std::string resultPayload(const std::string& request, bool accepted, const std::string& message);

}  // namespace talvora::mqtt
