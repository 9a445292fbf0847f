// The plug-in as the host sees it: loaded with dlopen, created through its factory, called
// through its interface views. Entry points, settings at construction, views, link and
// identity.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "elffile.h"
#include "pluginfixture.h"
#include "testutil.h"

using namespace talvora::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The matcher accepts any order but no extras, so a helper symbol that leaks out of the library
// fails this test just as a missing entry point does.
TEST(PluginLibraryFile, ExportsOnlyItsTwoEntryPoints) {
    ElfInfo elf;
    std::string problem;
    ASSERT_TRUE(readElf(TALVORA_SHIPPED_PLUGIN_PATH, elf, problem)) << problem;
    EXPECT_THAT(elf.exported, UnorderedElementsAre("sbPlugInName2", "sbPlugInFactory2"));
}

// The plug-in that ships loads on the Raspberry Pis people run (Raspberry Pi OS bullseye:
// glibc 2.31, the C++ library of GCC 10), on every architecture we build for; a static C++ library
// would raise the glibc floor to the build machine's own.
TEST(PluginLibraryFile, NeedsNoSymbolVersionNewerThanBullseyeHas) {
    if (TALVORA_SANITIZED) {
        GTEST_SKIP() << "a sanitizer build is not the library we ship";
    }
    ElfInfo elf;
    std::string problem;
    ASSERT_TRUE(readElf(TALVORA_SHIPPED_PLUGIN_PATH, elf, problem)) << problem;
    // A dynamic dependency on the C++ library shows that it was not linked in statically.
    EXPECT_THAT(elf.needed, ::testing::Contains("libstdc++.so.6"));
    std::size_t checked = 0;
    for (const auto& [file, versions] : elf.versions) {
        for (const std::string& v : versions) {
            // Each version string goes through all three checks, so the underscore in the prefix
            // matters: GLIBCXX_3.4.28 must not be measured against the 2.31 limit meant for GLIBC_
            // names.
            EXPECT_FALSE(versionAbove(v, "GLIBC_", "2.31")) << file << " " << v;
            EXPECT_FALSE(versionAbove(v, "GLIBCXX_", "3.4.28")) << file << " " << v;
            EXPECT_FALSE(versionAbove(v, "CXXABI_", "1.3.12")) << file << " " << v;
            // Counts strings that begin with GLIBC, which takes in both the GLIBC_ and the
            // GLIBCXX_ families but not CXXABI_.
            checked += v.rfind("GLIBC", 0) == 0 ? 1 : 0;
        }
    }
    // With no versions read the loops above would pass without checking anything, so at least one
    // must have been seen.
    EXPECT_GT(checked, 0u);
}

TEST_F(PluginTest, NameIsGivenToTheHost) {
    HostText name;
    EXPECT_EQ(plugin.name(name), 0);
    EXPECT_EQ(name.value, "X2Dome Talvora");
}

// A settings service that checks, while the driver is being built, what the factory's out
// argument holds.
class WatchingSettings : public FakeSettings {
public:
    WatchingSettings(std::shared_ptr<CallLog> log, void** out)
        : FakeSettings(std::move(log)), out_(out) {}
    // Copies the host's out variable at the moment the driver asks for a double, which is its
    // first settings call during construction, then answers as the fake would.
    double readDouble(const char* section, const char* key, const double& fallback) override {
        seenDuringConstruction = *out_;
        return FakeSettings::readDouble(section, key, fallback);
    }
    // Starts as a non-null marker, so a null found later proves both that the read took place and
    // that the variable was already cleared by then.
    void* seenDuringConstruction = reinterpret_cast<void*>(1);

private:
    void** out_;
};

TEST_F(PluginTest, FactoryWritesNullFirstThenTheDriverAndNeverTouchesItsSeventhArgument) {
    // Non-null on purpose: the null that the settings service sees can then only have been written
    // by the factory.
    void* out = reinterpret_cast<void*>(1);
    auto* settings = new WatchingSettings(services.log, &out);
    // Anything may stand in the seventh place: a pointer the driver used would crash here.
    auto* reserved = reinterpret_cast<HostReservedInterface*>(0x10);
    const int index = 3;
    EXPECT_EQ(plugin.factory("selection", index, nullptr, nullptr, nullptr, settings, reserved,
                             nullptr, nullptr, &out),
              0);
    // Has to be checked before the driver is deleted, because the driver owns the settings object
    // and deletes it too.
    EXPECT_EQ(settings->seenDuringConstruction, nullptr);
    ASSERT_NE(out, nullptr);
    auto* dome = static_cast<DomeDriverInterface*>(out);
    EXPECT_EQ(dome->deviceType(), 5);
    delete dome;
    EXPECT_THAT(services.log->matching("delete"), ElementsAre("delete settings"));
}

TEST_F(PluginTest, ConstructionReadsTheFourSettingsInOrderWithTheirDefaults) {
    createDriver();
    // The matcher is ordered and complete: an added, dropped or moved read fails it, and so does a
    // changed default.
    EXPECT_THAT(
        services.log->events(),
        ElementsAre("readDouble Talvora/RelayPulseTime 1.000000",
                    "readString Talvora/IpAddress 192.168.1.123 255",
                    "readInt Talvora/checkSafeInput3 0", "readInt Talvora/checkSafeInput8 0"));
    // Construction must neither take the mutex nor talk to the controller; that starts with the
    // link.
    EXPECT_EQ(locks(), 0);
    EXPECT_TRUE(controller->commands().empty());
}

// Settings are read once, at construction, so each case fills in its own host before building a
// driver. The pulse time is stored in seconds and sent in milliseconds: 0.25 becomes 250. The
// input numbers in the keys are one above those on the wire, so checkSafeInput3 leads to "sndgrd 0
// 2" and checkSafeInput8 to "sndgrd 0 7". The expected lists are in sending order, with the input
// queries ahead of the pulse.
TEST_F(PluginTest, StoredSettingsReachTheController) {
    struct Case {
        double seconds;
        int checkSafe;
        int checkMountParked;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {0.25, 0, 0, {"!relio sndgrd 0 0#", "!relio sndgrd 0 1#", "!relio rlpulse 0 0 250#"}},
        {1.0,
         1,
         1,
         {"!relio sndgrd 0 0#", "!relio sndgrd 0 1#", "!relio sndgrd 0 2#", "!relio sndgrd 0 7#",
          "!relio rlpulse 0 0 1000#"}},
        // Only exactly 1 turns an interlock on.
        {1.0, 2, -1, {"!relio sndgrd 0 0#", "!relio sndgrd 0 1#", "!relio rlpulse 0 0 1000#"}},
    };
    for (const Case& c : cases) {
        HostServices host;
        host.settings->doubles["Talvora/RelayPulseTime"] = c.seconds;
        host.settings->ints["Talvora/checkSafeInput3"] = c.checkSafe;
        host.settings->ints["Talvora/checkSafeInput8"] = c.checkMountParked;
        host.settings->strings["Talvora/IpAddress"] = controller->address();
        HostDriver dome(plugin, host);
        ASSERT_EQ(dome->establishLink(), 0);
        // Drops what linking sent, so that the comparison below covers the open command alone.
        controller->clearCommands();
        EXPECT_EQ(dome->dapiOpen(), 0);
        EXPECT_EQ(controller->commands(), c.sent) << c.seconds;
    }
}

TEST_F(PluginTest, WithoutASettingsServiceTheAddressIsEmpty) {
    delete services.settings;
    // Cleared as well as deleted, so that the driver is built with no settings service rather than
    // with a dangling pointer.
    services.settings = nullptr;
    createDriver();
    // The default address is not used in this case. The code differs from the 203 that a bad
    // version reply gives.
    EXPECT_EQ(driver->dome().establishLink(), 201);
    EXPECT_FALSE(driver->dome().isLinked());
}

TEST_F(PluginTest, ViewsAnswerForTheirOptionalInterfaces) {
    createDriver();
    void* view = reinterpret_cast<void*>(1);
    EXPECT_EQ(driver->dome().queryAbstraction("com.bisque.TheSkyX.ModalSettingsDialogInterface/1.0",
                                              &view),
              0);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(static_cast<ModalSettingsDialogInterface*>(view)->initModalSettingsDialog(), 0);

    // Reset so that the pointer left by the first query cannot pass for an answer to the second.
    view = nullptr;
    EXPECT_EQ(driver->dome().queryAbstraction(
                  "com.bisque.TheSkyX.DomeHasHighlyRelaibleOpenCloseSensors/1.0", &view),
              0);
    EXPECT_NE(view, nullptr);

    // An unknown name is not an error: the call still returns 0, and the null pointer is the only
    // sign. A caller must therefore test the pointer, not the result.
    for (const char* unanswered :
         {"com.bisque.TheSkyX.X2GUIEventInterface/1.0", "com.bisque.TheSkyX.Unknown/1.0",
          "com.bisque.thesky.modalsettingsdialoginterface/1.0", ""}) {
        view = reinterpret_cast<void*>(1);
        EXPECT_EQ(driver->dome().queryAbstraction(unanswered, &view), 0);
        EXPECT_EQ(view, nullptr) << unanswered;
    }
}

TEST_F(PluginTest, IdentityIsConstantLinkedOrNot) {
    createDriver();
    // Unlinked comes first because the same driver serves both passes and is linked at the start
    // of the second.
    for (const bool linked : {false, true}) {
        if (linked) {
            ASSERT_EQ(driver->dome().establishLink(), 0);
        }
        const DomeDriverInterface& dome = driver->dome();
        HardwareInfoInterface& hardware = driver->dome();
        DriverInfoInterface& info = driver->dome();
        HostText shortName, longName, description, model, detailed;
        dome.deviceInfoNameShort(shortName);
        hardware.deviceInfoNameLong(longName);
        hardware.deviceInfoDetailedDescription(description);
        hardware.deviceInfoModel(model);
        info.driverInfoDetailedInfo(detailed);
        EXPECT_EQ(shortName.value, "Talvora RoR controller");
        EXPECT_EQ(longName.value, "Nocterra Astonomy Talvora controller");
        EXPECT_EQ(description.value, "Nocterra Astonomy Talvora controller");
        EXPECT_EQ(model.value, "Nocterra Astonomy Talvora");
        EXPECT_EQ(detailed.value, "Talvora RoR controller X2 plugin by Ferrandel");
        EXPECT_EQ(info.driverInfoVersion(), 1.0);
        EXPECT_EQ(driver->dome().deviceType(), 5);
        const LinkInterface& link = driver->dome();
        EXPECT_FALSE(link.isEstablishLinkAbortable());
        EXPECT_EQ(link.isLinked(), linked);
    }
}

TEST_F(PluginTest, FirmwareVersionIsAskedAfreshWhileLinked) {
    createDriver();
    // One text object is reused for all three queries, so each answer must overwrite the one
    // before.
    HostText version;
    driver->dome().deviceInfoFirmwareVersion(version);
    EXPECT_EQ(version.value, "N/A");
    EXPECT_EQ(locks(), 0);
    EXPECT_TRUE(controller->commands().empty());

    ASSERT_EQ(driver->dome().establishLink(), 0);
    controller->always("!seletek version#", text("!seletek version:3.1#"));
    driver->dome().deviceInfoFirmwareVersion(version);
    EXPECT_EQ(version.value, "3.1");

    // Silence while linked gives an empty text, neither the earlier 3.1 nor the N/A of an unlinked
    // driver.
    controller->always("!seletek version#", silent());
    Stopwatch watch;
    driver->dome().deviceInfoFirmwareVersion(version);
    EXPECT_EQ(version.value, "");
    // Shows that the driver really waited for a reply; the bound lies below the 500 ms quiet
    // window that the reply assembler's tests expect.
    EXPECT_GE(watch.elapsed(), 400ms);
    // One lock for establishing the link and one for each of the two linked queries. The unlinked
    // query took none. The version command is counted three times for the same reason, since
    // linking sends it too.
    EXPECT_EQ(locks(), 3);
    EXPECT_EQ(unlocks(), 3);
    EXPECT_EQ(controller->count("!seletek version#"), 3u);
}

TEST_F(PluginTest, LinkFollowsTheLastEstablishLink) {
    createDriver();
    LinkInterface& link = driver->dome();
    EXPECT_EQ(link.terminateLink(), 0);
    EXPECT_FALSE(link.isLinked());
    EXPECT_EQ(link.establishLink(), 0);
    EXPECT_TRUE(link.isLinked());
    EXPECT_EQ(link.establishLink(), 0);
    EXPECT_TRUE(link.isLinked());

    controller->always("!seletek version#", text("!seletek version:error#"));
    // A failed attempt also ends the link that was up before it.
    EXPECT_EQ(link.establishLink(), 203);
    EXPECT_FALSE(link.isLinked());
    controller->always("!seletek version#", text("!seletek version:2.3#"));
    EXPECT_EQ(link.establishLink(), 0);
    EXPECT_EQ(link.terminateLink(), 0);
    EXPECT_FALSE(link.isLinked());
    // Four calls to establishLink and two to terminateLink take one lock each, including the
    // attempt that fails and the terminate with no link up. isLinked takes none.
    EXPECT_EQ(locks(), 6);
    EXPECT_EQ(unlocks(), 6);
    EXPECT_FALSE(services.mutex->held());
}

TEST_F(PluginTest, TheDriverDeletesTheServicesItOwnsInOrder) {
    createDriver();
    driver->destroy();
    // Sleeper, settings and mutex go in the order of their places in the factory call: fifth,
    // sixth and eighth.
    EXPECT_THAT(services.log->matching("delete"),
                ElementsAre("delete serX", "delete facade", "delete form", "delete sleeper",
                            "delete settings", "delete mutex", "delete tickCount"));
}

TEST_F(PluginTest, DestroyingThroughAnotherViewDeletesTheSameObject) {
    HostServices some(false);
    some.sleeper = new HeldService<SleeperInterface>(some.log, "sleeper");
    some.mutex = new FakeMutex(some.log);
    void* out = nullptr;
    plugin.factory("", some.instanceIndex, nullptr, nullptr, some.sleeper, nullptr, nullptr,
                   some.mutex, nullptr, &out);
    // Set by hand because the factory is called directly here: from now on the driver owns the
    // sleeper and the mutex, and a second delete by the host would be a double free.
    some.handedOver = true;
    ModalSettingsDialogInterface* dialog = nullptr;
    auto* dome = static_cast<DomeDriverInterface*>(out);
    void* view = nullptr;
    dome->queryAbstraction("com.bisque.TheSkyX.ModalSettingsDialogInterface/1.0", &view);
    dialog = static_cast<ModalSettingsDialogInterface*>(view);
    // Works only while this interface has a virtual destructor, through which the whole driver is
    // destroyed. The other view must not be used or deleted afterwards.
    delete dialog;
    EXPECT_THAT(some.log->matching("delete"), ElementsAre("delete sleeper", "delete mutex"));
}

TEST_F(PluginTest, TwoDriversInOneProcessShareNothing) {
    FakeController other(nextLoopbackAddress(), nextLoopbackAddress());
    HostServices otherHost;
    otherHost.settings->strings["Talvora/IpAddress"] = other.address();
    otherHost.settings->doubles["Talvora/RelayPulseTime"] = 0.5;
    createDriver();
    HostDriver second(plugin, otherHost);
    ASSERT_EQ(driver->dome().establishLink(), 0);
    ASSERT_EQ(second->establishLink(), 0);
    controller->clearCommands();
    other.clearCommands();

    EXPECT_EQ(second->dapiOpen(), 0);
    // Ending the first driver's link must leave the second one linked.
    EXPECT_EQ(driver->dome().terminateLink(), 0);
    EXPECT_TRUE(second->isLinked());
    EXPECT_EQ(second->dapiSync(5.0, 6.0), 0);
    double azimuth = 0;
    double elevation = 0;
    ASSERT_EQ(driver->dome().establishLink(), 0);
    EXPECT_EQ(driver->dome().dapiGetAzEl(&azimuth, &elevation), 0);
    // The second driver was synced to azimuth 5.0; the first must still report its own 0.
    EXPECT_EQ(azimuth, 0.0);
    // The 0.5 seconds stored for the second host give a 500 ms pulse on its controller only.
    EXPECT_EQ(other.count("!relio rlpulse 0 0 500#"), 1u);
    EXPECT_EQ(controller->count("!relio rlpulse 0 0 1000#"), 0u);
    // The first driver locks for establish, terminate, establish and the position query, which
    // makes four; the second for establish, open and sync, which makes three. A shared mutex would
    // mix these counts.
    EXPECT_EQ(services.mutex->locks(), 4);
    EXPECT_EQ(otherHost.mutex->locks(), 3);
}
