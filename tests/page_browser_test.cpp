// The observatory page in a real browser: headless Chromium from Debian, driven over WebDriver
// by chromedriver, against talvora-alpaca and the simulator on the test's loopback block. It
// clicks as a person would and waits for what the page says. With TALVORA_PAGE_PNG_DIR set it
// also saves the page at 360 and 1280 pixels wide, as the README shows it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "alpacafixture.h"
#include "fakecontroller.h"
#include "httpclient.h"
#include "loopbackblock.h"
#include "reopenhold.h"
#include "simulator.h"
#include "testutil.h"
#include "timetext.h"

using namespace talvora::sim;
using namespace std::chrono_literals;
using nlohmann::json;
using talvora::testing::http;
using talvora::testing::HttpAnswer;
using ::testing::HasSubstr;

namespace {

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
constexpr const char* kLinked = "linked to the controller";

std::string decodeBase64(const std::string& text) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = -8;
    for (const char c : text) {
        const auto at = kAlphabet.find(c);
        if (at == std::string::npos) {
            continue;
        }
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((value >> bits) & 0xff);
            bits -= 8;
        }
    }
    return out;
}

// A WebDriver session with one headless Chromium.
class Browser {
public:
    // `extra` are further command-line switches for Chromium.
    Browser(int port, const std::string& home, const std::vector<std::string>& extra = {})
        : port_(port), log_(home + "/chromedriver.log") {
        driver_ = talvora::testing::startProgram(
            {"chromedriver", "--port=" + std::to_string(port), "--allowed-ips=127.0.0.1"}, log_,
            {"HOME=" + home});
        for (int i = 0; i < 200 && !ready(); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        // Nothing of its own leaves the machine: no updates, sync or background fetches.
        json args = {"--headless=new",
                     "--disable-background-networking",
                     "--disable-component-update",
                     "--disable-sync",
                     "--disable-quic",
                     "--no-first-run",
                     "--disable-gpu",
                     "--disable-dev-shm-usage",
                     "--hide-scrollbars",
                     "--window-size=1280,900",
                     "--user-data-dir=" + home + "/chromium"};
        // Chromium's sandbox will not start as root; for anyone else it stays on.
        if (::geteuid() == 0) {
            args.push_back("--no-sandbox");
        }
        for (const std::string& a : extra) {
            args.push_back(a);
        }
        const json capabilities = {
            {"capabilities",
             {{"alwaysMatch",
               {{"browserName", "chrome"},
                {"goog:chromeOptions", {{"binary", "/usr/bin/chromium"}, {"args", args}}}}}}}};
        const json created = call("POST", "/session", capabilities);
        if (created["value"].is_object()) {
            session_ = created["value"].value("sessionId", "");
        }
    }
    ~Browser() {
        if (!session_.empty()) {
            call("DELETE", "/session/" + session_, nullptr);
        }
        talvora::testing::stopProgram(driver_);
    }
    bool ok() const { return !session_.empty(); }
    // What chromedriver said, for a session it did not make.
    std::string driverLog() const { return talvora::testing::fileText(log_); }
    void open(const std::string& url) { command("POST", "/url", {{"url", url}}); }
    void resize(int width, int height) {
        command("POST", "/window/rect", {{"width", width}, {"height", height}});
    }
    // Empty when there is no such element.
    std::string text(const std::string& css) {
        const json v = elementCall("GET", css, "/text");
        return v.is_string() ? v.get<std::string>() : "";
    }
    bool enabled(const std::string& css) { return elementCall("GET", css, "/enabled").get<bool>(); }
    bool displayed(const std::string& css) {
        return elementCall("GET", css, "/displayed").get<bool>();
    }
    // A click the browser could not make (another element in the way, none found) fails the
    // test here, where it happened, rather than as a wait for its effect.
    void click(const std::string& css) { expectDone(css, elementCall("POST", css, "/click")); }
    // Presses Enter on the element: the keyboard's way to a button.
    void press(const std::string& css) {
        const std::string id = element(css);
        expectDone(css, command("POST", "/element/" + id + "/value", {{"text", "\ue007"}}));
    }
    // The body's text of the whole page.
    std::string pageText() { return text("body"); }
    // How long a navigation may take before the command gives up.
    void pageLoadBound(std::chrono::milliseconds bound) {
        command("POST", "/timeouts", {{"pageLoad", bound.count()}});
    }
    // Into the first frame of the page, and back out.
    void intoFrame() { command("POST", "/frame", {{"id", 0}}); }
    void outOfFrame() { command("POST", "/frame", {{"id", nullptr}}); }
    void scrollToTop() { run("window.scrollTo(0, 0)"); }
    // Runs `script` (a function body) in the page, and gives what it returns.
    json run(const std::string& script) {
        return command("POST", "/execute/sync", {{"script", script}, {"args", json::array()}});
    }
    std::string screenshot() {
        return decodeBase64(command("GET", "/screenshot", nullptr).get<std::string>());
    }
    // Waits, at most `bound`, until `condition` holds.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
        for (auto waited = 0ms; waited < bound; waited += 100ms) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return condition();
    }
    bool waitForText(const std::string& css, const std::string& part,
                     std::chrono::milliseconds bound = 10s) {
        return waitFor([&] { return text(css).find(part) != std::string::npos; }, bound);
    }

private:
    bool ready() { return http("127.0.0.1", port_, "GET", "/status", "", 1s).status == 200; }
    json call(const std::string& method, const std::string& path, const json& body) {
        const HttpAnswer a =
            http("127.0.0.1", port_, method, path, body.is_null() ? "" : body.dump(), 60s,
                 "application/json; charset=utf-8");
        const json j = json::parse(a.body, nullptr, false);
        return j.is_discarded() ? json{{"value", nullptr}} : j;
    }
    json command(const std::string& method, const std::string& path, const json& body) {
        return call(method, "/session/" + session_ + path, body)["value"];
    }
    std::string element(const std::string& css) {
        const json found = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
        return found.is_object() ? found.value(kElementKey, "") : "";
    }
    static void expectDone(const std::string& css, const json& answer) {
        if (answer.is_object() && answer.contains("error")) {
            ADD_FAILURE() << css << ": " << answer.value("error", "") << ": "
                          << answer.value("message", "").substr(0, 400);
        }
    }
    json elementCall(const std::string& method, const std::string& css, const std::string& what) {
        const json v = command(method, "/element/" + element(css) + what,
                               method == "POST" ? json::object() : json(nullptr));
        return v.is_null() ? json("") : v;
    }

    int port_;
    std::string log_;
    pid_t driver_ = 0;
    std::string session_;
};

// Another site: one page, answered to every request on `address`:`port` until destroyed.
class OtherSite {
public:
    OtherSite(const std::string& address, int port, std::string html) : html_(std::move(html)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<unsigned short>(port));
        ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            ::listen(fd_, 8) == 0) {
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~OtherSite() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            // A browser opens connections it may never use: none of them holds this thread.
            const timeval wait{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char request[4096];
            if (::read(client, request, sizeof request) <= 0) {
                ::close(client);
                continue;
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(html_.size()) + "\r\n\r\n" + html_;
            (void)!::write(client, answer.data(), answer.size());
            ::close(client);
        }
    }

    std::string html_;
    int fd_ = -1;
    std::thread thread_;
};

class Page : public talvora::testing::AlpacaRoof {
protected:
    void startServer(const std::string& extra = "") {
        writeSettings(extra);
        AlpacaRoof::startServer();
    }
    // A browser on the page, connected to the roof through its own Connect button; with
    // `linked`, on a roof that its guard keeps linked already.
    std::unique_ptr<Browser> browse(bool linked = false) {
        auto b = std::make_unique<Browser>(driverPort(), folder.path());
        EXPECT_TRUE(b->ok()) << "no WebDriver session: " << b->driverLog();
        b->open("http://" + listen + ":11111/");
        if (linked) {
            EXPECT_TRUE(b->waitFor([&] { return b->text("#link") == kLinked; }));
            return b;
        }
        EXPECT_TRUE(b->waitFor([&] { return b->enabled("#connect"); }));
        b->click("#connect");
        EXPECT_TRUE(b->waitFor([&] { return b->text("#link") == kLinked; })) << said(*b, "");
        return b;
    }
    // What the page says of roof `n` ("", "-1", …) and of its link to the server, for a
    // failure's message.
    static std::string said(Browser& b, const std::string& n) {
        return "link: " + b.text("#link" + n) + "; message: " + b.text("#message" + n) +
               "; error: " + b.text("#error" + n) +
               (b.displayed("#lost") ? "; the page lost the server" : "");
    }

    // With TALVORA_PAGE_PNG_DIR set, the page as it is now at each width and height, as
    // NAME-WIDTH.png.
    static void savePictures(Browser& browser, const std::string& name,
                             const std::vector<std::pair<int, int>>& sizes) {
        const char* dir = std::getenv("TALVORA_PAGE_PNG_DIR");
        if (dir == nullptr || *dir == '\0') {
            return;
        }
        for (const auto& [width, height] : sizes) {
            browser.resize(width, height);
            browser.scrollToTop();
            std::this_thread::sleep_for(700ms);
            std::ofstream(std::string(dir) + "/" + name + "-" + std::to_string(width) + ".png",
                          std::ios::binary)
                << browser.screenshot();
        }
    }

    // Roof 0 on the fixture's simulator, roofs 1 and 2 on `others`, each a 3 s travel.
    void startThreeRoofs(const std::string& extra = "") {
        startSimulator(3s);
        std::string sections;
        for (int n = 1; n <= 2; ++n) {
            const std::string at = talvora::testing::nextLoopbackAddress();
            others.push_back(std::make_unique<SimulatorServer>(
                at, std::make_unique<ControllerModel>(clock, 3s, 0.0),
                talvora::testing::nextLoopbackAddress()));
            sections += "[Talvora " + std::to_string(n) + "]\nIpAddress=" + at + "\n";
        }
        startServer(sections + extra);
    }

    // chromedriver's port, ten of the test's own a run. Below the system's ephemeral ports
    // (from 32768): there a client's connection that has closed (INDI's tools to indiserver,
    // in a test beside this one) holds its port a minute, and chromedriver cannot bind it.
    int driverPort() { return 24000 + talvora::tools::loopbackNet() * 10 + runs++ % 10; }

    int runs = 0;
    std::vector<std::unique_ptr<SimulatorServer>> others;
};

}  // namespace

// A page of another site whose name a hostile name server points at this machine (here, the
// browser's own resolver rule) is the server's origin to the browser: it gets only the
// sentence, never the page or its token. A page that frames the observatory page shows nothing
// of it, so no click in a frame can press its buttons.
TEST_F(Page, ARebindingSiteAndAFrameGetNothing) {
    startSimulator(30s);
    startServer();
    auto browser = std::make_unique<Browser>(
        driverPort(), folder.path(),
        std::vector<std::string>{"--host-resolver-rules=MAP evil.example " + listen});
    ASSERT_TRUE(browser->ok()) << browser->driverLog();
    browser->pageLoadBound(5s);  // a frame refused its page never counts as loaded
    browser->open("http://evil.example:11111/");
    EXPECT_TRUE(browser->waitFor(
        [&] { return browser->pageText().find("--allow-host") != std::string::npos; }));
    EXPECT_EQ(browser->text("#stop"), "");

    const std::string other = talvora::testing::nextLoopbackAddress();
    OtherSite site(other, 8080,
                   "<!DOCTYPE html><iframe src=\"http://" + listen +
                       ":11111/\" width=800 height=600></iframe>");
    browser->open("http://" + other + ":8080/");
    std::this_thread::sleep_for(2s);
    browser->intoFrame();
    EXPECT_EQ(browser->text("#stop"), "") << "the observatory page showed in a frame";
    browser->outOfFrame();
    EXPECT_EQ(simulator->status().pulses, 0u);
}

TEST_F(Page, OpenShowsOpeningThenOpen) {
    startSimulator(3s);
    startServer();
    auto browser = browse();
    ASSERT_TRUE(browser->waitForText("#state", "Closed"));
    // One roof: no roof's name above it, no list of roofs.
    EXPECT_FALSE(browser->displayed("#name"));
    EXPECT_FALSE(browser->displayed("#site"));
    // Linked, STOP stands alone: no other button in its place, where a thumb that misses it
    // lands.
    EXPECT_EQ(browser->text("#controls button:not(#open):not(#close):not(#stop)"), "");
    EXPECT_EQ(browser->text("#clients"), "Dome connected; SafetyMonitor not connected");
    EXPECT_EQ(browser->text("#inputs #disconnect"), "Disconnect");
    // An interlock that is off is not checked, which is not a switch that reads off.
    EXPECT_EQ(browser->text("#interlock-safe"), "not checked");
    EXPECT_EQ(browser->text("#limit-open"), "off");
    EXPECT_EQ(browser->text("#address"), address + ":10000");
    EXPECT_EQ(browser->text("#firmware"), "sim-1.0");
    EXPECT_FALSE(browser->enabled("#close"));
    EXPECT_THAT(browser->text("#why"), HasSubstr("already closed"));
    browser->click("#open");
    EXPECT_TRUE(browser->waitForText("#state", "Opening", 3s));
    EXPECT_TRUE(browser->waitForText("#progress", "opening"));
    EXPECT_TRUE(browser->waitForText("#state", "Open", 10s));
    EXPECT_TRUE(browser->waitFor([&] { return browser->text("#state") == "Open"; }));
    EXPECT_EQ(browser->text("#limit-open"), "on");
    EXPECT_EQ(simulator->status().pulses, 1u);

    // The keyboard reaches every button: Close, by Enter.
    browser->press("#close");
    EXPECT_TRUE(browser->waitFor([&] { return browser->text("#state") == "Closed"; }, 10s));
    EXPECT_EQ(simulator->status().pulses, 2u);
}

TEST_F(Page, StopPartWayStopsTheRoof) {
    startSimulator(30s);
    startServer("[talvora-host]\nTravelSeconds=30\n");
    auto browser = browse();
    browser->click("#open");
    ASSERT_TRUE(browser->waitForText("#state", "Opening"));
    std::this_thread::sleep_for(1500ms);
    savePictures(*browser, "observatory", {{1280, 820}, {360, 1150}});
    EXPECT_TRUE(browser->enabled("#stop"));
    browser->click("#stop");
    EXPECT_TRUE(browser->waitForText("#state", "Part-way"));
    EXPECT_EQ(simulator->status().travel, Travel::Stopped);
    EXPECT_EQ(simulator->status().pulses, 2u);
    // The same sentence as every front-end says, once the page's own word has gone.
    EXPECT_TRUE(browser->waitForText("#message", "roof stopped part-way", 8s));
}

TEST_F(Page, AnInterlockThatRefusesIsShownWithItsReason) {
    startSimulator(3s);
    simulator->setInput(2, 1);
    startServer("checkSafeInput3=1\n");
    auto browser = browse();
    ASSERT_TRUE(browser->waitForText("#interlock-safe", "refuses"));
    EXPECT_FALSE(browser->enabled("#open"));
    EXPECT_THAT(browser->text("#why"), HasSubstr("the safe-to-move interlock (input 2) refuses"));
    EXPECT_EQ(simulator->status().pulses, 0u);
    simulator->setInput(2, 0);
    EXPECT_TRUE(browser->waitFor([&] { return browser->enabled("#open"); }));
}

TEST_F(Page, ThePageSaysWhenItLostTheServer) {
    startSimulator(3s);
    startServer();
    auto browser = browse();
    EXPECT_FALSE(browser->displayed("#lost"));
    stopServer();
    EXPECT_TRUE(browser->waitFor([&] { return browser->displayed("#lost"); }, 5s));
    EXPECT_THAT(browser->text("#lost"), HasSubstr("Lost the server"));
}

TEST_F(Page, AMovementOfTalvoraHostShowsAndRefusesTheButtons) {
    startSimulator(30s);
    startServer();
    auto browser = browse();
    ASSERT_TRUE(browser->waitForText("#state", "Closed"));
    const pid_t host = talvora::testing::startProgram(
        {TALVORA_HOST_PATH, "--address", address, "--timeout", "30", "open"},
        folder.path() + "/host.txt", {"HOME=" + folder.path()});
    ASSERT_NE(host, 0);
    EXPECT_TRUE(browser->waitForText("#state", "Moving"));
    EXPECT_THAT(browser->text("#statetext"), HasSubstr("talvora-host (process "));
    EXPECT_FALSE(browser->enabled("#open"));
    EXPECT_FALSE(browser->enabled("#close"));
    EXPECT_THAT(browser->text("#why"), HasSubstr("talvora-host (process "));
    // Stop reaches the other program's movement too.
    std::this_thread::sleep_for(1000ms);
    browser->click("#stop");
    int status = 0;
    ::waitpid(host, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(simulator->status().travel, Travel::Stopped);
    EXPECT_TRUE(browser->waitForText("#state", "Part-way"));
}

// Every roof of the server on one page, each with its own buttons.
TEST_F(Page, ThreeRoofsEachMovedByItsOwnButtons) {
    startThreeRoofs();
    auto browser = browse();
    for (const std::string n : {"1", "2"}) {
        ASSERT_TRUE(browser->waitFor([&] { return browser->enabled("#connect-" + n); })) << n;
        browser->click("#connect-" + n);
        EXPECT_TRUE(browser->waitFor([&] { return browser->text("#link-" + n) == kLinked; }))
            << said(*browser, "-" + n);
        EXPECT_EQ(browser->text("#name-" + n), "Talvora Roof " + n + " (Dome " + n + ")");
    }
    EXPECT_EQ(browser->text("#name"), "Talvora Roof (Dome 0)");
    // At a glance: a line for each roof.
    EXPECT_TRUE(browser->displayed("#site"));
    EXPECT_THAT(browser->text("#siterows"), HasSubstr("Talvora Roof 2 Closed open off, closed on"));
    ASSERT_TRUE(browser->waitForText("#state-1", "Closed"));
    browser->click("#open-1");
    EXPECT_TRUE(browser->waitForText("#state-1", "Opening", 3s));
    savePictures(*browser, "observatory-roofs", {{1280, 2000}});
    EXPECT_EQ(browser->text("#state"), "Closed");
    EXPECT_EQ(browser->text("#state-2"), "Closed");
    EXPECT_TRUE(browser->waitFor([&] { return browser->text("#state-1") == "Open"; }, 10s));
    EXPECT_EQ(others[0]->status().pulses, 1u);
    EXPECT_EQ(others[1]->status().pulses, 0u);
    EXPECT_EQ(simulator->status().pulses, 0u);
    browser->click("#stop-2");
    EXPECT_TRUE(browser->waitForText("#message-2", "nothing was sent"));
    EXPECT_EQ(others[1]->status().pulses, 0u);
}

// What stands past a phone's width: the page's own scroll width, and every button, line of
// the overview and sentence that is cut or runs off the screen, by its id or its text.
constexpr const char* kOverflowing = R"JS(
const width = document.documentElement.clientWidth;
const out = [];
if (document.documentElement.scrollWidth > width) out.push("page " + document.documentElement.scrollWidth);
for (const el of document.querySelectorAll("button, #siterows td, .safety, .statetext, .why, dd")) {
  const r = el.getBoundingClientRect();
  if (r.width === 0) continue;  // hidden
  if (r.left < 0 || r.right > width + 0.5 || el.scrollWidth > el.clientWidth + 1)
    out.push((el.id || el.textContent.trim().slice(0, 30)) + " " + Math.round(r.left) + ".." + Math.round(r.right));
}
return out;)JS";

// On a phone, 360 px wide: three roofs fit, the overview a block of lines for each, every
// button whole; and a roof not linked has its Connect where the page says so, in the first
// screen.
TEST_F(Page, OnAPhoneThreeRoofsFitAndConnectIsWhereTheHintIs) {
    startThreeRoofs("[talvora-host]\nTravelSeconds=3\n");
    Browser browser(driverPort(), folder.path());
    ASSERT_TRUE(browser.ok()) << browser.driverLog();
    browser.resize(360, 800);
    browser.open("http://" + listen + ":11111/");
    ASSERT_TRUE(browser.waitFor([&] { return browser.displayed("#linkhint-2"); }));
    // Not linked: the hint and its button, within a screen of the top of the roof's panel
    // (where the overview's link to it lands).
    EXPECT_THAT(browser.text("#why"), HasSubstr("not linked to the controller"));
    EXPECT_EQ(browser.text("#linkhint"), "Connect to the controller");
    EXPECT_LE(browser
                  .run("const top = (id) => document.getElementById(id)"
                       ".getBoundingClientRect().top;"
                       "return top('linkhint') + 50 - top('name')")
                  .get<double>(),
              800);
    EXPECT_EQ(browser.run(kOverflowing), json::array());
    for (const std::string n : {"", "-1", "-2"}) {
        browser.click("#linkhint" + n);
        EXPECT_TRUE(browser.waitFor([&] { return browser.text("#link" + n) == kLinked; }))
            << said(browser, n);
        EXPECT_FALSE(browser.displayed("#linkhint" + n)) << n;
    }
    // Moving, with the longest sentences the page says of a roof.
    browser.click("#open-1");
    ASSERT_TRUE(browser.waitForText("#state-1", "Opening", 3s));
    EXPECT_TRUE(browser.displayed("#site"));
    // A line of its own for each part of a roof's row, each with its label.
    EXPECT_THAT(
        browser.run("return document.getElementById('siterows').innerText").get<std::string>(),
        HasSubstr("Talvora Roof 1\nOpening\n"));
    EXPECT_EQ(browser.run(kOverflowing), json::array());
    savePictures(browser, "observatory-roofs", {{360, 800}});
    EXPECT_TRUE(browser.waitFor([&] { return browser.text("#state-1") == "Open"; }, 10s));
    EXPECT_EQ(browser.run(kOverflowing), json::array());
    EXPECT_EQ(others[0]->status().pulses, 1u);
}

// From part-way a one-button drive may run either way: the page says "Moving" until the way
// is known, with no arrow and no estimate, as talvora-host does.
TEST_F(Page, FromPartWayTheWayIsUnknownUntilItShows) {
    startSimulator(8s, 0.5);
    startServer("[talvora-host]\nTravelSeconds=8\n");
    auto browser = browse();
    ASSERT_TRUE(browser->waitForText("#state", "Part-way"));
    browser->click("#open");
    EXPECT_TRUE(browser->waitForText("#progress", "moving"));
    EXPECT_EQ(browser->text("#state"), "Moving");
    EXPECT_EQ(browser->text("#roof"), "ROOF");
    EXPECT_THAT(browser->text("#statetext"), HasSubstr("may run either way"));
    EXPECT_THAT(browser->text("#progress"), ::testing::Not(HasSubstr("of ~")));
    EXPECT_TRUE(browser->waitFor([&] { return browser->text("#state") == "Open"; }, 20s));
}

// Each message with the time it was said, and an error cleared by a later success.
TEST_F(Page, AnErrorShowsWhenItWasSaidAndASuccessClearsIt) {
    startSimulator(2s);
    startServer("checkSafeInput3=1\n");
    auto browser = browse();
    simulator->setInput(2, 1);
    ASSERT_TRUE(browser->waitForText("#interlock-safe", "refuses"));
    const HttpAnswer refused = http(listen, 11111, "PUT", "/api/v1/dome/0/openshutter");
    EXPECT_THAT(refused.body, HasSubstr("refuses"));
    EXPECT_TRUE(browser->waitForText("#error", "refuses"));
    EXPECT_THAT(browser->text("#error"), ::testing::ContainsRegex("\\(at [0-9]"));
    simulator->setInput(2, 0);
    ASSERT_TRUE(browser->waitFor([&] { return browser->enabled("#open"); }));
    browser->click("#open");
    EXPECT_TRUE(browser->waitFor([&] { return browser->text("#state") == "Open"; }, 10s));
    EXPECT_TRUE(browser->waitFor([&] { return browser->text("#error").empty(); }));
    EXPECT_TRUE(browser->waitForText("#message", "(at "));
}

// A night with a shower: the guard closes the roof, the page says why and since when, lists
// what the roof did, and its Open is refused with the reason.
TEST_F(Page, AnUnsafeNightShowsTheGuardItsCloseAndTheJournal) {
    const std::string weather = folder.path() + "/weather.txt";
    const auto night = [&](bool rain) {
        // Dated now, in local time, as a sensor's program dates its line.
        const std::tm t = talvora::localParts(std::chrono::system_clock::now());
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S.00", &t);
        std::ofstream(weather + ".new")
            << stamp << " C K -28.5 8.7 9.5 3.0 75 4.3 3 " << (rain ? 2 : 0)
            << " 0 2 046382.0932 1 1 " << (rain ? 3 : 1) << " 1 0 0\n";
        std::rename((weather + ".new").c_str(), weather.c_str());
    };
    std::string ignored;
    talvora::endReopenHold(address, ignored);
    night(false);
    startSimulator(3s);
    startServer("[talvora-host]\nWeatherFile=" + weather +
                "\nWeatherUnsafe=rain\nUnsafeDelay=2\nReopenHold=30\n");
    auto browser = browse(true);
    ASSERT_TRUE(browser->waitForText("#guard", "The guard: safe."));
    browser->click("#open");
    ASSERT_TRUE(browser->waitFor([&] { return browser->text("#state") == "Open"; }, 10s));
    night(true);
    EXPECT_TRUE(browser->waitFor([&] {
        return browser->text("#guard").find("unsafe: rain flag in the weather file; closing in") !=
               std::string::npos;
    }));
    EXPECT_TRUE(browser->waitFor([&] { return browser->text("#state") == "Closed"; }, 15s));
    EXPECT_TRUE(browser->waitFor([&] {
        return browser->text("#guard").find("closed by the guard at") != std::string::npos;
    }));
    EXPECT_THAT(browser->text("#safety"), HasSubstr("Not safe for imaging: unsafe: rain flag"));
    EXPECT_TRUE(browser->waitFor(
        [&] {
            return browser->text("#journal").find("the guard: closing the roof.") !=
                   std::string::npos;
        },
        15s));
    browser->click("#open");
    EXPECT_TRUE(browser->waitFor([&] {
        return browser->text("#message").find("the sky is still unsafe") != std::string::npos;
    }));
    EXPECT_EQ(simulator->status().pulses, 2u);
    savePictures(*browser, "observatory-guard", {{1280, 1100}, {360, 1800}});
    talvora::endReopenHold(address, ignored);
}
