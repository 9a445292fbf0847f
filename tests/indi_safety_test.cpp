// The INDI driver against what moved a roof against its operator or reported a failure as
// success, each as it was met: the mount policy with INDI's telescope simulator, requests
// that never ended, requests answered out of order, values that named an element twice, a
// damaged config file, stale states, one mover per roof across front-ends, and the debug log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>

#include <filesystem>
#include <thread>

#include "indifixture.h"
#include "movementlock.h"

using namespace talvora::sim;
using namespace std::chrono_literals;
using talvora::testing::IndiRoof;
using talvora::testing::Outcome;
using talvora::testing::runProgram;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// INDI's XML protocol, spoken directly: what the command-line clients check before they send
// (unknown elements) they cannot send.
class RawClient {
public:
    explicit RawClient(const std::string& port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(std::stoi(port)));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string& xml) { (void)!::write(fd_, xml.data(), xml.size()); }
    // Everything that arrives within `window`.
    std::string collect(std::chrono::milliseconds window) {
        std::string text;
        const auto until = std::chrono::steady_clock::now() + window;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return text;
            }
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                return text;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    return talvora::testing::eventually(condition, bound);
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

std::string newNumber(const std::string& property, const std::string& elements) {
    return "<newNumberVector device='Talvora Roof' name='" + property + "'>" + elements +
           "</newNumberVector>\n";
}
std::string number(const std::string& name, const std::string& value) {
    return "<oneNumber name='" + name + "'>" + value + "</oneNumber>";
}

}  // namespace

// The safe-to-move interlock turns to refuse a moment before the closing roof arrives, every
// reply of the controller 400 ms late: the roof is let arrive, and no stop pulse meets it at
// its limit and starts it again.
TEST_F(IndiRoof, AnInterlockNearArrivalOnASlowControllerStartsNothing) {
    Faults late;
    late.late = 400ms;
    startSimulator(6s, late);
    startServer();
    set("ROOF_INTERLOCKS.CHECK_SAFE_TO_MOVE=On");
    connect();
    set("DOME_PARK.UNPARK=On");  // the whole travel, learned
    ASSERT_TRUE(waitFor("\"@DOME_PARK.UNPARK\"==1 && \"@DOME_PARK._STATE\"==1", 20));
    set("DOME_PARK.PARK=On");
    EXPECT_TRUE(talvora::testing::interlockNearArrivalStartsNothing(*simulator, 1.0 / 6, 20s));
    EXPECT_EQ(simulator->status().position, 0.0);
    EXPECT_EQ(pulses(), 2u);
    EXPECT_TRUE(logSays("it is let arrive"));
}

// Measured before: with MOUNT_LOCKS on and the snooped telescope unparked, PARK closed the
// roof.
TEST_F(IndiRoof, TheMountPolicyKeepsTheRoofStillOverAnUnparkedMount) {
    startSimulator(1500ms, {}, 1.0);
    startServer({"indi_simulator_telescope"});
    client({"indi_setprop", "-p", port, "Telescope Simulator.CONNECTION.CONNECT=On"});
    ASSERT_TRUE(waitFor("\"Telescope Simulator.TELESCOPE_PARK.UNPARK\"==1"));
    set("MOUNT_POLICY.MOUNT_LOCKS=On");
    set("ROOF_INTERLOCKS.CHECK_SAFE_TO_MOVE=On");
    set("ROOF_MOUNT_PARK_WAIT.MOUNT_PARK_WAIT=0");  // a close refused at once
    connect();
    set("DOME_PARK.PARK=On");
    EXPECT_TRUE(waitFor("\"@DOME_PARK._STATE\"==3", 3));
    ASSERT_TRUE(heardMore(6));
    EXPECT_EQ(pulses(), 0u);
    EXPECT_TRUE(logSays("the mount is not parked; nothing was sent"));
    // The refusal stands through later readings (here the safe-to-move input flickers): a
    // client that reads Ok as done (INDI's WatchDog) is never told the roof closed.
    simulator->setInput(2, 1);
    ASSERT_TRUE(waitFor("\"@ROOF_STATUS.SAFE_TO_MOVE\"==3", 5));
    simulator->setInput(2, 0);
    ASSERT_TRUE(waitFor("\"@ROOF_STATUS.SAFE_TO_MOVE\"==1", 5));
    EXPECT_FALSE(waitFor("\"@DOME_PARK._STATE\"!=3", 2));

    // Parked, the mount lets the roof close.
    client({"indi_setprop", "-p", port, "Telescope Simulator.TELESCOPE_PARK.PARK=On"});
    ASSERT_TRUE(
        waitFor("\"Telescope Simulator.TELESCOPE_PARK._STATE\"==1 && "
                "\"Telescope Simulator.TELESCOPE_PARK.PARK\"==1",
                60));
    // A sleep: the roof's driver hears the mount's park through indiserver, and shows nothing of
    // it that a client could wait on.
    std::this_thread::sleep_for(300ms);
    set("DOME_PARK.PARK=On");
    EXPECT_TRUE(waitFor("\"@DOME_PARK.PARK\"==1 && \"@DOME_PARK._STATE\"==1", 10));
    EXPECT_EQ(pulses(), 1u);

    // Unparked while the roof moves, the mount stops it, as input 7 would.
    set("DOME_PARK.UNPARK=On");
    EXPECT_TRUE(waitFor("\"@DOME_PARK.UNPARK\"==1 && \"@DOME_PARK._STATE\"==1", 10));
    simulator.reset();
    startSimulator(20s, {}, 1.0);
    set("CONNECTION.DISCONNECT=On");
    connect();
    set("DOME_PARK.PARK=On");
    ASSERT_TRUE(waitFor("\"@ROOF_STATUS.MOVING\"==2", 5));
    ASSERT_TRUE(travelled(0.02));
    client({"indi_setprop", "-p", port, "Telescope Simulator.TELESCOPE_PARK.UNPARK=On"});
    EXPECT_TRUE(waitFor("\"@ROOF_STATUS.MOVING\"==0", 10)) << serverLog();
    ASSERT_TRUE(heardMore(4));
    EXPECT_EQ(pulses(), 2u);
    EXPECT_EQ(simulator->status().travel, Travel::Stopped);
    EXPECT_TRUE(logSays("the mount was unparked while the roof moved"));
}

// INDI's WatchDog runs the shutdown that remote sites rely on: on rain it parks the mount,
// then the dome; in its default policy it sends both at once. Measured before: the roof's
// driver refused the close (the mount still parked), DOME_PARK turned back to Ok at the next
// reading, and the WatchDog took that for done while the roof stood open. Now the close waits
// for the mount, then closes with one pulse, never before the mount is parked.
TEST_F(IndiRoof, AWatchDogShutdownClosesTheRoofOnceTheMountIsParked) {
    for (const char* policy : {"MOUNT_IGNORED", "MOUNT_LOCKS"}) {
        SCOPED_TRACE(policy);
        stopServer();
        startSimulator(1500ms, {}, 1.0);
        startServer({"indi_watchdog", "indi_simulator_weather", "indi_simulator_telescope"});
        const auto other = [&](const std::string& assignment) {
            const Outcome o = client({"indi_setprop", "-p", port, assignment});
            ASSERT_EQ(o.exitCode, 0) << assignment << ": " << o.output;
        };
        other("Telescope Simulator.CONNECTION.CONNECT=On");
        ASSERT_TRUE(waitFor("\"Telescope Simulator.CONNECTION.CONNECT\"==1"));
        other("Telescope Simulator.TELESCOPE_PARK.UNPARK=On");  // it keeps its park state
        ASSERT_TRUE(waitFor("\"Telescope Simulator.TELESCOPE_PARK.UNPARK\"==1"));
        other("Weather Simulator.CONNECTION.CONNECT=On");
        ASSERT_TRUE(waitFor("\"Weather Simulator.WEATHER_STATUS._STATE\"==1"));
        set("MOUNT_POLICY.MOUNT_LOCKS=On");
        connect();
        other("WatchDog.WATCHDOG_SETTINGS.INDISERVER_HOST=127.0.0.1;INDISERVER_PORT=" + port);
        other("WatchDog.ACTIVE_DEVICES.ACTIVE_DOME=Talvora Roof");
        other("WatchDog.WATCHDOG_Trigger.TRIGGER_WEATHER=On");
        other("WatchDog.WATCHDOG_SHUTDOWN.PARK_MOUNT=On;PARK_DOME=On");
        other(std::string("WatchDog.WATCHDOG_MOUNT_POLICY.") + policy + "=On");
        other("WatchDog.CONNECTION.CONNECT=On");
        ASSERT_TRUE(waitFor("\"WatchDog.CONNECTION.CONNECT\"==1"));
        // A sleep: the WatchDog's own client connects to indiserver, which no property shows.
        std::this_thread::sleep_for(1s);

        other("Weather Simulator.WEATHER_CONTROL.Precip=20");
        other("Weather Simulator.WEATHER_REFRESH.REFRESH=On");
        // Sampled in this order, a pulse seen while the mount reads unparked was sent before
        // the mount parked.
        bool parked = false;
        for (int i = 0; i < 600 && !parked; ++i) {
            const std::size_t sent = pulses();
            // The simulator says PARK at once and Ok once it is parked, seconds later.
            const auto mount = [&](const std::string& element) {
                std::string v = client({"indi_getprop", "-p", port, "-t", "2", "-1",
                                        "Telescope Simulator.TELESCOPE_PARK." + element})
                                    .output;
                while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) {
                    v.pop_back();
                }
                return v;
            };
            const std::string state = mount("_STATE");
            const std::string park = mount("PARK");
            parked = state == "Ok" && park == "On";
            if (!parked) {
                ASSERT_EQ(sent, 0u)
                    << "pulsed while the mount was not parked (" << state << ", " << park << ")\n"
                    << serverLog();
            }
            // A sleep: the loop samples the mount and the pulses until the mount parks.
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_TRUE(parked) << serverLog();
        EXPECT_TRUE(waitFor("\"@DOME_PARK.PARK\"==1 && \"@DOME_PARK._STATE\"==1", 20))
            << serverLog();
        EXPECT_EQ(pulses(), 1u);
        EXPECT_EQ(simulator->status().position, 0.0);
    }
}

// Measured before: MOUNT_POLICY went back to "Mount ignored" at the next client's
// getProperties, since it was never saved; POLLING_PERIOD took NaN; a damaged config file's
// message reached only indiserver's log. Every setting the driver shows is kept across
// clients and a restart, and a value that is not finite is refused.
TEST_F(IndiRoof, EverySettingSurvivesClientsAndARestart) {
    startSimulator(1500ms);
    startServer();
    set("RELAY_PULSE.PULSE_SECONDS=0.5");  // the config file exists from here on
    set("MOUNT_POLICY.MOUNT_LOCKS=On");
    set("ACTIVE_DEVICES.ACTIVE_TELESCOPE=Other Mount");
    set("POLLING_PERIOD.PERIOD_MS=1500");
    // Read back once the driver has taken (and saved) the last of them.
    ASSERT_EQ(value("POLLING_PERIOD.PERIOD_MS"), "1500");
    // Measured before: every client's arrival and every start rewrote the file in place, and
    // a driver stopped during that write left it cut short, its settings lost. Stamped old,
    // the file keeps its stamp unless something writes it.
    const std::filesystem::path saved = home.path() + "/.indi/Talvora Roof_config.xml";
    const auto stamp = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    std::filesystem::last_write_time(saved, stamp);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "another client" : "after a restart");
        EXPECT_EQ(value("MOUNT_POLICY.MOUNT_LOCKS"), "On");
        EXPECT_EQ(value("MOUNT_POLICY.MOUNT_LOCKS"), "On");  // a third client
        EXPECT_EQ(value("ACTIVE_DEVICES.ACTIVE_TELESCOPE"), "Other Mount");
        EXPECT_EQ(value("POLLING_PERIOD.PERIOD_MS"), "1500");
        EXPECT_EQ(value("RELAY_PULSE.PULSE_SECONDS"), "0.5");
        EXPECT_TRUE(std::filesystem::last_write_time(saved) == stamp) << "the file was written";
        stopServer();
        startServer();
    }

    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    raw.send("<getProperties version='1.7'/>\n");
    raw.collect(500ms);
    // Within what every front-end takes (measured before: a period of 10 ms and a pulse of
    // 0.0505 s were taken).
    for (const char* bad : {"nan", "inf", "-5", "1e12", "10"}) {
        raw.send(newNumber("POLLING_PERIOD", number("PERIOD_MS", bad)));
        EXPECT_THAT(raw.collect(500ms), HasSubstr("state=\"Alert\"")) << bad;
    }
    raw.send(newNumber("RELAY_PULSE", number("PULSE_SECONDS", "0.0505")));
    EXPECT_THAT(raw.collect(500ms), HasSubstr("whole milliseconds"));
    EXPECT_EQ(value("POLLING_PERIOD.PERIOD_MS"), "1500");
    EXPECT_EQ(value("RELAY_PULSE.PULSE_SECONDS"), "0.5");
}

// A disconnect during a movement ends our part in it: after the next connect the roof, found
// part-way, may still be moving. An abort then cannot know whether it moves: it sends nothing
// and ends in Alert, and so does a movement, until the roof is known. A lock name squatted by a
// program that never answers refuses at once.
TEST_F(IndiRoof, ADisconnectMidwayAndASquattedLockWedgeNothing) {
    startSimulator(30s);
    startServer();
    connect();
    set("DOME_PARK.UNPARK=On");
    ASSERT_TRUE(waitUntil([&] { return pulses() == 1; }, 5s));
    ASSERT_TRUE(travelled(0.03));
    set("CONNECTION.DISCONNECT=On");
    ASSERT_TRUE(waitFor("\"@CONNECTION.DISCONNECT\"==1"));
    connect();
    EXPECT_TRUE(waitFor("\"@DOME_PARK._STATE\"==3 && \"@ROOF_STATUS.MOVING\"==0", 5));
    set("DOME_ABORT_MOTION.ABORT=On");
    EXPECT_TRUE(waitFor("\"@DOME_ABORT_MOTION._STATE\"==3", 5));
    EXPECT_EQ(pulses(), 1u);
    EXPECT_TRUE(logSays("it may be moving"));
    set("DOME_PARK.PARK=On");
    EXPECT_TRUE(waitFor("\"@DOME_PARK._STATE\"==3", 5));
    ASSERT_TRUE(heardMore(4));
    EXPECT_EQ(pulses(), 1u);
    EXPECT_TRUE(logSays("may still be moving (it was moving when the last link"));
    EXPECT_EQ(simulator->status().travel, Travel::Opening);

    // A controller that reads closed: the roof is known again, and only the lock stands in
    // the way.
    startSimulator(30s);
    const auto squatter = talvora::testing::lockSocket(address, 0);
    const auto queued = talvora::testing::silentLockClients(address, 64);
    ASSERT_TRUE(waitFor("\"@DOME_PARK.PARK\"==1 && \"@ROOF_STATUS.CLOSED\"==1", 5));
    set("DOME_PARK.UNPARK=On");
    EXPECT_TRUE(waitFor("\"@DOME_PARK._STATE\"==3", 5));
    EXPECT_EQ(pulses(), 0u);
    EXPECT_TRUE(logSays("answers nothing"));
}

// A damaged config file is said on the device, where a client sees it, not only in
// indiserver's log.
TEST_F(IndiRoof, ADamagedConfigFileIsSaidOnTheDevice) {
    std::filesystem::create_directories(home.path() + "/.indi");
    const std::string path = home.path() + "/.indi/Talvora Roof_config.xml";
    std::ofstream(path) << "<INDIDriver>\n<newSwitchVector device='Talvora Roof' name='ROOF_INT";
    startSimulator(1500ms);
    startServer();
    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    raw.send("<getProperties version='1.7'/>\n");
    EXPECT_THAT(raw.collect(1500ms), HasSubstr("could not be read"));
}

// Measured before: a park refused on a failed reading left DOME_PARK Busy for as long as the
// readings failed (more than 35 s), and so did a link lost during a park.
TEST_F(IndiRoof, EveryRequestEndsInOkOrAlert) {
    startSimulator(30s, {}, 1.0);
    startServer();
    connect();
    Faults silent;
    silent.silent = true;
    simulator->setFaults(silent);
    set("DOME_PARK.PARK=On");
    EXPECT_TRUE(waitFor("\"@DOME_PARK._STATE\"==3", 4)) << serverLog();
    EXPECT_EQ(pulses(), 0u);

    simulator->setFaults({});
    set("DOME_PARK.PARK=On");
    ASSERT_TRUE(waitFor("\"@ROOF_STATUS.MOVING\"==2"));
    simulator->setFaults(silent);
    // The readings are lost for longer than five seconds: failed, and nothing more sent.
    EXPECT_TRUE(waitFor("\"@DOME_PARK._STATE\"==3 && \"@ROOF_STATUS.MOVING\"==0", 12));
    EXPECT_EQ(pulses(), 1u);
    EXPECT_TRUE(logSays("lost the roof's limit readings"));

    // An abort says what it did.
    simulator->setFaults({});
    set("DOME_PARK.UNPARK=On");
    ASSERT_TRUE(waitFor("\"@ROOF_STATUS.MOVING\"==2"));
    // A sleep: the movement runs a while before the abort, whichever way the one-button drive
    // took the pulse that met it under way.
    std::this_thread::sleep_for(3500ms);
    set("DOME_ABORT_MOTION.ABORT=On");
    EXPECT_TRUE(waitFor("\"@ROOF_STATUS.MOVING\"==0", 5));
    EXPECT_TRUE(logSays("roof stopped part-way"));
}

// Measured before: a controller fallen silent turned ROOF_STATUS to Alert with nothing in the
// log while DOME_PARK stayed Ok on the reading that was gone (one reading lost now and then
// still shows on the status lights alone); ROOF_STATUS flashed Alert at every
// connect, before the first reading; and the travel time-out took 1 to 3600 s here, 1 to 86400 s
// everywhere else.
TEST_F(IndiRoof, LostReadingsAreSaidAndAConnectFlashesNoAlert) {
    startSimulator(1500ms, {}, 1.0);
    startServer();
    bool alert = true;
    std::thread watcher([&] { alert = waitFor("\"@ROOF_STATUS._STATE\"==3", 4); });
    // A sleep: the watcher's client is asking before the connect, and says nothing when it is.
    std::this_thread::sleep_for(300ms);
    connect();
    watcher.join();
    EXPECT_FALSE(alert) << "ROOF_STATUS went Alert while connecting";
    ASSERT_TRUE(waitFor("\"@DOME_PARK._STATE\"==1"));

    Faults silent;
    silent.silent = true;
    simulator->setFaults(silent);
    EXPECT_TRUE(waitFor("\"@DOME_PARK._STATE\"==3 && \"@ROOF_STATUS._STATE\"==3", 10))
        << serverLog();
    EXPECT_TRUE(logSays("no valid reading of the roof's limits"));
    simulator->setFaults({});
    EXPECT_TRUE(waitFor("\"@DOME_PARK._STATE\"==1 && \"@ROOF_STATUS._STATE\"==1", 6));
    EXPECT_TRUE(logSays("the controller answers again"));

    set("ROOF_TRAVEL_TIMEOUT.TRAVEL_TIMEOUT=86400");
    EXPECT_TRUE(waitFor("\"@ROOF_TRAVEL_TIMEOUT.TRAVEL_TIMEOUT\"==86400", 5))
        << value("ROOF_TRAVEL_TIMEOUT.TRAVEL_TIMEOUT");
}

// Measured before: PARK then UNPARK in one write answered the UNPARK "already open" from a
// stale snapshot, then the queued PARK closed the roof.
TEST_F(IndiRoof, RequestsAreDecidedInTheOrderTheyCame) {
    startSimulator(1500ms, {}, 1.0);
    startServer();
    connect();
    ASSERT_TRUE(waitFor("\"@DOME_PARK.UNPARK\"==1"));
    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    const auto park = [](const char* which) {
        return std::string(
                   "<newSwitchVector device='Talvora Roof' name='DOME_PARK'><oneSwitch "
                   "name='") +
               which + "'>On</oneSwitch></newSwitchVector>\n";
    };
    raw.send(park("PARK") + park("UNPARK"));
    EXPECT_TRUE(waitFor("\"@ROOF_STATUS.CLOSED\"==1 && \"@ROOF_STATUS.MOVING\"==0", 10));
    EXPECT_EQ(pulses(), 1u);
    EXPECT_TRUE(logSays("the roof is closing; stop it first"));
    EXPECT_THAT(serverLog(), Not(HasSubstr("already open")));
}

// Measured before: a vector that named its element twice set TRAVEL_TIMEOUT to nan, a nan
// PULSE_SECONDS showed as Ok, and an unknown element was refused with the property Ok.
TEST_F(IndiRoof, EveryValueOfEveryElementIsChecked) {
    startSimulator(1500ms);
    startServer();
    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    struct Case {
        const char* name;
        std::string xml;
    };
    const Case cases[] = {
        {"an element twice", newNumber("ROOF_TRAVEL_TIMEOUT", number("TRAVEL_TIMEOUT", "5") +
                                                                  number("TRAVEL_TIMEOUT", "nan"))},
        {"nan", newNumber("RELAY_PULSE", number("PULSE_SECONDS", "nan"))},
        {"infinity", newNumber("ROOF_TRAVEL_TIMEOUT", number("TRAVEL_TIMEOUT", "inf"))},
        {"an unknown element", newNumber("RELAY_PULSE", number("BOGUS", "1"))},
        {"out of range", newNumber("RELAY_PULSE", number("PULSE_SECONDS", "31"))},
    };
    for (const Case& c : cases) {
        raw.send(c.xml);
        EXPECT_TRUE(waitFor("\"@RELAY_PULSE._STATE\"==3 || \"@ROOF_TRAVEL_TIMEOUT._STATE\"==3", 3))
            << c.name;
        EXPECT_EQ(value("ROOF_TRAVEL_TIMEOUT.TRAVEL_TIMEOUT"), "120") << c.name;
        EXPECT_EQ(value("RELAY_PULSE.PULSE_SECONDS"), "1") << c.name;
        // Back to Ok with a good value, ready for the next case.
        set("RELAY_PULSE.PULSE_SECONDS=1");
        set("ROOF_TRAVEL_TIMEOUT.TRAVEL_TIMEOUT=120");
        ASSERT_TRUE(waitFor("\"@RELAY_PULSE._STATE\"==1 && \"@ROOF_TRAVEL_TIMEOUT._STATE\"==1", 3));
    }
    raw.send(
        "<newSwitchVector device='Talvora Roof' name='ROOF_INTERLOCKS'><oneSwitch "
        "name='CHECK_SAFE_TO_MOVE'>On</oneSwitch><oneSwitch name='CHECK_SAFE_TO_MOVE'>Off"
        "</oneSwitch></newSwitchVector>\n");
    EXPECT_TRUE(waitFor("\"@ROOF_INTERLOCKS._STATE\"==3", 3));
    EXPECT_EQ(value("ROOF_INTERLOCKS.CHECK_SAFE_TO_MOVE"), "Off");
}

// Measured before: a damaged config file silently turned both interlocks off, and a later
// change was answered Ok but not saved.
TEST_F(IndiRoof, ADamagedConfigFileIsReported) {
    std::filesystem::create_directories(home.path() + "/.indi");
    const std::string path = home.path() + "/.indi/Talvora Roof_config.xml";
    std::ofstream(path) << "<INDIDriver>\n<newSwitchVector device='Talvora Roof' name='ROOF_INT";
    startSimulator(1500ms);
    startServer();
    // indiserver keeps the driver's standard error a moment after the driver wrote it.
    EXPECT_TRUE(waitUntil(
        [&] {
            return serverLog().find("the saved settings in " + path + " could not be read") !=
                   std::string::npos;
        },
        5s))
        << serverLog();
}

// Measured before: an abort with nothing moving flashed ROOF_STATUS Alert with every light
// Idle; a failed request's Alert survived a reconnect; the settings vectors were defined twice.
TEST_F(IndiRoof, NoStaleOrDoubleStates) {
    startSimulator(1500ms);
    simulator->setInput(2, 1);
    startServer();
    set("ROOF_INTERLOCKS.CHECK_SAFE_TO_MOVE=On");
    connect();
    std::thread abort([&] {
        std::this_thread::sleep_for(300ms);  // a sleep: the abort comes during the connect
        set("DOME_ABORT_MOTION.ABORT=On");
    });
    EXPECT_FALSE(waitFor("\"@ROOF_STATUS._STATE\"==3", 2));
    abort.join();
    EXPECT_EQ(pulses(), 0u);

    set("DOME_PARK.UNPARK=On");
    ASSERT_TRUE(waitFor("\"@DOME_PARK._STATE\"==3"));
    simulator->setInput(2, 0);
    set("CONNECTION.DISCONNECT=On");
    ASSERT_TRUE(waitFor("\"@CONNECTION.DISCONNECT\"==1"));
    set("CONNECTION.CONNECT=On");
    EXPECT_TRUE(waitFor("\"@CONNECTION.CONNECT\"==1 && \"@DOME_PARK._STATE\"==1", 5));

    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    raw.send("<getProperties version='1.7'/>\n");
    const std::string defined = raw.collect(1500ms);
    for (const char* name :
         {"DEVICE_ADDRESS", "RELAY_PULSE", "ROOF_INTERLOCKS", "ROOF_TRAVEL_TIMEOUT"}) {
        EXPECT_EQ(occurrences(defined, std::string("name=\"") + name + "\""), 1u) << name;
    }
}

TEST_F(IndiRoof, WithDebugOnEachExchangeIsLogged) {
    startSimulator(1500ms);
    startServer();
    set("DEBUG.ENABLE=On");
    set("DEBUG_LEVEL.DBG_DEBUG=On");
    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    raw.send("<getProperties version='1.7'/>\n");
    connect();
    const std::string log = raw.collect(1500ms);
    // Found, not printed: the stream holds every property.
    EXPECT_NE(
        log.find("exchange: !seletek version# -&gt; &apos;!seletek version:sim-1.0#&apos; in "),
        std::string::npos);
    EXPECT_NE(log.find("exchange: !relio sndgrd 0 0# -&gt; "), std::string::npos);
}

// One mover per roof across front-ends: measured before, INDI's movements took no lock, so
// talvora-host could pulse a roof that INDI was moving.
TEST_F(IndiRoof, OneMoverPerRoofWithTheCommandLineHost) {
    startSimulator(30s);
    startServer();
    connect();
    set("DOME_PARK.UNPARK=On");
    ASSERT_TRUE(waitFor("\"@ROOF_STATUS.MOVING\"==2"));
    // Bounded: a movement that nothing stops ends at its time-out.
    const auto host = [&](const std::string& verb) {
        return runProgram({TALVORA_HOST_PATH, "--address", address, "--timeout", "20", verb},
                          home.path() + "/host.txt", nullptr, {"HOME=" + home.path()});
    };
    const Outcome close = host("close");
    EXPECT_EQ(close.exitCode, 1);
    EXPECT_THAT(close.output, HasSubstr("indi_talvora_roof (process "));
    EXPECT_EQ(pulses(), 1u);
    const Outcome abort = host("abort");
    EXPECT_EQ(abort.exitCode, 0) << abort.output;
    EXPECT_TRUE(waitFor("\"@ROOF_STATUS.MOVING\"==0", 5));
    EXPECT_EQ(pulses(), 2u);
    EXPECT_EQ(simulator->status().travel, Travel::Stopped);

    // And the other way round: INDI is refused while talvora-host moves the roof.
    std::thread open([&] { host("open"); });
    ASSERT_TRUE(waitUntil([&] { return pulses() == 3u; }, 5s));
    set("DOME_PARK.PARK=On");
    EXPECT_TRUE(waitFor("\"@DOME_PARK._STATE\"==3", 5));
    EXPECT_TRUE(waitUntil(
        [&] { return serverLog().find("talvora-host (process ") != std::string::npos; }, 5s))
        << serverLog();
    host("abort");
    open.join();
    EXPECT_EQ(pulses(), 4u);
}

// The INDI driver's lock file removed under its movement: talvora-host is refused all the same,
// its abort stops the movement, and the driver says what happened.
TEST_F(IndiRoof, ALockFileRemovedUnderItsMovementLetsNoSecondMoverIn) {
    startSimulator(30s);
    startServer();
    connect();
    set("DOME_PARK.UNPARK=On");
    ASSERT_TRUE(waitFor("\"@ROOF_STATUS.MOVING\"==2"));
    talvora::LockPaths paths;
    std::string problem;
    ASSERT_TRUE(talvora::MovementLock::pathsFor(address, paths, problem)) << problem;
    ASSERT_TRUE(std::filesystem::remove(paths.lockFile)) << paths.lockFile;
    EXPECT_TRUE(logSays("was removed or replaced while this movement held it"));
    const auto host = [&](const std::string& verb) {
        return runProgram({TALVORA_HOST_PATH, "--address", address, "--timeout", "20", verb},
                          home.path() + "/host.txt", nullptr, {"HOME=" + home.path()});
    };
    const Outcome close = host("close");
    EXPECT_EQ(close.exitCode, 1) << close.output;
    EXPECT_THAT(close.output, HasSubstr("(process "));
    EXPECT_EQ(pulses(), 1u) << "two programs pulsed the roof";
    const Outcome abort = host("abort");
    EXPECT_EQ(abort.exitCode, 0) << abort.output;
    EXPECT_TRUE(waitFor("\"@ROOF_STATUS.MOVING\"==0", 5));
    EXPECT_EQ(pulses(), 2u);
}
