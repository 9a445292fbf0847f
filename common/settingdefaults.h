#pragma once

// The value of each setting while none is stored: the one place that says it, for the plug-in's
// roof settings, talvora-alpaca's guard and every tool that shows or checks them.

namespace talvora {

struct SettingDefault {
    const char* key;
    const char* defaultText;
};

// The roof's own settings, in the order the tools list them. The tools use no address they
// were not given: the plug-in's own default is the host's business.
constexpr SettingDefault kRoofSettings[] = {{"IpAddress", ""},        {"RelayPulseTime", "1"},
                                            {"checkSafeInput3", "0"}, {"checkSafeInput8", "0"},
                                            {"TravelTimeout", "120"}, {"MountParkWait", "120"}};
constexpr double kDefaultPulseSeconds = 1.0;
constexpr double kDefaultTravelSeconds = 120.0;
// How long a close waits for the mount to park; 0 to the longest travel time-out.
constexpr double kDefaultMountParkWaitSeconds = 120.0;

// The guard's settings: how old a weather file's data may be (s), how long unsafe must last
// before the guard closes the roof (s), how long an open is held back once it is safe again
// (min), and the sources and limits it reads.
constexpr SettingDefault kGuardSettings[] = {{"WeatherFile", ""},
                                             {"WeatherUnsafe", "rain,wet"},
                                             {"WeatherMaxAge", "120"},
                                             {"WeatherSettle", "5"},
                                             {"SafetyMonitorUrl", ""},
                                             {"WeatherUrl", ""},
                                             {"ObservingConditionsUrl", ""},
                                             {"CloudCoverMax", "50"},
                                             {"WindMax", "12"},
                                             {"GustMax", "18"},
                                             {"HumidityMax", "95"},
                                             {"DewMargin", "1"},
                                             {"ClientSilence", "0"},
                                             {"UnsafeDelay", "60"},
                                             {"ReopenHold", "30"},
                                             {"MountUrl", ""}};

// talvora-alpaca's client of the site's MQTT broker: off while MqttBroker is empty.
constexpr SettingDefault kMqttSettings[] = {
    {"MqttBroker", ""},     {"MqttUser", ""},         {"MqttPasswordFile", ""},
    {"MqttCaFile", ""},     {"MqttTopic", "talvora"}, {"MqttDiscovery", "homeassistant"},
    {"MqttCommands", "off"}};

// The default text of `key` among the tables; empty for a key with none or not known.
constexpr const char* defaultOf(const char* key) {
    const auto same = [](const char* a, const char* b) {
        while (*a != '\0' && *a == *b) {
            ++a;
            ++b;
        }
        return *a == *b;
    };
    for (const SettingDefault& s : kRoofSettings) {
        if (same(s.key, key)) {
            return s.defaultText;
        }
    }
    for (const SettingDefault& s : kGuardSettings) {
        if (same(s.key, key)) {
            return s.defaultText;
        }
    }
    for (const SettingDefault& s : kMqttSettings) {
        if (same(s.key, key)) {
            return s.defaultText;
        }
    }
    return "";
}

}  // namespace talvora
