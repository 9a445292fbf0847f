// One talvora-alpaca for every roof of a site: three controller simulators on the test's
// loopback block as Dome 0, 1 and 2 of one server, each moved alone, each checked as an Alpaca
// client checks a device, and roofs added and removed on the setup pages while another moves.

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "alpacafixture.h"
#include "udpendpoint.h"

using namespace talvora::sim;
using namespace std::chrono_literals;
using nlohmann::json;
using talvora::testing::http;
using talvora::testing::HttpAnswer;
using talvora::testing::nextLoopbackAddress;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr int kRoofs = 3;

class AlpacaSite : public talvora::testing::AlpacaRoof {
protected:
    // Roof 0 is the fixture's simulator; roofs 1 and 2 have their own.
    void startSite(std::chrono::milliseconds travel = 1500ms) {
        startSimulator(travel);
        for (int n = 1; n < kRoofs; ++n) {
            others[n - 1] = std::make_unique<SimulatorServer>(
                addresses[n - 1], std::make_unique<ControllerModel>(clock, travel, 0.0),
                nextLoopbackAddress());
        }
        std::string sections;
        for (int n = 1; n < kRoofs; ++n) {
            sections += "[Talvora " + std::to_string(n) + "]\nIpAddress=" + addresses[n - 1] + "\n";
        }
        writeSettings(sections);
        startServer();
    }
    SimulatorServer& sim(int n) { return n == 0 ? *simulator : *others[n - 1]; }
    std::string dome(int n, const std::string& member) {
        return "/api/v1/dome/" + std::to_string(n) + "/" + member;
    }
    json get(int n, const std::string& member) {
        const HttpAnswer a = http(listen, 11111, "GET", dome(n, member) + "?ClientTransactionID=7");
        EXPECT_EQ(a.status, 200) << n << " " << member << ": " << a.body;
        return a.status == 200 ? json::parse(a.body) : json{};
    }
    json put(int n, const std::string& member, const std::string& form = "") {
        const HttpAnswer a = http(listen, 11111, "PUT", dome(n, member), form);
        EXPECT_EQ(a.status, 200) << n << " " << member << ": " << a.body;
        return a.status == 200 ? json::parse(a.body) : json{};
    }
    int shutter(int n) { return get(n, "shutterstatus").value("Value", -1); }
    bool waitForShutter(int n, int status, std::chrono::milliseconds bound = 10s) {
        for (auto waited = 0ms; waited < bound; waited += 20ms) {
            if (shutter(n) == status) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void connect(int n) {
        const json j = put(n, "connected", "Connected=true");
        ASSERT_EQ(j["ErrorNumber"], 0) << j.dump() << log();
        ASSERT_EQ(get(n, "connected")["Value"], true) << n;
    }
    // The Domes that configureddevices lists.
    json devices() {
        json domes = json::array();
        const json all = json::parse(
            http(listen, 11111, "GET", "/management/v1/configureddevices").body)["Value"];
        for (const json& d : all) {
            if (d["DeviceType"] == "Dome") {
                domes.push_back(d);
            }
        }
        return domes;
    }
    std::string token() {
        const std::string page = http(listen, 11111, "GET", "/setup/v1/dome/0/setup").body;
        const auto at = page.find("name=\"token\" value=\"");
        return at == std::string::npos ? "" : page.substr(at + 20, 32);
    }
    HttpAnswer setup(int n, const std::string& form) {
        return http(listen, 11111, "POST", "/setup/v1/dome/" + std::to_string(n) + "/setup",
                    "token=" + token() + "&" + form);
    }

    std::string addresses[kRoofs - 1] = {nextLoopbackAddress(), nextLoopbackAddress()};
    std::unique_ptr<SimulatorServer> others[kRoofs - 1];
};

TEST_F(AlpacaSite, EachRoofMovesAloneAndKeepsItsOwnUniqueId) {
    startSite();
    const json listed = devices();
    ASSERT_EQ(listed.size(), 3u) << listed.dump();
    for (int n = 0; n < kRoofs; ++n) {
        EXPECT_EQ(listed[n]["DeviceNumber"], n);
        EXPECT_EQ(listed[n]["DeviceType"], "Dome");
        EXPECT_EQ(listed[n]["UniqueID"].get<std::string>().size(), 36u);
        connect(n);
        EXPECT_EQ(shutter(n), 1);
    }
    EXPECT_NE(listed[0]["UniqueID"], listed[1]["UniqueID"]);
    EXPECT_NE(listed[1]["UniqueID"], listed[2]["UniqueID"]);
    EXPECT_NE(listed[0]["DeviceName"], listed[1]["DeviceName"]);

    EXPECT_EQ(put(1, "openshutter")["ErrorNumber"], 0);
    EXPECT_TRUE(waitForShutter(1, 0));
    EXPECT_EQ(shutter(0), 1);
    EXPECT_EQ(shutter(2), 1);
    EXPECT_EQ(sim(0).status().pulses, 0u);
    EXPECT_EQ(sim(1).status().pulses, 1u);
    EXPECT_EQ(sim(2).status().pulses, 0u);
    // Roof 0 and roof 2 at once, each on its own controller.
    EXPECT_EQ(put(0, "openshutter")["ErrorNumber"], 0);
    EXPECT_EQ(put(2, "openshutter")["ErrorNumber"], 0);
    EXPECT_TRUE(waitForShutter(0, 0));
    EXPECT_TRUE(waitForShutter(2, 0));
    EXPECT_EQ(sim(1).status().pulses, 1u);

    // Each whole travel is learned where the tools keep theirs: every front-end shows one
    // estimate.
    std::this_thread::sleep_for(300ms);
    const std::string text = settingsText();
    EXPECT_THAT(text, ::testing::ContainsRegex(
                          "\\[talvora-host\\]\nTravelSeconds=[1-9][0-9]*(\\.[0-9])?\n"));
    EXPECT_THAT(text.substr(text.find("[Talvora 1]")),
                ::testing::ContainsRegex("\nTravelSeconds=[1-9][0-9]*(\\.[0-9])?\n"));

    // The page's status lists every roof; its buttons move the roof they name.
    const json roofs = json::parse(http(listen, 11111, "GET", "/roofs.json").body)["roofs"];
    ASSERT_EQ(roofs.size(), 3u);
    EXPECT_EQ(roofs[2]["number"], 2);
    EXPECT_EQ(roofs[2]["address"], addresses[1]);
    EXPECT_TRUE(roofs[1]["expectedTravelSeconds"].is_number());
    EXPECT_EQ(json::parse(http(listen, 11111, "GET", "/status.json").body)["address"], address);

    EXPECT_EQ(stopServer(), 0);
    startServer();
    EXPECT_EQ(devices(), listed);  // the numbers and the ids stay
}

// A silent controller holds up its own roof's requests, never another's.
TEST_F(AlpacaSite, ASilentControllerDelaysNothingOnTheOthers) {
    startSite(30s);
    for (int n = 0; n < kRoofs; ++n) {
        connect(n);
    }
    Faults silent;
    silent.silent = true;
    sim(1).setFaults(silent);
    std::atomic<bool> answered{false};
    std::thread held([&] {
        // The worker of roof 1 waits for its controller: no decision within the bound.
        const json j = put(1, "openshutter");
        EXPECT_NE(j["ErrorNumber"], 0);
        answered = true;
    });
    std::this_thread::sleep_for(200ms);
    // Meanwhile roof 0 and roof 2 are read and moved as if roof 1 were not there.
    EXPECT_EQ(put(0, "openshutter")["ErrorNumber"], 0);
    EXPECT_EQ(shutter(0), 2);
    EXPECT_EQ(put(2, "openshutter")["ErrorNumber"], 0);
    EXPECT_EQ(shutter(2), 2);
    EXPECT_EQ(get(1, "connected")["Value"], true);
    EXPECT_FALSE(answered.load()) << "roof 1's request was not held up: the test shows nothing";
    EXPECT_EQ(sim(2).status().pulses, 1u);
    held.join();
    EXPECT_EQ(sim(1).status().pulses, 0u);
    EXPECT_EQ(put(0, "abortslew")["ErrorNumber"], 0);
}

// What an Alpaca client checks of each device, on every number; nothing on a number that
// names none.
TEST_F(AlpacaSite, EveryDeviceNumberAnswersAsADome) {
    startSite();
    for (int n = 0; n < kRoofs; ++n) {
        const json name = get(n, "name");
        EXPECT_EQ(name["ClientTransactionID"], 7);
        EXPECT_EQ(name["ErrorNumber"], 0);
        EXPECT_EQ(name["Value"], n == 0 ? "Talvora Roof" : "Talvora Roof " + std::to_string(n));
        EXPECT_EQ(get(n, "interfaceversion")["Value"], 3);
        EXPECT_EQ(get(n, "connected")["Value"], false);
        EXPECT_EQ(get(n, "shutterstatus")["ErrorNumber"], 0x407);
        EXPECT_EQ(put(n, "connect")["ErrorNumber"], 0);
        bool connecting = true;
        for (int i = 0; i < 200 && connecting; ++i) {
            connecting = get(n, "connecting")["Value"].get<bool>();
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(get(n, "connected")["Value"], true) << n;
        EXPECT_EQ(get(n, "devicestate")["Value"][0]["Value"], 1);
        EXPECT_EQ(put(n, "disconnect")["ErrorNumber"], 0);
        EXPECT_EQ(
            http(listen, 11111, "GET", "/setup/v1/dome/" + std::to_string(n) + "/setup").status,
            200);
    }
    for (const std::string number : {"3", "01", "+1", "-1", "99999"}) {
        const HttpAnswer a = http(listen, 11111, "GET", "/api/v1/dome/" + number + "/name");
        EXPECT_EQ(a.status, 400) << number << ": " << a.body;
        EXPECT_THAT(a.body, HasSubstr("the domes are numbers 0 to 2")) << number;
        EXPECT_THAT(http(listen, 11111, "GET", "/api/v1/safetymonitor/" + number + "/name").body,
                    HasSubstr("the safety monitors are numbers 0 to 2"))
            << number;
        const std::string pressed = "X-Talvora-Token: " + token() + "\r\n";
        EXPECT_EQ(http(listen, 11111, "POST", "/roof/" + number + "/open", "", 10s,
                       "application/x-www-form-urlencoded", pressed)
                      .status,
                  404)
            << number;
    }
}

// A roof that moves is neither removed nor set up, though no client has connected it (here it
// is linked for its status file, and the page's Open moved it): its worker would go with the
// movement under way, with no time-out and no stop. Measured before: 200 "is removed".
// ConformU's strict mode on every Dome and SafetyMonitor of the site: each GET answer has a
// Value, an error's too (not connected, not implemented), and echoes the client's number; a
// ClientID or ClientTransactionID that is no unsigned 32-bit number is a 400 that names it.
TEST_F(AlpacaSite, EveryDeviceAnswersAsConformUsStrictModeWants) {
    startSite();
    const std::vector<std::string> domeGets = {
        "connected",        "connecting",    "description",      "driverinfo",    "driverversion",
        "interfaceversion", "name",          "supportedactions", "devicestate",   "altitude",
        "athome",           "atpark",        "azimuth",          "canfindhome",   "canpark",
        "cansetaltitude",   "cansetazimuth", "cansetpark",       "cansetshutter", "canslave",
        "cansyncazimuth",   "shutterstatus", "slaved",           "slewing"};
    const std::vector<std::string> monitorGets = {
        "connected",        "connecting", "description",      "driverinfo",  "driverversion",
        "interfaceversion", "name",       "supportedactions", "devicestate", "issafe"};
    for (int n = 0; n < kRoofs; ++n) {
        for (const auto& [type, members] : {std::pair{std::string("dome"), domeGets},
                                            std::pair{std::string("safetymonitor"), monitorGets}}) {
            const std::string device = "/api/v1/" + type + "/" + std::to_string(n) + "/";
            for (const std::string& member : members) {
                const HttpAnswer a = http(listen, 11111, "GET",
                                          device + member + "?ClientID=3&ClientTransactionID=77");
                ASSERT_EQ(a.status, 200) << device << member << ": " << a.body;
                const json j = json::parse(a.body);
                EXPECT_TRUE(j.contains("Value")) << device << member << ": " << a.body;
                EXPECT_EQ(j["ClientTransactionID"], 77) << device << member;
            }
            for (const std::string bad : {"", "%20", "-1", "x", "4294967296"}) {
                for (const std::string name : {"ClientID", "ClientTransactionID"}) {
                    const HttpAnswer g =
                        http(listen, 11111, "GET", device + "name?" + name + "=" + bad);
                    EXPECT_EQ(g.status, 400) << device << " " << name << "=" << bad;
                    EXPECT_THAT(g.body, HasSubstr(name + " must be"));
                    const HttpAnswer p = http(listen, 11111, "PUT", device + "connected",
                                              "Connected=false&" + name + "=" + bad);
                    EXPECT_EQ(p.status, 400) << device << " PUT " << name << "=" << bad;
                }
            }
        }
    }
    EXPECT_EQ(http(listen, 11111, "GET", "/management/v1/description?ClientID=-1").status, 400);
    for (int n = 0; n < kRoofs; ++n) {
        EXPECT_EQ(sim(n).status().pulses, 0u);
    }
}

TEST_F(AlpacaSite, ARoofThatMovesIsNeitherRemovedNorSetUp) {
    startSite(30s);
    EXPECT_EQ(stopServer(), 0);
    std::string text = settingsText();
    text.insert(text.find("[Talvora 2]\n") + 12, "StatusFile=roof-2.txt\n");
    std::ofstream(settingsPath()) << text;
    startServer();
    const std::string pressed = "X-Talvora-Token: " + token() + "\r\n";
    const auto page = [&](const std::string& verb) {
        return http(listen, 11111, "POST", "/roof/2/" + verb, "", 10s,
                    "application/x-www-form-urlencoded", pressed);
    };
    // Linked for its file a moment after the start.
    for (int i = 0; i < 100 && sim(2).status().pulses == 0; ++i) {
        page("open");
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(sim(2).status().travel, Travel::Opening) << page("open").body << log();
    const std::string form = "RelayPulseTime=1&TravelTimeout=60&IpAddress=" + addresses[1];
    for (const std::string& asked : {std::string("remove=1"), form}) {
        const HttpAnswer refused = setup(2, asked);
        EXPECT_EQ(refused.status, 409) << refused.body;
        EXPECT_THAT(refused.body, HasSubstr("The roof is moving"));
    }
    EXPECT_EQ(devices().size(), 3u);
    EXPECT_EQ(sim(2).status().travel, Travel::Opening);
    EXPECT_EQ(page("stop").status, 200);
    for (int i = 0; i < 100 && sim(2).status().travel != Travel::Stopped; ++i) {
        std::this_thread::sleep_for(50ms);  // just off its limit, the stop waits a reading
    }
    EXPECT_EQ(sim(2).status().travel, Travel::Stopped);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(setup(2, "remove=1").status, 200);
    EXPECT_EQ(devices().size(), 2u);
    // Its file says CLOSED last, whatever the logger was writing as the roof went.
    std::this_thread::sleep_for(1s);
    EXPECT_THAT(talvora::testing::fileText(folder.path() + "/status/roof-2.txt"),
                ::testing::StartsWith("Roof Status: CLOSED\n"));
}

// Roofs added, changed and removed on the setup pages while another roof moves: it goes on,
// undisturbed; a connected roof's settings stay as they are.
TEST_F(AlpacaSite, SetupPagesAddChangeAndRemoveRoofsWithoutARestart) {
    startSite(30s);
    connect(0);
    EXPECT_EQ(put(0, "openshutter")["ErrorNumber"], 0);
    const std::string index = http(listen, 11111, "GET", "/setup").body;
    EXPECT_THAT(index, HasSubstr("/setup/v1/dome/2/setup"));
    EXPECT_THAT(index, HasSubstr("Add a roof (device 3)"));

    const std::string fourth = nextLoopbackAddress();
    SimulatorServer added(fourth, std::make_unique<ControllerModel>(clock, 1500ms, 0.0),
                          nextLoopbackAddress());
    const std::string form = "RelayPulseTime=1&TravelTimeout=60&IpAddress=";
    // One controller, one roof: roof 1's address is refused for the new roof.
    EXPECT_EQ(setup(3, form + addresses[0]).status, 400);
    EXPECT_EQ(devices().size(), 3u);
    const HttpAnswer stored = setup(3, form + fourth);
    EXPECT_EQ(stored.status, 200) << stored.body;
    EXPECT_THAT(settingsText(), HasSubstr("[Talvora 3]\n"));
    ASSERT_EQ(devices().size(), 4u);
    connect(3);
    EXPECT_EQ(put(3, "openshutter")["ErrorNumber"], 0);
    EXPECT_TRUE(waitForShutter(3, 0));
    // Only the last roof can go, and never while it is connected.
    EXPECT_EQ(setup(3, "remove=1").status, 409);
    EXPECT_EQ(setup(1, "remove=1").status, 400);
    EXPECT_EQ(setup(0, form + address).status, 409);
    EXPECT_EQ(put(3, "disconnect")["ErrorNumber"], 0);
    EXPECT_EQ(setup(3, "remove=1").status, 200);
    EXPECT_EQ(devices().size(), 3u);
    EXPECT_THAT(log(), HasSubstr("roof 3 (Talvora Roof 3) added on the setup pages."));
    EXPECT_THAT(log(), HasSubstr("roof 3 (Talvora Roof 3) removed on the setup pages."));
    EXPECT_THAT(settingsText(), Not(HasSubstr("[Talvora 3]")));
    EXPECT_EQ(http(listen, 11111, "GET", dome(3, "name")).status, 400);
    // A changed roof takes its new settings; roof 0 moved on all along, on its one pulse.
    EXPECT_EQ(setup(2, "RelayPulseTime=0.5&TravelTimeout=60&IpAddress=" + addresses[1]).status,
              200);
    const std::string text = settingsText();
    const std::string second = text.substr(text.find("[Talvora 2]"));
    EXPECT_THAT(second, HasSubstr("\nRelayPulseTime=0.5\n"));
    EXPECT_THAT(second, HasSubstr("\nTravelTimeout=60\n"));
    EXPECT_THAT(text.substr(0, text.find("[Talvora 1]")), Not(HasSubstr("RelayPulseTime")));
    EXPECT_EQ(shutter(0), 2);
    EXPECT_EQ(sim(0).status().pulses, 1u);
    EXPECT_EQ(put(0, "abortslew")["ErrorNumber"], 0);
}

// A file written for one roof is read as it is, and left as it is.
TEST_F(AlpacaSite, ASettingsFileOfOneRoofIsReadUnchanged) {
    startSimulator(1500ms);
    const std::string id = "0b5f3c9e-8a41-4d2e-9c7a-31d4e6f0a2b8";
    writeSettings(
        "RelayPulseTime=0.5\n[talvora-host]\nTravelTimeout=90\n[talvora-alpaca]\nUniqueID=" + id +
        "\n");
    const std::string before = settingsText();
    startServer();
    const json listed = devices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["UniqueID"], id);
    EXPECT_EQ(listed[0]["DeviceName"], "Talvora Roof");
    // Nothing changes but the safety monitor's own id, made once beside the Dome's.
    const std::string after = settingsText();
    const auto kept = after.find("SafetyMonitorUniqueID=");
    ASSERT_NE(kept, std::string::npos);
    EXPECT_EQ(after.substr(0, kept) + after.substr(after.find('\n', kept) + 1), before);
    // A gap in the roofs' numbers would give a client another roof under the number it knows.
    EXPECT_EQ(stopServer(), 0);
    writeSettings("[Talvora 2]\nIpAddress=" + address + "\n");
    std::vector<std::string> argv =
        talvora::testing::emulated(TALVORA_EMULATOR, TALVORA_ALPACA_PATH);
    argv.insert(argv.end(), {"--listen", listen + ":11111", "--discovery-port", "0", "--settings",
                             settingsPath()});
    const auto run = talvora::testing::runProgram(argv, folder.path() + "/gap.txt", nullptr,
                                                  {"HOME=" + folder.path()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.output, HasSubstr("[Talvora 1] is missing"));
    // Two roofs of one controller would be two movers of one roof: refused as the page does.
    writeSettings("[Talvora 1]\nIpAddress=" + address + "\n");
    const auto twice = talvora::testing::runProgram(argv, folder.path() + "/twice.txt", nullptr,
                                                    {"HOME=" + folder.path()});
    EXPECT_EQ(twice.exitCode, 1);
    EXPECT_THAT(twice.output, HasSubstr("roofs 0 and 1 in " + settingsPath() +
                                        " have the same controller (" + address + ")"));
}

// Two servers on one machine share the discovery port, and each answers a question to its
// own address.
TEST_F(AlpacaSite, TwoServersShareTheDiscoveryPort) {
    startSimulator(1500ms);
    writeSettings();
    startServer(true);
    const std::string second = nextLoopbackAddress();
    std::vector<std::string> argv =
        talvora::testing::emulated(TALVORA_EMULATOR, TALVORA_ALPACA_PATH);
    argv.insert(argv.end(),
                {"--listen", second + ":11112", "--discovery-port", std::to_string(discoveryPort),
                 "--settings", folder.path() + "/second.ini"});
    pid_t other = talvora::testing::startProgram(argv, folder.path() + "/second.log",
                                                 {"HOME=" + folder.path()});
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = http(second, 11112, "GET", "/management/apiversions", "", 1s).status == 200;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << talvora::testing::fileText(folder.path() + "/second.log");
    talvora::tools::UdpEndpoint asker(nextLoopbackAddress(), 0);
    for (const auto& [where, port] : {std::pair{listen, 11111}, std::pair{second, 11112}}) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(discoveryPort));
        ::inet_pton(AF_INET, where.c_str(), &to.sin_addr);
        asker.sendTo("alpacadiscovery1", to);
        const auto reply = asker.receive(2s);
        ASSERT_TRUE(reply.has_value()) << where;
        EXPECT_EQ(reply->bytes, "{\"AlpacaPort\":" + std::to_string(port) + "}");
    }
    EXPECT_EQ(talvora::testing::stopProgram(other), 0);
}

}  // namespace
