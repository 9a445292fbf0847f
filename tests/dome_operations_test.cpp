// The fifteen dome operations through the loaded plug-in: the mutex, the link gate, the
// forwarding to the controller and the results the host sees.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "pluginfixture.h"
#include "reopenhold.h"
#include "wire.h"

using namespace talvora::testing;
using namespace talvora::testing::wire;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// Every operation but abort, each writing into the host's values given to it.
struct HostValues {
    // The refusal test compares with these start values afterwards, so a refused operation that
    // writes to an out-value is caught.
    double azimuth = 123.0;
    double elevation = 45.0;
    // Starts as true so that a refused poll which cleared it would show; a false start would hide
    // that write.
    bool complete = true;
};
using Operation = std::function<int(DomeDriverInterface&, HostValues&)>;

// Abort is left out because it answers 0 even without a link, while these operations answer 215.
// The table is a function-local static, built on the first call and handed out by reference, so
// the tests can loop over it with structured bindings. The order matters little without a link,
// but on a linked driver the operations run one after another against the same roof state.
const std::vector<std::pair<const char*, Operation>>& gatedOperations() {
    static const std::vector<std::pair<const char*, Operation>> operations = {
        {"GetAzEl", [](auto& d, auto& v) { return d.dapiGetAzEl(&v.azimuth, &v.elevation); }},
        {"GotoAzEl", [](auto& d, auto&) { return d.dapiGotoAzEl(10.0, 20.0); }},
        {"Open", [](auto& d, auto&) { return d.dapiOpen(); }},
        {"Close", [](auto& d, auto&) { return d.dapiClose(); }},
        {"Park", [](auto& d, auto&) { return d.dapiPark(); }},
        {"Unpark", [](auto& d, auto&) { return d.dapiUnpark(); }},
        {"FindHome", [](auto& d, auto&) { return d.dapiFindHome(); }},
        {"IsGotoComplete", [](auto& d, auto& v) { return d.dapiIsGotoComplete(&v.complete); }},
        {"IsOpenComplete", [](auto& d, auto& v) { return d.dapiIsOpenComplete(&v.complete); }},
        {"IsCloseComplete", [](auto& d, auto& v) { return d.dapiIsCloseComplete(&v.complete); }},
        {"IsParkComplete", [](auto& d, auto& v) { return d.dapiIsParkComplete(&v.complete); }},
        {"IsUnparkComplete", [](auto& d, auto& v) { return d.dapiIsUnparkComplete(&v.complete); }},
        {"IsFindHomeComplete",
         [](auto& d, auto& v) { return d.dapiIsFindHomeComplete(&v.complete); }},
        {"Sync", [](auto& d, auto&) { return d.dapiSync(1.0, 2.0); }},
    };
    return operations;
}

}  // namespace

using DomeOperations = PluginTest;

// The link gate is checked inside the mutex: a refusal costs exactly one lock and one unlock,
// returns 215 and leaves the host's out-values as they were.
TEST_F(DomeOperations, WhileNotLinkedEachRefusesUnderTheMutexAndTouchesNothing) {
    createDriver();
    for (const auto& [name, operation] : gatedOperations()) {
        HostValues values;
        // Taken anew for each operation, so the difference of one belongs to this call alone and a
        // lock left over from an earlier one can't mask it.
        const int before = locks();
        EXPECT_EQ(operation(driver->dome(), values), 215) << name;
        EXPECT_EQ(values.azimuth, 123.0) << name;
        EXPECT_EQ(values.elevation, 45.0) << name;
        EXPECT_TRUE(values.complete) << name;
        EXPECT_EQ(locks(), before + 1) << name;
        EXPECT_EQ(unlocks(), before + 1) << name;
    }
    // Abort isn't gated: with no link it still answers 0. The empty command list covers the whole
    // test, the refused operations included.
    EXPECT_EQ(driver->dome().dapiAbort(), 0);
    EXPECT_TRUE(controller->commands().empty());
}

TEST_F(DomeOperations, WithoutAMutexTheyBehaveTheSame) {
    // The mutex is removed before the driver is created, and the pointer is nulled so that nothing
    // picks up the deleted object.
    delete services.mutex;
    services.mutex = nullptr;
    createDriver();
    for (const auto& [name, operation] : gatedOperations()) {
        HostValues values;
        EXPECT_EQ(operation(driver->dome(), values), 215) << name;
    }
    // The first pass covers the refusals; after linking, the same table must answer 0 throughout,
    // which takes the operations past the gate without a mutex.
    ASSERT_EQ(driver->dome().establishLink(), 0);
    for (const auto& [name, operation] : gatedOperations()) {
        HostValues values;
        EXPECT_EQ(operation(driver->dome(), values), 0) << name;
    }
    EXPECT_EQ(driver->dome().dapiAbort(), 0);
}

// Walks through a full cycle by changing the limit replies between calls. Completion comes from
// the limits read at each poll, not from the pulse having been sent.
TEST_F(DomeOperations, OpenPollAndCloseAsTheHostDoes) {
    createLinkedDriver();
    DomeDriverInterface& dome = driver->dome();
    EXPECT_EQ(dome.dapiOpen(), 0);
    // Starts as true, so the first poll has to write false for the check below to pass.
    bool complete = true;
    controller->always(kOpen, text("o:0#"));
    controller->always(kClosed, text("c:0#"));
    EXPECT_EQ(dome.dapiIsOpenComplete(&complete), 0);
    EXPECT_FALSE(complete);
    controller->always(kOpen, text("o:1#"));
    EXPECT_EQ(dome.dapiIsOpenComplete(&complete), 0);
    EXPECT_TRUE(complete);
    EXPECT_EQ(dome.dapiClose(), 0);
    // The closed position is the mirror of the open one: open limit 0, closed limit 1.
    controller->always(kOpen, text("o:0#"));
    controller->always(kClosed, text("c:1#"));
    EXPECT_EQ(dome.dapiIsCloseComplete(&complete), 0);
    EXPECT_TRUE(complete);
    // Open and close each read both limits before the pulse, and a poll reads the limits only: 3 +
    // 2 + 2 + 3 + 2 = 12 commands. The pulse is the same command in both directions. The list also
    // relies on createLinkedDriver leaving no version query in it.
    EXPECT_THAT(controller->commands(),
                ElementsAre(kOpen, kClosed, kPulse, kOpen, kClosed, kOpen, kClosed, kOpen, kClosed,
                            kPulse, kOpen, kClosed));
    // One lock per host call: open, two open polls, close and one close poll make 5.
    EXPECT_EQ(locks(), 5);
    EXPECT_EQ(unlocks(), 5);
}

TEST_F(DomeOperations, EveryControllerFailureReachesTheHostAs206) {
    struct Case {
        const char* name;
        std::string command;
        Reply reply;
    };
    const Case cases[] = {
        {"no reply", kOpen, silent()},
        {"empty reply", kClosed, text("#")},
        {"error token", kOpen, text("o:error#")},
        {"interlock refuses", "!relio sndgrd 0 2#", text("s:1#")},
        {"pulse lost", "!relio rlpulse 0 0 *", silent()},
    };
    for (const Case& c : cases) {
        // Each case has its own controller, settings and driver, so a failed move or a changed
        // reply can't carry over into the next.
        FakeController failing(nextLoopbackAddress(), nextLoopbackAddress());
        HostServices host;
        // Turns on the reading of the third input, which the "interlock refuses" case needs in
        // order to fail.
        host.settings->ints["Talvora/checkSafeInput3"] = 1;
        host.settings->strings["Talvora/IpAddress"] = failing.address();
        HostDriver dome(plugin, host);
        ASSERT_EQ(dome->establishLink(), 0);
        // Set only after the link is up, so the failure meets the operations and not the connect.
        failing.always(c.command, c.reply);
        EXPECT_EQ(dome->dapiOpen(), 206) << c.name;
        EXPECT_EQ(dome->dapiClose(), 206) << c.name;
        bool complete = true;
        const int poll = dome->dapiIsOpenComplete(&complete);
        // A poll reads the two limits only, so the interlock and pulse cases say nothing about its
        // result. When a limit read fails, the poll writes false, unlike a refusal for want of a
        // link, which leaves the value alone.
        if (c.command == kOpen || c.command == kClosed) {
            EXPECT_EQ(poll, 206) << c.name;
            EXPECT_FALSE(complete) << c.name;
        }
    }
}

TEST_F(DomeOperations, AbortAlwaysAnswersZero) {
    createLinkedDriver();
    EXPECT_EQ(driver->dome().dapiAbort(), 0);
    // With no move started, abort has nothing to stop and sends no pulse.
    EXPECT_TRUE(controller->commands().empty());
    for (Reply lost : {silent(), text("#")}) {
        ASSERT_EQ(driver->dome().dapiOpen(), 0);
        controller->always("!relio rlpulse 0 0 *", lost);
        EXPECT_EQ(driver->dome().dapiAbort(), 0);
        // The good reply is put back so that the open of the next round gets its pulse answered.
        controller->always("!relio rlpulse 0 0 *", text("p:0#"));
    }
    // Two rounds of one open pulse and one abort pulse make 4: a lost abort pulse is not sent
    // again.
    EXPECT_EQ(controller->count(kPulse), 4u);
    ASSERT_EQ(driver->dome().dapiOpen(), 0);
    driver->dome().terminateLink();
    EXPECT_EQ(driver->dome().dapiAbort(), 0);
    // Only the open adds a pulse here (4 + 1 = 5); the abort after terminateLink sends none.
    EXPECT_EQ(controller->count(kPulse), 5u);
}

TEST_F(DomeOperations, PositionIsRememberedNotDriven) {
    createLinkedDriver();
    DomeDriverInterface& dome = driver->dome();
    double azimuth = 0.0;
    double elevation = 0.0;
    EXPECT_EQ(dome.dapiSync(10.0, 45.0), 0);
    EXPECT_EQ(dome.dapiOpen(), 0);
    EXPECT_EQ(dome.dapiGetAzEl(&azimuth, &elevation), 0);
    EXPECT_EQ(azimuth, 10.0);
    EXPECT_EQ(elevation, 45.0);

    // Only the azimuth of a goto counts; the elevation follows the roof's last reading.
    controller->always(kOpen, text("o:1#"));
    // With the open limit at 1 and the closed at 0, the poll below records the roof as open, which
    // is what makes the elevation read 90.
    controller->always(kClosed, text("c:0#"));
    bool complete = false;
    ASSERT_EQ(dome.dapiIsOpenComplete(&complete), 0);
    // None of these elevations is 90, so a goto that stored its second argument would show in the
    // reading.
    for (double ignored : {0.0, 33.0, -90.0}) {
        EXPECT_EQ(dome.dapiGotoAzEl(270.0, ignored), 0);
        EXPECT_EQ(dome.dapiGetAzEl(&azimuth, &elevation), 0);
        EXPECT_EQ(azimuth, 270.0);
        EXPECT_EQ(elevation, 90.0);
    }
    complete = false;
    for (auto poll :
         {&DomeDriverInterface::dapiIsGotoComplete, &DomeDriverInterface::dapiIsParkComplete,
          &DomeDriverInterface::dapiIsUnparkComplete,
          &DomeDriverInterface::dapiIsFindHomeComplete}) {
        // Cleared before every poll, or the true left by the previous one would let a poll that
        // writes nothing pass.
        complete = false;
        EXPECT_EQ((dome.*poll)(&complete), 0);
        EXPECT_TRUE(complete);
    }
    EXPECT_EQ(dome.dapiPark(), 0);
    EXPECT_EQ(dome.dapiUnpark(), 0);
    EXPECT_EQ(dome.dapiFindHome(), 0);
}

// Host threads at once, the settings dialog among them: the controller must never see a
// command before the previous one is answered, and every lock must be given back.
TEST_F(DomeOperations, HostThreadsAtOnceNeverOverlapOnTheWire) {
    for (const char* command : {"!seletek version#", "!relio sndgrd 0 0#", "!relio sndgrd 0 1#",
                                "!relio sndgrd 0 2#", "!relio sndgrd 0 7#"}) {
        const std::string name(command);
        // Builds a reply that names its own command: "!relio sndgrd 0 0#" becomes "!relio sndgrd 0
        // 0:0#". The 2 ms delay leaves a window in which a second command would count as an
        // overlap.
        controller->always(command, {Datagram{name.substr(0, name.size() - 1) + ":0#", 2ms}});
    }
    controller->always("!relio rlpulse 0 0 *", {Datagram{"p:0#", 2ms}});
    services.settings->ints["Talvora/checkSafeInput3"] = 1;
    services.facade->form->whileShown = [](ScriptedExchange& c) {
        c.doubles["relayDuration"] = 1.0;
        c.checks["checkSafe"] = 1;
    };
    createLinkedDriver();
    DomeDriverInterface& dome = driver->dome();
    std::vector<std::thread> threads;
    std::atomic<bool> unexpected{false};
    // Results are ignored except that of establishLink in one job: another job drops the link at
    // any moment, so opens, closes and polls may rightly be refused.
    const std::vector<std::function<void()>> jobs = {
        [&] { dome.dapiOpen(); },
        [&] {
            bool complete;
            dome.dapiIsOpenComplete(&complete);
        },
        [&] { dome.dapiAbort(); },
        [&] {
            HostText version;
            dome.deviceInfoFirmwareVersion(version);
        },
        [&] {
            if (dome.establishLink() != 0) {
                unexpected = true;
            }
        },
        [&] { dome.dapiClose(); },
        [&] {
            dome.terminateLink();
            dome.establishLink();
        },
        [&] { driver->settingsDialog().execModalSettingsDialog(); },
    };
    // Eight threads take 15 turns each. Two of the jobs link once per turn, which gives the 30
    // attempts counted below. The index is captured by value because the loop moves on while the
    // threads run.
    for (std::size_t t = 0; t < jobs.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                jobs[t]();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(unexpected);
    EXPECT_EQ(controller->overlaps(), 0u);
    // Each of the 30 link attempts asks for the version whatever the other threads do.
    EXPECT_GE(controller->count("!seletek version#"), 30u);
    // Checked after the joins, when no host call is still running, so an unequal count means a
    // lock that was never given back.
    EXPECT_EQ(locks(), unlocks());
    EXPECT_FALSE(services.mutex->held());
}

// After bad weather the roof's guard holds every program's open back: the plug-in's too, with
// nothing sent; a close still goes.
TEST_F(DomeOperations, TheGuardsReopenHoldRefusesAnOpenAndLetsACloseGo) {
    createLinkedDriver();
    DomeDriverInterface& dome = driver->dome();
    std::string problem;
    // The hold is placed under the controller's address, outside the plug-in, and the 60 seconds
    // outlast the calls below, so the refusal can't lapse midway.
    ASSERT_TRUE(talvora::holdReopen(controller->address(), 60s,
                                    "the roof was closed by the guard at 02:14 for rain", false,
                                    problem))
        << problem;
    // Empties the record so that the lists below hold only what the open and the close send.
    controller->clearCommands();
    EXPECT_EQ(dome.dapiOpen(), 206);
    // The hold is consulted before the controller is asked anything: not even the limits are read.
    EXPECT_THAT(controller->commands(), ElementsAre());
    EXPECT_EQ(dome.dapiClose(), 0);
    EXPECT_THAT(controller->commands(), ElementsAre(kOpen, kClosed, kPulse));
    // The hold is lifted here rather than left to run out, so it can't refuse a later open at the
    // same address.
    ASSERT_TRUE(talvora::endReopenHold(controller->address(), problem));
}
