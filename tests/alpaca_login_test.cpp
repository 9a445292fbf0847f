// The server's optional login (Users= in [talvora-alpaca]) as Alpaca clients meet it: HTTP Basic
// credentials on every request, as ASCOM's client library, ConformU and the imaging programs
// send them, checked against a users file that talvora-host passwd made.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include "alpacafixture.h"
#include "descriptor.h"
#include "logins.h"
#include "passwordhash.h"
#include "tcpconnect.h"

using namespace std::chrono_literals;
using nlohmann::json;
using talvora::testing::http;
using talvora::testing::HttpAnswer;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// "Authorization: Basic ..." for `user` and `password`.
std::string basic(const std::string& user, const std::string& password) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string plain = user + ":" + password;
    std::string out;
    for (std::size_t i = 0; i < plain.size(); i += 3) {
        unsigned bits = static_cast<unsigned char>(plain[i]) << 16;
        const std::size_t left = plain.size() - i;
        if (left > 1) {
            bits |= static_cast<unsigned char>(plain[i + 1]) << 8;
        }
        if (left > 2) {
            bits |= static_cast<unsigned char>(plain[i + 2]);
        }
        out += kDigits[(bits >> 18) & 63];
        out += kDigits[(bits >> 12) & 63];
        out += left > 1 ? kDigits[(bits >> 6) & 63] : '=';
        out += left > 2 ? kDigits[bits & 63] : '=';
    }
    return "Authorization: Basic " + out + "\r\n";
}

class AlpacaLogin : public talvora::testing::AlpacaRoof {
protected:
    // The users file, its line made by talvora-host passwd from the password on its input.
    void makeUsers(const std::string& user, const std::string& password) {
        std::string command;
        for (const std::string& word :
             talvora::testing::emulated(TALVORA_EMULATOR, TALVORA_HOST_PATH)) {
            command += "'" + word + "' ";
        }
        const auto made = talvora::testing::runProgram(
            {"/bin/sh", "-c",
             "printf '%s\\n' '" + password + "' | " + command + "passwd " + user + " >" +
                 folder.path() + "/users 2>" + folder.path() + "/passwd.err"},
            folder.path() + "/passwd.log");
        ASSERT_EQ(made.exitCode, 0) << talvora::testing::fileText(folder.path() + "/passwd.err");
    }
    HttpAnswer ask(const std::string& method, const std::string& target,
                   const std::string& login = "", const std::string& body = "") {
        return http(listen, 11111, method, target, body, 10s, "application/x-www-form-urlencoded",
                    login);
    }
    const std::string ann = basic("ann", "s3cret pass");
};

}  // namespace

// With Users= set, every movement and the setup pages need the login, readings and the
// management API do not; a wrong password moves nothing and is said with the address, never
// with the password.
TEST_F(AlpacaLogin, MovementsNeedTheLoginAndAWrongOneIsSaid) {
    startSimulator(1500ms);
    makeUsers("ann", "s3cret pass");
    writeSettings("[talvora-alpaca]\nUsers=users\n");
    startServer();
    const std::string dome = "/api/v1/dome/0/";
    struct Case {
        const char* method;
        std::string target;
        std::string login;
        int status;
    };
    const Case cases[] = {
        {"PUT", dome + "connected", "", 401},
        {"PUT", dome + "connected", basic("ann", "s3cret"), 401},
        {"PUT", dome + "connected", basic("bob", "s3cret pass"), 401},
        {"GET", dome + "shutterstatus", "", 200},
        {"GET", "/management/apiversions", "", 200},
        {"GET", "/management/v1/configureddevices", "", 200},
        {"GET", "/setup/v1/dome/0/setup", "", 401},
        {"GET", "/setup/v1/dome/0/setup", ann, 200},
        {"POST", "/roof/0/open", "", 401},
        {"PUT", dome + "connected", ann, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.login.empty() ? "" : " login"));
        const HttpAnswer a = ask(c.method, c.target, c.login, "Connected=true");
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 401) {
            EXPECT_EQ(a.headers.count("www-authenticate") ? a.headers.at("www-authenticate") : "",
                      "Basic realm=\"talvora\", charset=\"UTF-8\"");
        }
    }
    EXPECT_EQ(pulses(), 0u);
    EXPECT_EQ(json::parse(ask("PUT", dome + "openshutter", ann).body)["ErrorNumber"], 0);
    EXPECT_EQ(pulsesOnceAt(1), 1u);
    const std::string said = log();
    EXPECT_THAT(said, HasSubstr("a login as 'ann' from " + listen.substr(0, 4)));
    EXPECT_THAT(said, HasSubstr("a login as 'bob'"));
    EXPECT_THAT(said, Not(HasSubstr("s3cret")));
}

// One kept connection, one request after another, as a client's library sends them: what one
// request brought (its login, its ClientTransactionID, its form) is never the next one's.
TEST_F(AlpacaLogin, AKeptConnectionsRequestsEachStandAlone) {
    startSimulator(1500ms);
    makeUsers("ann", "s3cret pass");
    writeSettings("[talvora-alpaca]\nUsers=users\n");
    startServer();
    const talvora::Descriptor kept(
        talvora::tools::connectFrom(talvora::testing::nextLoopbackAddress(), listen, 11111));
    ASSERT_GE(kept.get(), 0);
    std::string buffer;
    // Sends one request on the kept connection and reads its whole answer: status and body.
    const auto ask = [&](const std::string& method, const std::string& target,
                         const std::string& login, const std::string& body) {
        // The login last, where a request with fewer headers would leave it if it lingered.
        const std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + listen +
                                    ":11111\r\nContent-Type: application/x-www-form-urlencoded"
                                    "\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n" + login + "\r\n" + body;
        EXPECT_EQ(::send(kept.get(), request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        for (;;) {
            const auto head = buffer.find("\r\n\r\n");
            if (head != std::string::npos) {
                const auto at = buffer.find("Content-Length: ");
                const std::size_t length =
                    at == std::string::npos || at > head
                        ? 0
                        : std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
                if (buffer.size() >= head + 4 + length) {
                    const int status = std::atoi(buffer.c_str() + 9);
                    const std::string text = buffer.substr(head + 4, length);
                    buffer.erase(0, head + 4 + length);
                    return std::pair{status, text};
                }
            }
            char chunk[4096];
            const ssize_t got = ::recv(kept.get(), chunk, sizeof chunk, 0);
            if (got <= 0) {
                return std::pair{0, std::string("(the connection ended)")};
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
    };
    const std::string dome = "/api/v1/dome/0/";
    struct Step {
        const char* method;
        std::string target;
        std::string login;
        std::string body;
        int status;
        int transaction;  // the envelope's ClientTransactionID; -1: no envelope
    };
    const Step steps[] = {
        {"PUT", dome + "connected", ann, "Connected=true&ClientTransactionID=41", 200, 41},
        {"GET", dome + "shutterstatus?ClientTransactionID=42", "", "", 200, 42},
        {"PUT", dome + "openshutter", "", "", 401, -1},
        {"GET", dome + "connected", "", "", 200, 0},
        {"PUT", dome + "openshutter", "", "ClientTransactionID=43", 401, -1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.method) + " " + s.target + (s.login.empty() ? "" : " login"));
        const auto [status, body] = ask(s.method, s.target, s.login, s.body);
        EXPECT_EQ(status, s.status) << body;
        if (s.transaction >= 0 && status == 200) {
            const json j = json::parse(body, nullptr, false);
            EXPECT_EQ(j.value("ClientTransactionID", -1), s.transaction) << body;
            EXPECT_EQ(j.value("ErrorNumber", -1), 0) << body;
        }
    }
    EXPECT_EQ(pulses(), 0u) << "a request moved the roof on another's login";
    const auto [status, body] = ask("PUT", dome + "openshutter", ann, "");
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(pulsesOnceAt(1), 1u);
}

// LoginForReading=on: every request but the management API's needs the login, and with it each
// Dome member answers as a server without one does.
TEST_F(AlpacaLogin, LoginForReadingGuardsEveryMemberButManagement) {
    startSimulator(1500ms);
    makeUsers("ann", "s3cret pass");
    writeSettings("[talvora-alpaca]\nUsers=users\nLoginForReading=on\n");
    startServer();
    ASSERT_EQ(ask("PUT", "/api/v1/dome/0/connected", ann, "Connected=true").status, 200);
    // Every member a roll-off roof implements (no azimuth, no altitude: only its shutter moves).
    for (const char* member :
         {"connected", "description",      "driverinfo",    "driverversion", "interfaceversion",
          "name",      "supportedactions", "athome",        "atpark",        "canfindhome",
          "canpark",   "cansetaltitude",   "cansetazimuth", "cansetpark",    "cansetshutter",
          "canslave",  "cansyncazimuth",   "shutterstatus", "slaved",        "slewing"}) {
        SCOPED_TRACE(member);
        const std::string target = std::string("/api/v1/dome/0/") + member + "?ClientID=1";
        EXPECT_EQ(ask("GET", target).status, 401);
        const HttpAnswer a = ask("GET", target, ann);
        ASSERT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(json::parse(a.body)["ErrorNumber"], 0) << a.body;
    }
    EXPECT_EQ(ask("GET", "/").status, 401);
    EXPECT_EQ(ask("GET", "/", ann).status, 200);
    EXPECT_EQ(ask("GET", "/management/v1/description").status, 200);
}

// A users file that cannot be used stops the start with its reason: a server meant to ask for
// a login never serves without one.
TEST_F(AlpacaLogin, AUsersFileThatCannotBeUsedIsRefusedAtTheStart) {
    startSimulator(1500ms);
    const struct {
        const char* users;
        const char* settings;
        const char* said;
    } cases[] = {
        {"ann\n", "Users=users\n", "line 1 of the users file"},
        {"# nobody\n", "Users=users\n", "names no user"},
        {nullptr, "Users=missing\n", "cannot read the users file"},
        {nullptr, "LoginForReading=on\n", "Users= does not give"},
        {nullptr, "LoginForReading=yes\n", "on or off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        if (c.users != nullptr) {
            std::ofstream(folder.path() + "/users") << c.users;
        }
        writeSettings(std::string("[talvora-alpaca]\n") + c.settings);
        std::vector<std::string> argv =
            talvora::testing::emulated(TALVORA_EMULATOR, TALVORA_ALPACA_PATH);
        argv.insert(argv.end(), {"--listen", listen + ":11111", "--discovery-port", "0",
                                 "--settings", settingsPath()});
        const auto ran = talvora::testing::runProgram(argv, folder.path() + "/refused.log");
        EXPECT_EQ(ran.exitCode, 1) << ran.output;
        EXPECT_THAT(ran.output, HasSubstr(c.said));
    }
    // The unit's stop command still says CLOSED: no users file keeps a status file OPEN.
    writeSettings("StatusFile=roof.txt\n[talvora-alpaca]\nUsers=missing\n");
    std::filesystem::create_directory(folder.path() + "/status");
    std::vector<std::string> argv =
        talvora::testing::emulated(TALVORA_EMULATOR, TALVORA_ALPACA_PATH);
    argv.insert(argv.end(), {"--mark-closed", "--settings", settingsPath(), "--status-dir",
                             folder.path() + "/status"});
    const auto marked = talvora::testing::runProgram(argv, folder.path() + "/marked.log");
    EXPECT_EQ(marked.exitCode, 0) << marked.output;
    EXPECT_EQ(talvora::testing::fileText(folder.path() + "/status/roof.txt")
                  .rfind("Roof Status: CLOSED", 0),
              0u)
        << marked.output;
}

// The Authorization header as clients and strangers send it: only a well-formed Basic login
// gives a name and a password, and a hash holds for its own password alone.
TEST(BasicLogin, OnlyAWellFormedBasicLoginIsRead) {
    const struct {
        const char* header;
        bool read;
        const char* name;
        const char* password;
    } cases[] = {
        {"Basic YW5uOnB3", true, "ann", "pw"},      {"basic   YW5uOnB3", true, "ann", "pw"},
        {"Basic YW5uOmE6Yg==", true, "ann", "a:b"},  // a colon in the password
        {"Basic YW5uOg==", true, "ann", ""},        {"Basic YW5u", false, "", ""},  // no colon
        {"Basic YW5uOnB3===", false, "", ""},       {"Basic YW5u#nB3", false, "", ""},
        {"Bearer YW5uOnB3", false, "", ""},         {"Basic ", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        std::string name;
        std::string password;
        EXPECT_EQ(talvora::alpaca::basicLogin(c.header, name, password), c.read);
        if (c.read) {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(password, c.password);
        }
    }
    std::string problem;
    const std::string hash = talvora::hashPassword("s3cret pass", problem);
    ASSERT_EQ(hash.rfind("$y$", 0), 0u) << problem;
    EXPECT_TRUE(talvora::passwordMatches("s3cret pass", hash));
    EXPECT_FALSE(talvora::passwordMatches("s3cret pas", hash));
    EXPECT_FALSE(talvora::passwordMatches("s3cret pass", ""));
    EXPECT_NE(talvora::hashPassword("s3cret pass", problem), hash);  // salted
}
