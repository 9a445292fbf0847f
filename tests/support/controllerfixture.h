#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ctalvora.h"
#include "fakecontroller.h"

namespace talvora::testing {

// A controller client and a fake controller on fresh loopback addresses.
class ControllerTest : public ::testing::Test {
protected:
    ControllerTest()
        : controller(
              std::make_unique<FakeController>(nextLoopbackAddress(), nextLoopbackAddress())) {}

    // Links the client (the default version reply) and forgets the link check's command.
    void link() {
        ASSERT_EQ(device.Connect(controller->address()), 0);
        controller->clearCommands();
    }

    std::unique_ptr<FakeController> controller;
    CTalvora device;
};

}  // namespace talvora::testing
