// The settings dialog against a scripted form: what the driver fills, reads, applies and
// stores, in which order, and how every way out releases the mutex and the form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "pluginfixture.h"

using namespace talvora::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the driver's settings dialog against a scripted form and checks it through three shared
// records: the log of host calls, the stored settings and the commands the controller receives. A
// test prepares the services, creates the driver, sets what happens while the form is shown, then
// calls run(). The log shows the order of the calls; a later link and movement show which settings
// the driver really took over.
class SettingsDialog : public PluginTest {
protected:
    ScriptedForm& form() { return *services.facade->form; }
    ScriptedExchange& controls() { return form().controls(); }
    // The calls from the form request to its release, without the settings reads.
    std::vector<std::string> dialogEvents() {
        std::vector<std::string> events;
        for (const auto& e : services.log->events()) {
            // Matches only at position 0, so "readString" and its like are dropped while "released
            // form", which shares just the first two letters, stays.
            if (e.rfind("read", 0) != 0) {
                events.push_back(e);
            }
        }
        return events;
    }
    // Needs a driver: each test creates one first, after it has changed the services the driver is
    // to start with.
    int run() { return driver->settingsDialog().execModalSettingsDialog(); }
    // The user's edits, made while the form is shown.
    void userEnters(std::string address, double seconds, int safe, int parked) {
        // Captures by value, because the edits run later, inside run(), when the parameters are
        // gone. They stay installed and are made again at each further run until a test replaces
        // or clears them.
        form().whileShown = [=](ScriptedExchange& c) {
            c.texts["IPAddress"] = address;
            c.doubles["relayDuration"] = seconds;
            c.checks["checkSafe"] = safe;
            c.checks["checkMountParked"] = parked;
        };
    }
};

TEST_F(SettingsDialog, OkWhileNotLinkedAppliesAndStoresEverythingInOrder) {
    services.instanceIndex = 2;
    // An address that could not be linked to is still shown to the user as stored.
    services.settings->strings["Talvora/IpAddress"] = "bad host name";
    driver = std::make_unique<HostDriver>(plugin, services);
    services.log->clear();
    bool heldWhileShown = false;
    form().whileShown = [&](ScriptedExchange& c) {
        // Sampled inside the modal run: after run() returns the mutex is released, and a check
        // there could not tell whether it had been held.
        heldWhileShown = services.mutex->held();
        c.texts["IPAddress"] = controller->address();
        c.doubles["relayDuration"] = 0.75;
        c.checks["checkSafe"] = 2;  // any nonzero state is on
        c.checks["checkMountParked"] = 0;
    };
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(heldWhileShown);
    EXPECT_EQ(services.facade->lastEventInterface, nullptr);
    // The lock is taken only once the form and its exchange are there, and spans filling, showing,
    // reading and storing; it is given back before the form is. The last number of loadForm is the
    // instance index set above, and the checkbox state 2 is stored as 1.
    EXPECT_THAT(
        dialogEvents(),
        ElementsAre("doCommand 101", "loadForm Talvora.ui 5 2", "exchange", "lock",
                    "setEnabled IPAddress 1", "setText IPAddress bad host name",
                    "setPropertyDouble relayDuration value 1.000000", "setChecked checkSafe 0",
                    "setChecked checkMountParked 0", "runModal",
                    "propertyDouble relayDuration value", "isChecked checkSafe",
                    "isChecked checkMountParked", "propertyString IPAddress text 255",
                    "writeString Talvora/IpAddress " + controller->address(),
                    "writeDouble Talvora/RelayPulseTime 0.750000",
                    "writeInt Talvora/checkSafeInput3 1", "writeInt Talvora/checkSafeInput8 0",
                    "unlock", "doCommand 102", "released form"));

    // The new address and settings take effect at the next link.
    ASSERT_EQ(driver->dome().establishLink(), 0);
    controller->clearCommands();
    EXPECT_EQ(driver->dome().dapiOpen(), 0);
    // 0.75 s becomes a 750 ms pulse. The setting stored as checkSafeInput3 is input 2 on the wire,
    // which counts from 0; input 7 is not read, as its check is off.
    EXPECT_THAT(controller->commands(),
                ElementsAre("!relio sndgrd 0 0#", "!relio sndgrd 0 1#", "!relio sndgrd 0 2#",
                            "!relio rlpulse 0 0 750#"));
}

TEST_F(SettingsDialog, WhileLinkedTheAddressIsShownFrozenAndKept) {
    createLinkedDriver();
    userEnters("127.9.9.9", 1.5, 0, 1);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(controls().enabled["IPAddress"], false);
    EXPECT_THAT(services.log->matching("propertyString"), IsEmpty());
    EXPECT_THAT(
        services.log->matching("write"),
        ElementsAre("writeDouble Talvora/RelayPulseTime 1.500000",
                    "writeInt Talvora/checkSafeInput3 0", "writeInt Talvora/checkSafeInput8 1"));
    // The live link goes on with its address, and so does the next one.
    EXPECT_EQ(driver->dome().terminateLink(), 0);
    EXPECT_EQ(driver->dome().establishLink(), 0);
    controller->clearCommands();
    EXPECT_EQ(driver->dome().dapiClose(), 0);
    // These commands reach the fixture's controller, so the second link went to the old address
    // too. The pulse and the interlocks did change: 1500 ms, and input 7 in place of input 2.
    EXPECT_THAT(controller->commands(),
                ElementsAre("!relio sndgrd 0 0#", "!relio sndgrd 0 1#", "!relio sndgrd 0 7#",
                            "!relio rlpulse 0 0 1500#"));
}

TEST_F(SettingsDialog, CancelAndAFailedRunChangeNothing) {
    createDriver();
    userEnters("elsewhere", 3.0, 1, 1);
    form().pressOK = false;
    EXPECT_EQ(run(), 0);
    form().pressOK = true;
    // OK is pressed here, yet the run's error decides: its code is returned and no entry is read.
    form().runResult = 7;
    EXPECT_EQ(run(), 7);
    EXPECT_THAT(services.log->matching("write"), IsEmpty());
    EXPECT_THAT(services.log->matching("propertyDouble"), IsEmpty());
    EXPECT_THAT(services.log->matching("released"), ElementsAre("released form", "released form"));
    EXPECT_EQ(locks(), 2);
    EXPECT_EQ(unlocks(), 2);

    // The form shows the values from before.
    form().whileShown = nullptr;
    // The controls still hold "elsewhere" and 3.0 from the edits. With no new edits, the old
    // values can appear only if the driver fills the form again from its own settings.
    form().runResult = 0;
    form().pressOK = false;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(controls().doubles["relayDuration"], 1.0);
    EXPECT_EQ(controls().texts["IPAddress"], controller->address());
    EXPECT_EQ(controls().checks["checkSafe"], 0);
}

TEST_F(SettingsDialog, AFormThatCannotBeHadIsReleasedAndTheMutexNeverTaken) {
    struct Case {
        const char* name;
        std::function<void(ScriptedFacade&)> host;
        int result;
        std::vector<std::string> events;
    };
    // A failed form request is made once more, so one failure still leads to a shown form, and two
    // end with 211 and nothing to release. Once a form was handed out, it is released even when
    // loading it or getting its exchange fails.
    const Case cases[] = {
        {"load fails",
         [](ScriptedFacade& f) { f.form->loadResult = 9; },
         9,
         {"doCommand 101", "loadForm Talvora.ui 5 0", "doCommand 102", "released form"}},
        {"no exchange",
         [](ScriptedFacade& f) { f.form->noExchange = true; },
         211,
         {"doCommand 101", "loadForm Talvora.ui 5 0", "exchange", "doCommand 102",
          "released form"}},
        {"first request fails",
         [](ScriptedFacade& f) { f.failCreates = 1; },
         0,
         {"doCommand 101", "doCommand 101", "loadForm Talvora.ui 5 0", "exchange", "lock",
          "setEnabled IPAddress 1"}},
        {"both requests fail",
         [](ScriptedFacade& f) { f.failCreates = 2; },
         211,
         {"doCommand 101", "doCommand 101"}},
    };
    for (const Case& c : cases) {
        HostServices host;
        c.host(*host.facade);
        // The case that does get its form ends by Cancel, so it stores nothing.
        host.facade->form->pressOK = false;
        HostDriver dome(plugin, host);
        host.log->clear();
        EXPECT_EQ(dome.settingsDialog().execModalSettingsDialog(), c.result) << c.name;
        const auto events = host.log->events();
        // The copy is bounded by the shorter length: with too few events the comparison fails
        // instead of reading past the end.
        EXPECT_EQ(std::vector<std::string>(
                      events.begin(), events.begin() + std::min(events.size(), c.events.size())),
                  c.events)
            << c.name;
        // A failed run must log exactly the listed events. The run that succeeds goes on after
        // them, so only its beginning is compared.
        if (c.result != 0) {
            EXPECT_EQ(events.size(), c.events.size()) << c.name;
            EXPECT_EQ(host.mutex->locks(), 0) << c.name;
        }
    }
}

TEST_F(SettingsDialog, WithoutAFacadeThereIsNoForm) {
    delete services.facade;
    // Cleared before the driver is created, which would otherwise be handed a dangling pointer.
    // form() goes through this pointer and cannot be used in this test.
    services.facade = nullptr;
    createDriver();
    EXPECT_EQ(run(), 211);
    EXPECT_EQ(locks(), 0);
}

TEST_F(SettingsDialog, WithoutASettingsServiceDefaultsShowAndNothingIsWritten) {
    delete services.settings;
    services.settings = nullptr;
    createDriver();
    userEnters("127.1.1.1", 0.5, 1, 1);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(services.log->matching("setText").front(), "setText IPAddress ");
    EXPECT_THAT(services.log->matching("set"),
                ElementsAre("setEnabled IPAddress 1", "setText IPAddress ",
                            "setPropertyDouble relayDuration value 1.000000",
                            "setChecked checkSafe 0", "setChecked checkMountParked 0"));
    // Applied all the same: the next run shows the new values.
    form().whileShown = nullptr;
    // Cancelled and without edits, so the values found afterwards are those the driver kept in
    // memory from the first run.
    form().pressOK = false;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(controls().texts["IPAddress"], "127.1.1.1");
    EXPECT_EQ(controls().doubles["relayDuration"], 0.5);
    EXPECT_EQ(controls().checks["checkSafe"], 1);
    EXPECT_EQ(controls().checks["checkMountParked"], 1);
}

TEST_F(SettingsDialog, PulseSecondsAreStoredAsEnteredAndAppliedInWholeMilliseconds) {
    services.settings->doubles["Talvora/RelayPulseTime"] = 0.25;
    createLinkedDriver();
    form().pressOK = false;
    run();
    EXPECT_EQ(controls().doubles["relayDuration"], 0.25);

    // The milliseconds are cut, not rounded: 0.9999 s is 999.9 ms and goes out as 999, while the
    // setting keeps 0.9999. The empty address has no effect, as the driver is linked.
    userEnters("", 0.9999, 0, 0);
    form().pressOK = true;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(services.settings->doubles["Talvora/RelayPulseTime"], 0.9999);
    controller->clearCommands();
    EXPECT_EQ(driver->dome().dapiOpen(), 0);
    EXPECT_EQ(controller->commands().back(), "!relio rlpulse 0 0 999#");
}

// A length with no 32-bit millisecond count is refused by the controller client, so it is not
// stored either: at the next start it would be refused again and the pulse fall back to 1 s.
TEST_F(SettingsDialog, ARefusedPulseLengthIsNotStored) {
    services.settings->doubles["Talvora/RelayPulseTime"] = 0.5;
    createDriver();
    form().pressOK = true;
    // 2147483.648 s is 2147483648 ms, one more than a signed 32-bit integer holds.
    for (double refused : {std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 2147483.648}) {
        userEnters(controller->address(), refused, 0, 0);
        EXPECT_EQ(run(), 0) << refused;
        EXPECT_THAT(services.log->matching("writeDouble"), ::testing::IsEmpty()) << refused;
        EXPECT_EQ(services.settings->doubles["Talvora/RelayPulseTime"], 0.5) << refused;
    }
    ASSERT_EQ(driver->dome().establishLink(), 0);
    controller->clearCommands();
    driver->dome().dapiOpen();
    // The refused lengths did not reach the running driver either: it still pulses for the 0.5 s
    // it started with.
    EXPECT_EQ(controller->commands().back(), "!relio rlpulse 0 0 500#");
}

// A host whose reads fail leaves those settings as they were.
TEST_F(SettingsDialog, FailedReadsChangeNothing) {
    // 1001 ms: read back as 1.001 s it would become 1000 ms.
    services.settings->doubles["Talvora/RelayPulseTime"] = 1.0015;
    createDriver();
    userEnters("ignored", 5.0, 1, 0);
    controls().failDoubleRead = true;
    controls().failTextRead = true;
    EXPECT_EQ(run(), 0);
    // The address is written although its text could not be read, with the value from before; the
    // pulse length is not written at all. The checkboxes were read and are stored as entered.
    EXPECT_THAT(
        services.log->matching("write"),
        ElementsAre("writeString Talvora/IpAddress " + controller->address(),
                    "writeInt Talvora/checkSafeInput3 1", "writeInt Talvora/checkSafeInput8 0"));
    ASSERT_EQ(driver->dome().establishLink(), 0);
    controller->clearCommands();
    driver->dome().dapiOpen();
    EXPECT_EQ(controller->commands().back(), "!relio rlpulse 0 0 1001#");

    // A text without a terminator is cut at the buffer's end.
    driver->dome().terminateLink();
    // The link has to be down for this part, since the address text is read only then. Of the 255
    // characters asked for, the last place goes to the terminator, which leaves 254.
    controls().failTextRead = false;
    controls().overfillText = 'h';
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(services.settings->strings["Talvora/IpAddress"], std::string(254, 'h'));
}

TEST_F(SettingsDialog, AnUnterminatedStoredAddressIsCutAtTheBuffersEnd) {
    services.settings->overfillStrings = 'a';
    createDriver();
    form().pressOK = false;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(controls().texts["IPAddress"], std::string(254, 'a'));
}

TEST_F(SettingsDialog, AnExceptionFromTheHostReleasesTheMutexThenTheForm) {
    createDriver();
    form().whileShown = [](ScriptedExchange&) { throw std::runtime_error("host failure"); };
    // The exception does not reach the caller: it comes back as a nonzero result.
    EXPECT_NE(run(), 0);
    EXPECT_FALSE(services.mutex->held());
    const auto events = services.log->events();
    // Stops the test on a shorter log, where end() - 3 would point before its beginning.
    ASSERT_GE(events.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(events.end() - 3, events.end()),
                ElementsAre("unlock", "doCommand 102", "released form"));
}
