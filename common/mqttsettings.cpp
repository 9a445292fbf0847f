/*
 * Decides whether a key is an MQTT setting and whether its value is acceptable, with a sentence
 * for the user when it is not. checkMqttSetting picks the rule by key and hands broker addresses,
 * topics and file paths to their own checkers, which keep no state and open no file or connection.
 * A checker writes `problem` only when it refuses, so callers go by the returned bool.
 */
#include "mqttsettings.h"

#include "inputcheck.h"

namespace talvora {

namespace {

// A whole path of a file, as WeatherFile is.
bool checkFilePath(const std::string& key, const std::string& value, const char* holds,
                   const char* example, std::string& problem) {
    if (value.empty()) {
        return true;
    }
    // The empty value has returned above, so front() and back() have a character to read. A final
    // '/' would name a folder; whether the file exists is not looked at here.
    if (value.front() != '/' || value.size() > 1024 || hasControlCharacter(value) ||
        value.back() == '/') {
        problem = key + " is the whole path of " + holds + ", like " + example + " (empty: none).";
        return false;
    }
    return true;
}

}  // namespace

// Each key listed here needs its own branch in checkMqttSetting, which otherwise refuses it as
// unknown.
bool isMqttSetting(const std::string& key) {
    return key == "MqttBroker" || key == "MqttUser" || key == "MqttPasswordFile" ||
           key == "MqttCaFile" || key == "MqttTopic" || key == "MqttDiscovery" ||
           key == "MqttCommands";
}

bool readBrokerUrl(const std::string& text, BrokerUrl& url, std::string& problem) {
    const auto refuse = [&] {
        problem =
            "MqttBroker is mqtt://HOST:PORT or mqtts://HOST:PORT, like "
            "mqtt://192.168.1.10:1883 (empty: no MQTT), not '" +
            text.substr(0, 100) + "'.";
        return false;
    };
    BrokerUrl b;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        b.tls = true;
        b.port = 8883;
        rest = text.substr(8);
    } else {
        return refuse();
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    // The first colon splits host from port, so a bracketed IPv6 address such as "[::1]:1883"
    // leaves ":1]:1883" as its port and is refused.
    const std::size_t colon = rest.find(':');
    b.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string port = rest.substr(colon + 1);
        // The length and digit tests must come before std::stoi, which throws on text that is no
        // number or does not fit. Five digits give at most 99999, which fits an int and then fails
        // the range check. A colon with nothing after it is refused rather than given the default
        // port.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
            std::stoi(port) > 65535) {
            return refuse();
        }
        b.port = std::stoi(port);
    }
    // A host name or an IPv4 address: letters, digits, dots and dashes, nothing else.
    if (b.host.empty() || b.host.size() > 253 ||
        b.host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                 "0123456789.-") != std::string::npos ||
        b.host.front() == '-' || b.host.front() == '.') {
        return refuse();
    }
    url = b;
    return true;
}

bool checkTopicBase(const std::string& key, const std::string& value, std::string& problem) {
    // The emptiness test leads because front() and back() need a character. With the slash tests
    // each level has a name: "site/roofs" passes, "/site", "site/" and "site//roofs" do not.
    bool ok = !value.empty() && value.size() <= 64 && value.front() != '/' && value.back() != '/' &&
              value.find("//") == std::string::npos &&
              value.find_first_not_of(
                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                  "0123456789-_/") == std::string::npos;
    if (!ok) {
        problem = key + " is a topic's base, like " +
                  (key == "MqttDiscovery" ? "homeassistant (empty: no discovery)"
                                          : "talvora or observatory/roofs") +
                  ": letters, digits, '-' and '_', with '/' between them, at most 64 "
                  "(no '+', '#' or spaces).";
    }
    return ok;
}

bool checkMqttSetting(const std::string& key, const std::string& value, std::string& problem) {
    if (key == "MqttBroker") {
        // Parsed just for the verdict; the result is dropped.
        BrokerUrl ignored;
        return value.empty() || readBrokerUrl(value, ignored, problem);
    }
    if (key == "MqttUser") {
        if (value.size() > 128 || hasControlCharacter(value)) {
            problem =
                "MqttUser is the broker's user name, at most 128 characters, no control "
                "character (empty: no login).";
            return false;
        }
        return true;
    }
    if (key == "MqttPasswordFile") {
        return checkFilePath(key, value,
                             "a file that holds the broker's password on its first "
                             "line",
                             "/etc/talvora/mqtt-password", problem);
    }
    if (key == "MqttCaFile") {
        return checkFilePath(key, value, "the certificate (PEM) of the CA that signed the broker's",
                             "/etc/talvora/mqtt-ca.crt", problem);
    }
    if (key == "MqttTopic") {
        // Unlike the discovery base below, this one may not be empty.
        return checkTopicBase(key, value, problem);
    }
    if (key == "MqttDiscovery") {
        // Empty turns discovery off, and has to be let through here because checkTopicBase refuses
        // it.
        return value.empty() || checkTopicBase(key, value, problem);
    }
    if (key == "MqttCommands") {
        if (value != "on" && value != "off") {
            problem =
                "MqttCommands is on (the roof takes OPEN, CLOSE and STOP from the broker) or "
                "off (it only publishes).";
            return false;
        }
        return true;
    }
    problem = "unknown setting '" + key + "'";
    return false;
}

}  // namespace talvora
