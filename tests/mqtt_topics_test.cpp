// What a roof is on the site's broker, without a broker: the words a command may be, the
// topics a command arrives on, the settings' checks and Home Assistant's configs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "mqttsettings.h"
#include "mqtttopics.h"

using namespace talvora;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

TEST(MqttCommand, TheThreeWordsInAnyCaseAndNothingElse) {
    struct Case {
        std::string payload;
        std::optional<mqtt::Command> command;
        const char* problem;
    };
    const Case cases[] = {
        {"OPEN", mqtt::Command::Open, ""},
        {"close", mqtt::Command::Close, ""},
        {" Stop\r\n", mqtt::Command::Stop, ""},
        {"\topen ", mqtt::Command::Open, ""},
        {"OPENX", std::nullopt, "not 'OPENX'"},
        {"OPEN CLOSE", std::nullopt, "not 'OPEN CLOSE'"},
        {R"({"command":"OPEN"})", std::nullopt, "not '{"},
        {"   ", std::nullopt, "not '   '"},
        {std::string(65, ' ') + "OPEN", std::nullopt, "not 69 bytes"},
        {std::string("OP\0EN", 5), std::nullopt, "not binary"},
        {"OPEN\x7f", std::nullopt, "not binary"},
        {"\xc3\x96PEN", std::nullopt, "not binary"},
    };
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_EQ(mqtt::readCommand(c.payload, problem), c.command) << c.payload;
        EXPECT_THAT(problem, HasSubstr(c.problem)) << c.payload;
    }
}

TEST(MqttCommand, OnlyARoofsOwnSetTopicNamesARoof) {
    const std::pair<const char*, int> cases[] = {
        {"talvora/roof/0/set", 0},    {"talvora/roof/12/set", 12}, {"talvora/roof/01/set", -1},
        {"talvora/roof//set", -1},    {"talvora/roof/-1/set", -1}, {"talvora/roof/0/set/more", -1},
        {"talvora/roof/0/state", -1}, {"other/roof/0/set", -1},    {"talvora/roof/12345/set", -1},
        {"talvora/roofs/0/set", -1},
    };
    for (const auto& [topic, roof] : cases) {
        EXPECT_EQ(mqtt::commandRoof("talvora", topic), roof) << topic;
    }
    EXPECT_EQ(mqtt::commandRoof("site/east", "site/east/roof/3/set"), 3);
}

TEST(MqttSettings, EachIsCheckedWithItsSentence) {
    struct Case {
        const char* key;
        std::string value;
        const char* refusal;  // empty: taken
    };
    const Case cases[] = {
        {"MqttBroker", "", ""},
        {"MqttBroker", "mqtt://192.168.1.10:1883", ""},
        {"MqttBroker", "mqtts://broker.example", ""},
        {"MqttBroker", "mqtt://broker/", ""},
        {"MqttBroker", "http://broker:1883", "mqtt://HOST:PORT or mqtts://HOST:PORT"},
        {"MqttBroker", "mqtt://user:secret@broker:1883", "mqtt://HOST:PORT"},
        {"MqttBroker", "mqtt://broker:0", "mqtt://HOST:PORT"},
        {"MqttBroker", "mqtt://broker:65536", "mqtt://HOST:PORT"},
        {"MqttBroker", "mqtt://:1883", "mqtt://HOST:PORT"},
        {"MqttBroker", "mqtt://bro ker:1883", "mqtt://HOST:PORT"},
        {"MqttTopic", "talvora", ""},
        {"MqttTopic", "site/east-roof_2", ""},
        {"MqttTopic", "", "a topic's base"},
        {"MqttTopic", "site/#", "a topic's base"},
        {"MqttTopic", "site/+/roof", "a topic's base"},
        {"MqttTopic", "/site", "a topic's base"},
        {"MqttTopic", "site//roof", "a topic's base"},
        {"MqttTopic", std::string(65, 'a'), "a topic's base"},
        {"MqttDiscovery", "", ""},
        {"MqttDiscovery", "homeassistant", ""},
        {"MqttDiscovery", "home assistant", "homeassistant (empty: no discovery)"},
        {"MqttCommands", "on", ""},
        {"MqttCommands", "off", ""},
        {"MqttCommands", "yes", "on (the roof takes OPEN, CLOSE and STOP"},
        {"MqttPasswordFile", "/etc/talvora/mqtt-password", ""},
        {"MqttPasswordFile", "mqtt-password", "the whole path of a file that holds"},
        {"MqttCaFile", "/etc/ssl/ca/", "the whole path of the certificate"},
        {"MqttUser", "roof", ""},
        {"MqttUser", "ro\nof", "no control character"},
    };
    for (const Case& c : cases) {
        std::string problem;
        EXPECT_EQ(checkMqttSetting(c.key, c.value, problem), *c.refusal == '\0')
            << c.key << "=" << c.value;
        EXPECT_THAT(problem, HasSubstr(c.refusal)) << c.key << "=" << c.value;
    }
    BrokerUrl url;
    std::string problem;
    ASSERT_TRUE(readBrokerUrl("mqtts://broker.example", url, problem));
    EXPECT_TRUE(url.tls);
    EXPECT_EQ(url.port, 8883);
    ASSERT_TRUE(readBrokerUrl("mqtt://10.0.0.2", url, problem));
    EXPECT_EQ(url.port, 1883);
    EXPECT_EQ(url.text(), "10.0.0.2:1883");
}

TEST(MqttDiscovery, TheCoverTakesCommandsOnlyWhenTheyAreOn) {
    mqtt::DiscoveryFacts facts{"homeassistant", "site/roofs", 2,    "Roll-off roof 2",
                               "3f2a 9c/x",     "1.0.0",      false};
    const auto readOnly = mqtt::discoveryConfigs(facts);
    ASSERT_EQ(readOnly.size(), 4u);
    EXPECT_EQ(readOnly[0].first, "homeassistant/cover/talvora_3f2a_9c_x/roof/config");
    const json cover = json::parse(readOnly[0].second);
    EXPECT_EQ(cover["state_topic"], "site/roofs/roof/2/state");
    EXPECT_EQ(cover["availability_topic"], "site/roofs/status");
    EXPECT_EQ(cover["unique_id"], "talvora_3f2a_9c_x_roof");
    EXPECT_FALSE(cover.contains("command_topic"));
    facts.commands = true;
    const json commanded = json::parse(mqtt::discoveryConfigs(facts)[0].second);
    EXPECT_EQ(commanded["command_topic"], "site/roofs/roof/2/set");
    EXPECT_EQ(commanded["payload_open"], "OPEN");
    EXPECT_EQ(commanded["payload_close"], "CLOSE");
    EXPECT_EQ(commanded["payload_stop"], "STOP");
    // Every entity of the roof shares its device; each has its own unique id.
    std::set<std::string> ids;
    for (const auto& [topic, payload] : readOnly) {
        const json j = json::parse(payload);
        EXPECT_EQ(j["device"], cover["device"]) << topic;
        ids.insert(j["unique_id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 4u);
}

}  // namespace
