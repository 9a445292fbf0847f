// talvora-alpaca on the site's broker: Debian's mosquitto on the test's loopback block, the
// controller simulator behind the server, and a subscriber of the test's own that hears what
// the server publishes and publishes what a site's dashboard would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "alpacafixture.h"
#include "brokerfixture.h"
#include "httpclient.h"

using namespace std::chrono_literals;
using nlohmann::json;
using talvora::testing::eventually;
using talvora::testing::http;
using talvora::testing::HttpAnswer;
using talvora::testing::Subscriber;
using talvora::testing::TestBroker;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const std::string kDome = "/api/v1/dome/0/";
const std::string kState = "talvora/roof/0/state";
const std::string kSet = "talvora/roof/0/set";
const std::string kResult = "talvora/roof/0/result";

class AlpacaMqtt : public talvora::testing::AlpacaRoof {
protected:
    void startBroker(TestBroker::Options options = {}) {
        broker = std::make_unique<TestBroker>(folder.path(),
                                              talvora::testing::nextLoopbackAddress(), options);
        broker->start();
    }
    // The settings: the simulator, and the broker with `extra` lines of [talvora-alpaca].
    void writeMqttSettings(const std::string& extra = "") {
        writeSettings("[talvora-alpaca]\nMqttBroker=" + broker->url() + "\n" + extra);
    }
    json put(const std::string& member, const std::string& form = "") {
        const HttpAnswer a = http(listen, 11111, "PUT", kDome + member, form);
        EXPECT_EQ(a.status, 200) << member << ": " << a.body;
        return a.status == 200 ? json::parse(a.body) : json{};
    }
    void connect() { ASSERT_EQ(put("connected", "Connected=true")["ErrorNumber"], 0) << log(); }
    bool stateIs(Subscriber& s, const std::string& state, std::chrono::milliseconds bound = 10s) {
        return eventually([&] { return s.last(kState) == state; }, bound);
    }
    // The results heard on roof 0's result topic, as JSON.
    std::vector<json> results(const Subscriber& s) {
        std::vector<json> all;
        for (const std::string& r : s.on(kResult)) {
            all.push_back(json::parse(r, nullptr, false));
        }
        return all;
    }

    std::unique_ptr<TestBroker> broker;
};

TEST_F(AlpacaMqtt, AnOpenAndACloseAreEachStateOnceAndHomeAssistantFindsTheRoof) {
    startBroker();
    startSimulator(1500ms);
    writeMqttSettings();
    Subscriber site(*broker, "#");
    startServer();
    ASSERT_TRUE(stateIs(site, "closed")) << log();
    EXPECT_EQ(site.last("talvora/status"), "online");
    connect();
    ASSERT_EQ(put("openshutter")["ErrorNumber"], 0);
    ASSERT_TRUE(stateIs(site, "open")) << log();
    ASSERT_EQ(put("closeshutter")["ErrorNumber"], 0);
    ASSERT_TRUE(stateIs(site, "closed")) << log();
    EXPECT_THAT(site.on(kState), ElementsAre("closed", "opening", "open", "closing", "closed"));
    EXPECT_EQ(site.last("talvora/roof/0/safe"), "OFF");
    const json attributes = json::parse(site.last("talvora/roof/0/attributes"));
    EXPECT_EQ(attributes["address"], address);
    EXPECT_THAT(attributes["last_movement_cause"].get<std::string>(), HasSubstr("Alpaca client"));
    // Each journal line of the roof is an event.
    EXPECT_FALSE(site.on("talvora/roof/0/event").empty());
    for (const std::string& e : site.on("talvora/roof/0/event")) {
        EXPECT_TRUE(json::parse(e, nullptr, false).contains("text")) << e;
    }

    // The discovery configs: valid JSON, one device for all, read-only without commands.
    std::map<std::string, json> configs;
    for (const auto& h : site.heard()) {
        if (h.topic.rfind("homeassistant/", 0) == 0) {
            configs[h.topic] = json::parse(h.payload, nullptr, false);
        }
    }
    ASSERT_EQ(configs.size(), 4u) << log();
    json cover;
    for (const auto& [topic, config] : configs) {
        ASSERT_FALSE(config.is_discarded()) << topic;
        EXPECT_THAT(topic, ::testing::MatchesRegex("homeassistant/(cover|binary_sensor|sensor)/"
                                                   "talvora_[A-Za-z0-9_-]+/[a-z_]+/config"));
        EXPECT_EQ(config["availability_topic"], "talvora/status");
        EXPECT_EQ(config["payload_available"], "online");
        EXPECT_EQ(config["payload_not_available"], "offline");
        EXPECT_TRUE(config.contains("unique_id"));
        EXPECT_EQ(config["device"], configs.begin()->second["device"]);
        if (topic.find("/cover/") != std::string::npos) {
            cover = config;
        }
        if (topic.find("/binary_sensor/") != std::string::npos) {
            EXPECT_EQ(config["device_class"], "safety");
            EXPECT_EQ(config["payload_on"], "OFF");  // unsafe when the roof says not safe
        }
    }
    EXPECT_EQ(cover["state_topic"], kState);
    EXPECT_EQ(cover["state_opening"], "opening");
    EXPECT_EQ(cover["state_stopped"], "stopped");
    EXPECT_FALSE(cover.contains("command_topic"));
    for (const char* key : {"identifiers", "name", "model", "sw_version"}) {
        EXPECT_TRUE(cover["device"].contains(key)) << key;
    }

    // Home Assistant started again: it is told again.
    const std::size_t before = site.on(configs.begin()->first).size();
    site.publish("homeassistant/status", "online");
    EXPECT_TRUE(eventually([&] { return site.on(configs.begin()->first).size() > before; }, 5s));
}

TEST_F(AlpacaMqtt, CommandsOffMoveNothingAndAreJournaled) {
    startBroker();
    startSimulator(1500ms);
    writeMqttSettings();
    Subscriber site(*broker, "talvora/#");
    startServer();
    ASSERT_TRUE(stateIs(site, "closed")) << log();
    site.publish(kSet, "OPEN");
    ASSERT_TRUE(eventually([&] { return log().find("MqttCommands is off") != std::string::npos; }))
        << log();
    ASSERT_TRUE(heardMore(4));
    EXPECT_EQ(pulses(), 0u);
    EXPECT_TRUE(site.on(kResult).empty());
}

TEST_F(AlpacaMqtt, CommandsOnMoveTheRoofAsTheWorkerDecidesAndNeverFromARetainedOne) {
    startBroker();
    startSimulator(20s);
    writeMqttSettings("MqttCommands=on\n");
    Subscriber site(*broker, "talvora/#");
    // A command left on the broker from before: never acted on.
    site.publish(kSet, "OPEN", true);
    startServer();
    ASSERT_TRUE(stateIs(site, "closed")) << log();
    ASSERT_TRUE(eventually([&] {
        return log().find("retained MQTT command") != std::string::npos;
    })) << log();
    ASSERT_TRUE(heardMore(4));
    EXPECT_EQ(pulses(), 0u);
    site.publish(kSet, "", true);  // cleared, as the owner would

    // Not a command: refused, each with a result, and nothing moves.
    for (const std::string& bad : {std::string("{\"cmd\":\"OPEN\"}"), std::string("OPENX"),
                                   std::string(65, 'A'), std::string("OP\x01\xffN", 5)}) {
        site.publish(kSet, bad);
    }
    ASSERT_TRUE(eventually([&] { return results(site).size() >= 4; })) << log();
    for (const json& r : results(site)) {
        EXPECT_EQ(r["accepted"], false) << r;
    }
    EXPECT_EQ(pulses(), 0u);

    site.publish(kSet, "  open\n");
    ASSERT_TRUE(stateIs(site, "opening")) << log();
    ASSERT_TRUE(travelled(0.05));
    // The worker refuses the other way while it moves: the result says why.
    site.publish(kSet, "CLOSE");
    ASSERT_TRUE(eventually([&] { return results(site).size() >= 6; })) << log();
    EXPECT_EQ(results(site)[4]["accepted"], true);
    EXPECT_EQ(results(site)[5]["request"], "CLOSE");
    EXPECT_EQ(results(site)[5]["accepted"], false);
    EXPECT_THAT(results(site)[5]["message"].get<std::string>(), HasSubstr("open"));
    site.publish(kSet, "Stop");
    ASSERT_TRUE(stateIs(site, "stopped")) << log();
    EXPECT_EQ(pulses(), 2u);
    site.publish(kSet, "CLOSE");
    ASSERT_TRUE(stateIs(site, "closing")) << log();
    EXPECT_EQ(pulses(), 3u);
    EXPECT_THAT(log(), HasSubstr("MQTT"));
}

TEST_F(AlpacaMqtt, TheLastWillSaysOfflineAndABrokerBackWithoutMemoryHasEveryTopicAgain) {
    startBroker();
    startSimulator(1500ms);
    writeMqttSettings();
    startServer();
    {
        Subscriber site(*broker, "#");
        ASSERT_TRUE(stateIs(site, "closed")) << log();
    }
    // The broker keeps nothing across its restart: the server publishes it all again.
    broker->stop();
    broker->start();
    Subscriber again(*broker, "#");
    ASSERT_TRUE(stateIs(again, "closed", 15s)) << log();
    EXPECT_TRUE(eventually([&] { return again.last("talvora/status") == "online"; }));
    EXPECT_TRUE(eventually([&] {
        for (const auto& h : again.heard()) {
            if (h.topic.rfind("homeassistant/cover/", 0) == 0) {
                return true;
            }
        }
        return false;
    }));
    ::kill(server, SIGKILL);
    EXPECT_TRUE(eventually([&] { return again.last("talvora/status") == "offline"; }, 10s));
    talvora::testing::stopProgram(server);
}

TEST_F(AlpacaMqtt, AWrongPasswordAndAnUntrustedCertificateAreSaid) {
    startBroker({"roof", "right password", true});
    startSimulator(1500ms);
    std::ofstream(folder.path() + "/mqtt-password") << "wrong password\n";
    writeMqttSettings("MqttUser=roof\nMqttPasswordFile=" + folder.path() +
                      "/mqtt-password\nMqttCaFile=" + broker->caFile() + "\n");
    startServer();
    EXPECT_TRUE(eventually([&] { return log().find("refused the login") != std::string::npos; }))
        << log();
    // The page and talvora-host status say it too.
    const HttpAnswer page = http(listen, 11111, "GET", "/status.json");
    EXPECT_THAT(json::parse(page.body)["mqtt"].get<std::string>(), HasSubstr("refused the login"));
    std::vector<std::string> argv = talvora::testing::emulated(TALVORA_EMULATOR, TALVORA_HOST_PATH);
    argv.insert(argv.end(), {"--settings", settingsPath(), "status"});
    const talvora::testing::Outcome status =
        talvora::testing::runProgram(argv, folder.path() + "/host.log");
    EXPECT_THAT(status.output, HasSubstr("mqtt:      the broker at " + broker->address() +
                                         ":8883 refused the login (talvora-alpaca)"));
    stopServer();
    // A server that ended leaves no word of a link behind.
    EXPECT_THAT(talvora::testing::runProgram(argv, folder.path() + "/host.log").output,
                ::testing::Not(HasSubstr("mqtt:")));
    std::ofstream(folder.path() + "/mqtt-password") << "right password\n";
    writeMqttSettings("MqttUser=roof\nMqttPasswordFile=" + folder.path() +
                      "/mqtt-password\nMqttCaFile=" + broker->otherCa() + "\n");
    startServer();
    EXPECT_TRUE(eventually([&] { return log().find("over TLS") != std::string::npos; })) << log();
    stopServer();
    // With the right CA and password it connects.
    writeMqttSettings("MqttUser=roof\nMqttPasswordFile=" + folder.path() +
                      "/mqtt-password\nMqttCaFile=" + broker->caFile() + "\n");
    startServer();
    Subscriber site(*broker, "talvora/#", {"roof", "right password", true});
    EXPECT_TRUE(stateIs(site, "closed")) << log();
}

// A broker that takes the connection, says yes to it, and then reads nothing more: what the
// server publishes piles up in its queue and the kernel's buffers, and the roof does not care.
TEST_F(AlpacaMqtt, ABrokerThatReadsNothingHoldsUpNoStop) {
    const std::string at = talvora::testing::nextLoopbackAddress();
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(1883);
    ::inet_pton(AF_INET, at.c_str(), &where.sin_addr);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    std::atomic<bool> accepted{false};
    std::thread stuck([&] {
        const int c = ::accept(listening, nullptr, nullptr);
        char connect[512];
        if (c >= 0 && ::read(c, connect, sizeof connect) > 0) {
            const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
            (void)!::write(c, connack, sizeof connack);
            accepted = true;
        }
        // Held open and never read, until the test ends.
        while (accepted) {
            std::this_thread::sleep_for(100ms);
        }
        if (c >= 0) {
            ::close(c);
        }
    });
    startSimulator(30s);
    writeSettings("[talvora-alpaca]\nMqttBroker=mqtt://" + at + ":1883\n");
    startServer();
    ASSERT_TRUE(eventually([&] { return accepted.load(); })) << log();
    connect();
    ASSERT_EQ(put("openshutter")["ErrorNumber"], 0);
    ASSERT_TRUE(travelled(0.03));
    ASSERT_EQ(put("abortslew")["ErrorNumber"], 0) << log();
    EXPECT_EQ(pulsesOnceAt(2), 2u);
    EXPECT_EQ(simulator->status().travel, talvora::sim::Travel::Stopped);
    // The page answers all the same.
    EXPECT_EQ(http(listen, 11111, "GET", "/status.json").status, 200);
    stopServer();
    accepted = false;
    ::shutdown(listening, SHUT_RDWR);
    ::close(listening);
    stuck.join();
}

// The settings as talvora-host stores and shows them, in the server's section; a refused one
// is said by the server, which serves the roof all the same and publishes nothing.
TEST_F(AlpacaMqtt, TheSettingsAreCheckedAsEveryOtherAndARefusedOneLeavesMqttOff) {
    startBroker();
    startSimulator(1500ms);
    writeSettings();
    const auto host = [&](std::vector<std::string> words) {
        std::vector<std::string> argv =
            talvora::testing::emulated(TALVORA_EMULATOR, TALVORA_HOST_PATH);
        argv.insert(argv.end(), {"--settings", settingsPath()});
        argv.insert(argv.end(), words.begin(), words.end());
        return talvora::testing::runProgram(argv, folder.path() + "/host.log");
    };
    EXPECT_EQ(host({"set", "MqttBroker", broker->url()}).exitCode, 0);
    const talvora::testing::Outcome refused = host({"set", "MqttCommands", "yes"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_THAT(refused.output, HasSubstr("MqttCommands is on (the roof takes OPEN, CLOSE and "
                                          "STOP from the broker) or off (it only publishes)."));
    EXPECT_THAT(settingsText(), HasSubstr("[talvora-alpaca]\nMqttBroker=" + broker->url()));
    const std::string shown = host({"get"}).output;
    EXPECT_THAT(shown, HasSubstr("MqttTopic=talvora (default)"));
    EXPECT_THAT(shown, HasSubstr("MqttCommands=off (default)"));

    // Stored by hand, a topic with a wildcard: said, and nothing published.
    writeSettings("[talvora-alpaca]\nMqttBroker=" + broker->url() + "\nMqttTopic=site/#\n");
    Subscriber site(*broker, "#");
    startServer();
    EXPECT_TRUE(eventually([&] {
        return log().find("MqttTopic is a topic's base") != std::string::npos;
    })) << log();
    EXPECT_EQ(http(listen, 11111, "GET", "/api/v1/dome/0/name").status, 200);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(site.heard().empty());
}

// The setup page shows the link and stores the settings, checked; it names no file for the
// server to read, and without a login it does not send the broker's password elsewhere.
TEST_F(AlpacaMqtt, TheSetupPageStoresTheSettingsButNeverRedirectsThePassword) {
    startBroker();
    startSimulator(1500ms);
    writeSettings();
    startServer();
    const HttpAnswer page = http(listen, 11111, "GET", "/setup");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("MQTT is off."));
    EXPECT_THAT(page.body, ::testing::Not(HasSubstr("name=\"MqttPasswordFile\"")));
    const auto at = page.body.find("name=\"token\" value=\"");
    ASSERT_NE(at, std::string::npos);
    const std::string token = page.body.substr(at + 20, 32);
    const auto post = [&](const std::string& form) {
        return http(listen, 11111, "POST", "/setup", "token=" + token + "&" + form);
    };
    const std::string url = "mqtt%3A%2F%2F" + broker->address() + "%3A1883";
    const HttpAnswer bad = post("MqttBroker=" + url + "&MqttUser=&MqttTopic=a%2B&MqttDiscovery=");
    EXPECT_EQ(bad.status, 400);
    EXPECT_THAT(bad.body, HasSubstr("Nothing was stored: MqttTopic is a topic&#39;s base"));
    EXPECT_EQ(settingsText().find("Mqtt"), std::string::npos);
    EXPECT_EQ(http(listen, 11111, "POST", "/setup", "MqttBroker=" + url).status, 403);

    Subscriber site(*broker, "talvora/#");
    const HttpAnswer stored =
        post("MqttBroker=" + url + "&MqttUser=&MqttTopic=talvora&MqttDiscovery=&MqttCommands=on");
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_THAT(settingsText(), HasSubstr("MqttCommands=on"));
    EXPECT_TRUE(stateIs(site, "closed")) << log();

    // A password file set by hand: the form may not send its password to another broker.
    stopServer();
    std::ofstream(folder.path() + "/mqtt-password") << "secret\n";
    writeMqttSettings("MqttPasswordFile=" + folder.path() + "/mqtt-password\n");
    startServer();
    const HttpAnswer again = http(listen, 11111, "GET", "/setup");
    const std::string fresh =
        again.body.substr(again.body.find("name=\"token\" value=\"") + 20, 32);
    const HttpAnswer moved = http(listen, 11111, "POST", "/setup",
                                  "token=" + fresh +
                                      "&MqttBroker=mqtt%3A%2F%2Felsewhere.example%3A1883"
                                      "&MqttUser=&MqttTopic=talvora&MqttDiscovery=homeassistant");
    EXPECT_EQ(moved.status, 403);
    EXPECT_THAT(moved.body, HasSubstr("no form can send the broker"));
    EXPECT_EQ(settingsText().find("elsewhere"), std::string::npos);
}

}  // namespace
