/*
 * Turns a roof's facts into MQTT topics and JSON texts, and turns an incoming message back into a
 * roof number and a Command. On the way in, commandRoof() finds the roof in the topic and
 * readCommand() the word in the payload. On the way out, discoveryConfigs() pairs a config topic
 * with a JSON text for each entity, and resultPayload() words an answer. The topics named inside
 * the configs come from roofTopic() and statusTopic(), so a change to either moves the configs
 * along. No state is kept between calls.
 */
#include "mqtttopics.h"

#include <cctype>

namespace talvora::mqtt {

namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kLongestCommand = 64;

// One line of JSON with UTF-8 left as it is. The replace handler puts U+FFFD for invalid bytes,
// where the default handler would throw on a badly encoded name or message.
std::string text(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A node id Home Assistant takes: letters, digits, '_' and '-' only.
std::string nodeId(const std::string& uniqueId) {
    std::string id = "talvora_";
    for (const char c : uniqueId) {
        // isalnum() is undefined for a negative char, hence the cast. "roof 1.a" becomes
        // "talvora_roof_1_a".
        const unsigned char u = static_cast<unsigned char>(c);
        id += std::isalnum(u) != 0 || c == '_' || c == '-' ? c : '_';
    }
    return id;
}

}  // namespace

std::string roofTopic(const std::string& base, int number, const std::string& leaf) {
    return base + "/roof/" + std::to_string(number) + "/" + leaf;
}

std::string statusTopic(const std::string& base) {
    return base + "/status";
}

int commandRoof(const std::string& base, const std::string& topic) {
    const std::string head = base + "/roof/";
    const std::string tail = "/set";
    // The size comes first: it keeps the tail's offset from wrapping below zero and the head and
    // tail from sharing a slash. With base "obs", "obs/roof/12/set" has 15 characters, less 9 and
    // 4, which leaves "12"; "obs/roof/set" has 12 and is turned away.
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
        return -1;
    }
    const std::string digits = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    // Four digits at most keep stoi() from overflowing, and digits alone rule out deeper levels
    // such as "1/x". A leading zero is refused so that a roof has one topic only: "0" is roof 0,
    // "07" is -1.
    if (digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0')) {
        return -1;
    }
    return std::stoi(digits);
}

std::optional<Command> readCommand(std::string_view payload, std::string& problem) {
    // Checked before anything else, so that a huge payload is neither scanned nor quoted back in
    // `problem`.
    if (payload.size() > kLongestCommand) {
        problem =
            "a command is OPEN, CLOSE or STOP, not " + std::to_string(payload.size()) + " bytes";
        return std::nullopt;
    }
    for (const char c : payload) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Refuses DEL, bytes above ASCII and control characters other than blanks, so the payload
        // quoted in the last refusal is plain ASCII.
        if (u >= 0x7f || (u < 0x20 && c != '\t' && c != '\r' && c != '\n')) {
            problem = "a command is OPEN, CLOSE or STOP, in text, not binary";
            return std::nullopt;
        }
    }
    // For " open\n" these are 1 and 4, and the word is "OPEN". An empty or blank payload finds
    // neither, leaves the word empty and is refused at the end.
    const std::size_t from = payload.find_first_not_of(" \t\r\n");
    const std::size_t to = payload.find_last_not_of(" \t\r\n");
    std::string word;
    if (from != std::string_view::npos) {
        for (const char c : payload.substr(from, to - from + 1)) {
            word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    if (word == "OPEN") {
        return Command::Open;
    }
    if (word == "CLOSE") {
        return Command::Close;
    }
    if (word == "STOP") {
        return Command::Stop;
    }
    problem = "a command is OPEN, CLOSE or STOP, not '" + std::string(payload) + "'";
    return std::nullopt;
}

const char* commandWord(Command command) {
    switch (command) {
        case Command::Open:
            return "OPEN";
        case Command::Close:
            return "CLOSE";
        case Command::Stop:
            break;
    }
    return "STOP";
}

std::vector<std::pair<std::string, std::string>> discoveryConfigs(const DiscoveryFacts& f) {
    const std::string node = nodeId(f.uniqueId);
    const auto topic = [&](const char* component, const char* object) {
        // With prefix "homeassistant" and node "talvora_x1", the cover's topic is
        // "homeassistant/cover/talvora_x1/roof/config".
        return f.prefix + "/" + component + "/" + node + "/" + object + "/config";
    };
    // Every entity of the roof shares one device, and goes unavailable with the server.
    const json device = {{"identifiers", json::array({node})},
                         {"name", f.name},
                         {"model", "Roll-off roof on a Talvora relay controller"},
                         {"sw_version", f.version}};
    const auto entity = [&](const std::string& name, const char* object) {
        return json{{"name", name},
                    {"unique_id", node + "_" + object},
                    {"object_id", node + "_" + object},
                    {"availability_topic", statusTopic(f.base)},
                    {"payload_available", "online"},
                    {"payload_not_available", "offline"},
                    {"device", device}};
    };

    json cover = entity("Roof", "roof");
    cover["device_class"] = "garage";
    cover["state_topic"] = roofTopic(f.base, f.number, "state");
    cover["state_open"] = RoofWords::kOpen;
    cover["state_opening"] = RoofWords::kOpening;
    cover["state_closed"] = RoofWords::kClosed;
    cover["state_closing"] = RoofWords::kClosing;
    cover["state_stopped"] = RoofWords::kStopped;
    cover["json_attributes_topic"] = roofTopic(f.base, f.number, "attributes");
    if (f.commands) {
        cover["command_topic"] = roofTopic(f.base, f.number, "set");
        // These must stay words that readCommand() accepts. With commands off, the config names no
        // command topic at all.
        cover["payload_open"] = "OPEN";
        cover["payload_close"] = "CLOSE";
        cover["payload_stop"] = "STOP";
        cover["qos"] = 1;
    }

    // Home Assistant's safety sensor is on when unsafe: the roof's safe topic the other way.
    json safety = entity("Unsafe for imaging", "safety");
    safety["device_class"] = "safety";
    safety["state_topic"] = roofTopic(f.base, f.number, "safe");
    safety["payload_on"] = "OFF";
    safety["payload_off"] = "ON";

    json reason = entity("Guard", "guard_reason");
    reason["state_topic"] = roofTopic(f.base, f.number, "guard");
    reason["value_template"] = "{{ value_json.why }}";
    reason["icon"] = "mdi:weather-cloudy-alert";

    json cause = entity("Last movement", "last_cause");
    // Shares the cover's attributes topic, so the JSON sent there has to carry
    // last_movement_cause.
    cause["state_topic"] = roofTopic(f.base, f.number, "attributes");
    cause["value_template"] = "{{ value_json.last_movement_cause }}";
    cause["icon"] = "mdi:account-arrow-right";

    // The object names here repeat those given to entity(); keep both the same, so that topic and
    // unique_id agree.
    return {{topic("cover", "roof"), text(cover)},
            {topic("binary_sensor", "safety"), text(safety)},
            {topic("sensor", "guard_reason"), text(reason)},
            {topic("sensor", "last_cause"), text(cause)}};
}

std::string resultPayload(const std::string& request, bool accepted, const std::string& message) {
    return text(json{{"request", request}, {"accepted", accepted}, {"message", message}});
}

}  // namespace talvora::mqtt
