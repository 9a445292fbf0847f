#pragma once

// talvora-alpaca's settings for the site's MQTT broker, in [talvora-alpaca] of the settings
// file: what each may be, checked alike wherever one is read or stored.

#include <string>

namespace talvora {

// The section that holds them.
constexpr const char* kServerSection = "talvora-alpaca";

// True for MqttBroker, MqttUser, MqttPasswordFile, MqttCaFile, MqttTopic, MqttDiscovery and
// MqttCommands.
bool isMqttSetting(const std::string& key);
// False with `problem`, a sentence for the user, for a value that one of them may not be.
bool checkMqttSetting(const std::string& key, const std::string& value, std::string& problem);

// "mqtt://HOST[:PORT]" (1883) or "mqtts://HOST[:PORT]" (8883), HOST a name or an IPv4 address.
struct BrokerUrl {
    bool tls = false;
    std::string host;
    int port = 1883;
    std::string text() const { return host + ":" + std::to_string(port); }
};
bool readBrokerUrl(const std::string& text, BrokerUrl& url, std::string& problem);

// A topic's base ("talvora", "site/roofs"): letters, digits, '-', '_', and '/' between them.
bool checkTopicBase(const std::string& key, const std::string& value, std::string& problem);

}  // namespace talvora
