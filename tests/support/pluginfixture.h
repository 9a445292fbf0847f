#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fakecontroller.h"
#include "fakehost.h"

namespace talvora::testing {

// The plug-in loaded as the host loads it, a fake host's services and a fake controller.
class PluginTest : public ::testing::Test {
protected:
    PluginTest()
        : controller(
              std::make_unique<FakeController>(nextLoopbackAddress(), nextLoopbackAddress())) {}

    // Creates the driver, its stored address pointing at the fake controller.
    void createDriver() {
        if (services.settings != nullptr) {
            services.settings->strings["Talvora/IpAddress"] = controller->address();
        }
        driver = std::make_unique<HostDriver>(plugin, services);
    }
    // Creates and links the driver, then forgets the link check's command and mutex use.
    void createLinkedDriver() {
        createDriver();
        ASSERT_EQ(driver->dome().establishLink(), 0);
        controller->clearCommands();
        services.log->clear();
        lockBaseline = locks();
    }
    // Locks and unlocks of the host's mutex, after the link of createLinkedDriver.
    int locks() const {
        return services.mutex != nullptr ? services.mutex->locks() - lockBaseline : 0;
    }
    int unlocks() const {
        return services.mutex != nullptr ? services.mutex->unlocks() - lockBaseline : 0;
    }
    int lockBaseline = 0;

    PluginLibrary plugin;
    HostServices services;
    std::unique_ptr<FakeController> controller;
    std::unique_ptr<HostDriver> driver;  // last, so it goes first, with the services it owns
};

}  // namespace talvora::testing
