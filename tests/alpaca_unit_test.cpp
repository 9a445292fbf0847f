// The service's unit as it runs: its command lines, under its own restrictions, still serve the
// roof, keep its status file and take its movement lock. systemd does not run where the tests
// run, so the restrictions are applied by hand: the unit's system-call filter (expanded by
// systemd-analyze, as systemd expands it) and address families by talvora_confined, its user
// (a dynamic one's stand-in), its supplementary group and its empty capability set by setpriv.
// The file-system protections (ProtectSystem=strict and the like) are not reproduced: what the
// server writes is its state folder and the lock folder, which the unit names.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakecontroller.h"
#include "httpclient.h"
#include "loopbackblock.h"
#include "movementlock.h"
#include "simulator.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using talvora::testing::fileText;
using talvora::testing::http;
using ::testing::HasSubstr;

// The service's stand-ins: a user no one else is, and the group talvora.
constexpr uid_t kServiceUser = 61999;
constexpr gid_t kRoofGroup = 64123;

// The unit's settings, each key's values in order.
std::map<std::string, std::vector<std::string>> unitSettings() {
    std::map<std::string, std::vector<std::string>> settings;
    std::ifstream unit(TALVORA_UNIT_PATH);
    std::string line;
    while (std::getline(unit, line)) {
        const auto equals = line.find('=');
        if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) {
            continue;
        }
        settings[line.substr(0, equals)].push_back(line.substr(equals + 1));
    }
    return settings;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

// Every system-call group systemd knows, as systemd-analyze lists them.
std::map<std::string, std::vector<std::string>> syscallGroups() {
    std::map<std::string, std::vector<std::string>> groups;
    FILE* listing = ::popen("systemd-analyze syscall-filter 2>/dev/null", "r");
    if (listing == nullptr) {
        return groups;
    }
    std::string group;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, listing) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
            line.pop_back();
        }
        if (!line.empty() && line[0] == '@') {
            group = line;
        } else if (const auto first = line.find_first_not_of(' ');
                   first != std::string::npos && first > 0 && line[first] != '#' &&
                   !group.empty()) {
            groups[group].push_back(line.substr(first));
        }
    }
    ::pclose(listing);
    return groups;
}

void expand(const std::map<std::string, std::vector<std::string>>& groups, const std::string& item,
            std::set<std::string>& into) {
    if (item.empty() || item[0] != '@') {
        into.insert(item);
        return;
    }
    const auto found = groups.find(item);
    if (found != groups.end()) {
        for (const std::string& member : found->second) {
            expand(groups, member, into);
        }
    }
}

// The calls the unit's SystemCallFilter= lines allow: an allow list (with @default, which
// systemd always allows), less what a "~" line denies.
std::set<std::string> allowedCalls(const std::vector<std::string>& filters) {
    const auto groups = syscallGroups();
    std::set<std::string> allowed;
    std::set<std::string> denied;
    expand(groups, "@default", allowed);
    for (const std::string& filter : filters) {
        const bool deny = !filter.empty() && filter[0] == '~';
        for (const std::string& item : words(deny ? filter.substr(1) : filter)) {
            expand(groups, item, deny ? denied : allowed);
        }
    }
    for (const std::string& call : denied) {
        allowed.erase(call);
    }
    return allowed;
}

class AlpacaUnit : public ::testing::Test {
protected:
    AlpacaUnit()
        : address(talvora::testing::nextLoopbackAddress()),
          listen(talvora::testing::nextLoopbackAddress()) {}
    ~AlpacaUnit() override { talvora::tools::stopProgram(server); }

    // The unit's command line `key` (ExecStart, ExecStopPost), confined as the unit says.
    std::vector<std::string> confined(const std::string& key) {
        const auto unit = unitSettings();
        std::string families;
        for (const std::string& family : words(unit.at("RestrictAddressFamilies").at(0))) {
            families += (families.empty() ? "" : ",") + family;
        }
        std::vector<std::string> argv = {"setpriv",
                                         "--reuid=" + std::to_string(kServiceUser),
                                         "--regid=" + std::to_string(kServiceUser),
                                         "--groups=" + std::to_string(kRoofGroup),
                                         "--inh-caps=-all",
                                         "--bounding-set=-all",
                                         "--no-new-privs",
                                         (bin / "talvora_confined").string(),
                                         (bin / "calls").string(),
                                         families};
        for (std::string word : words(unit.at(key).at(0))) {
            if (word == "/usr/bin/talvora-alpaca") {
                word = (bin / "talvora-alpaca").string();
            }
            const std::string placeholder = "${STATE_DIRECTORY}";
            if (const auto at = word.find(placeholder); at != std::string::npos) {
                word.replace(at, placeholder.size(), state.string());
            }
            argv.push_back(inLocks(word));
        }
        return argv;
    }

    // A path under the packages' lock folder, in the test's stand-in for it.
    std::string inLocks(std::string path) const {
        const std::string packaged = "/run/talvora";
        if (path.rfind(packaged, 0) == 0) {
            path.replace(0, packaged.size(), locks.string());
        }
        return path;
    }
    // The folders as the packages' tmpfiles rules make them ("d PATH MODE USER GROUP -"), the
    // group being the test's stand-in for talvora.
    void makeFoldersAsTheRulesSay() {
        std::ifstream rules(TALVORA_TMPFILES_PATH);
        std::string line;
        int made = 0;
        while (std::getline(rules, line)) {
            const std::vector<std::string> w = words(line);
            if (w.size() < 5 || w[0] != "d") {
                continue;
            }
            const std::string path = inLocks(w[1]);
            fs::create_directories(path);
            ASSERT_EQ(::chown(path.c_str(), 0, w[4] == "talvora" ? kRoofGroup : 0), 0);
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(std::stoul(w[2], nullptr, 8))), 0);
            ++made;
        }
        ASSERT_GE(made, 2) << "no folders in " << TALVORA_TMPFILES_PATH;
    }
    // Runs `argv` as another account, in the group talvora or not.
    talvora::testing::Outcome runAsOther(std::vector<std::string> argv, bool member) {
        std::vector<std::string> all = {
            "setpriv", "--reuid=61998", "--regid=61998",
            member ? "--groups=" + std::to_string(kRoofGroup) : "--clear-groups"};
        all.insert(all.end(), argv.begin(), argv.end());
        return talvora::testing::runProgram(all, folder.path() + "/other.log");
    }

    talvora::SteadyClock clock;
    talvora::testing::TempFolder folder;
    std::string address;
    std::string listen;
    fs::path bin;
    fs::path state;
    fs::path locks;
    pid_t server = 0;
};

TEST_F(AlpacaUnit, TheHardenedServiceServesTheRoofKeepsItsStatusFileAndTakesItsLock) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as the service's user: run it as root "
                        "(sudo build/tests/alpaca_unit_test), as a root login's ./run-tests does";
    }
    const auto unit = unitSettings();
    ASSERT_EQ(unit.at("SupplementaryGroups"), std::vector<std::string>{"talvora"});
    ASSERT_EQ(unit.at("CapabilityBoundingSet"), std::vector<std::string>{""});
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    // The programs where the service's user may run them; the calls it may make.
    bin = fs::path(folder.path()) / "bin";
    fs::create_directory(bin);
    fs::copy_file(TALVORA_ALPACA_PATH, bin / "talvora-alpaca");
    fs::copy_file(TALVORA_CONFINED_PATH, bin / "talvora_confined");
    fs::permissions(bin / "talvora-alpaca", fs::perms(0755));
    fs::permissions(bin / "talvora_confined", fs::perms(0755));
    const std::set<std::string> calls = allowedCalls(unit.at("SystemCallFilter"));
    ASSERT_GT(calls.size(), 100u) << "systemd-analyze listed no system-call groups";
    ASSERT_EQ(calls.count("mount") + calls.count("setrlimit") + calls.count("chroot"), 0u);
    {
        std::ofstream list(bin / "calls");
        for (const std::string& call : calls) {
            list << call << "\n";
        }
    }
    // The state folder, the service's own; the lock folder as the packages make it.
    state = fs::path(folder.path()) / "state";
    fs::create_directory(state);
    std::ofstream(state / "settings.ini")
        << "[Talvora]\nIpAddress=" << address << "\nStatusFile=roof.txt\n";
    ASSERT_EQ(::chown(state.c_str(), kServiceUser, kServiceUser), 0);
    ASSERT_EQ(::chown((state / "settings.ini").c_str(), kServiceUser, kServiceUser), 0);
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
    locks = fs::path(folder.path()) / "locks";
    makeFoldersAsTheRulesSay();
    const std::string before = std::getenv("TALVORA_LOCK_DIR");
    ::setenv("TALVORA_LOCK_DIR", locks.c_str(), 1);

    talvora::sim::SimulatorServer simulator(
        address, std::make_unique<talvora::sim::ControllerModel>(clock, 1500ms, 0.0),
        talvora::testing::nextLoopbackAddress());
    std::vector<std::string> start = confined("ExecStart");
    start.insert(start.end(), {"--listen", listen + ":11111", "--discovery-port", "0"});
    const std::string logPath = folder.path() + "/server.log";
    server = talvora::tools::startProgram(start, logPath);
    ASSERT_NE(server, 0);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        up = http(listen, 11111, "GET", "/management/apiversions", "", 1s).status == 200;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << fileText(logPath);
    const auto put = [&](const std::string& member, const std::string& body) {
        const auto a = http(listen, 11111, "PUT", "/api/v1/dome/0/" + member, body);
        return a.status == 200 ? json::parse(a.body) : json{{"ErrorNumber", -a.status}};
    };
    const auto shutter = [&] {
        const auto a = http(listen, 11111, "GET", "/api/v1/dome/0/shutterstatus");
        return a.status == 200 ? json::parse(a.body)["Value"] : json();
    };
    EXPECT_EQ(put("connected", "Connected=true")["ErrorNumber"], 0) << fileText(logPath);
    EXPECT_EQ(put("openshutter", "")["ErrorNumber"], 0) << fileText(logPath);
    const talvora::LockHolder holder = talvora::MovementLock::holderOf(address);
    EXPECT_TRUE(holder.held);
    EXPECT_EQ(holder.uid, kServiceUser);
    bool open = false;
    for (int i = 0; i < 200 && !open; ++i) {
        open = shutter() == 0;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(open) << fileText(logPath);
    const fs::path status = locks / "status" / "roof.txt";
    bool said = false;
    for (int i = 0; i < 200 && !said; ++i) {
        said = fileText(status.string()).rfind("Roof Status: OPEN", 0) == 0;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(said) << fileText(status.string()) << fileText(logPath);
    // The site's programs read it, and the roof's journal, as members of the group; others
    // cannot.
    fs::path journal;
    for (const auto& entry : fs::directory_iterator(locks / "roofs")) {
        if (entry.path().extension() == ".journal") {
            journal = entry.path();
        }
    }
    ASSERT_FALSE(journal.empty()) << "no roof journal in " << locks / "roofs";
    for (const fs::path& file : {status, journal}) {
        const auto member = runAsOther({"cat", file.string()}, true);
        EXPECT_EQ(member.exitCode, 0) << file << ": " << member.output;
        EXPECT_NE(member.output.find(file == status ? "Roof Status: OPEN" : "opening the roof"),
                  std::string::npos)
            << member.output;
        EXPECT_NE(runAsOther({"cat", file.string()}, false).exitCode, 0) << file;
    }
    EXPECT_EQ(talvora::tools::stopProgram(server), 0) << fileText(logPath);

    // However the server ended, the unit's stop command says CLOSED, under the same rules.
    const auto stopped =
        talvora::testing::runProgram(confined("ExecStopPost"), folder.path() + "/stop.log");
    EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
    EXPECT_EQ(fileText(status.string()).rfind("Roof Status: CLOSED", 0), 0u)
        << fileText(status.string());
    EXPECT_THAT(fileText(logPath), ::testing::Not(HasSubstr("Operation not permitted")));
    ::setenv("TALVORA_LOCK_DIR", before.c_str(), 1);
}

}  // namespace
