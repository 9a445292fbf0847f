// The pure parts of the controller client: reply splitting, the error token, the value of an
// input field, the pulse command and the pulse length. No sockets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ctalvora.h"
#include "protocol.h"

using talvora::CTalvora;
using talvora::ReplyFields;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Feeds fixed texts and numbers to the functions that take controller replies apart and build the
// pulse command, and compares the results with tables. Splitting, the error search and number
// parsing cover the reply side; the pulse command and the stored pulse length cover the sending
// side. Where a call may leave old data in place, the test first plants a value that differs from
// the default or the expected result. No link is made, so the cases can run in any order.
TEST(SplitFields, CutsAtEverySeparatorButATrailingOne) {
    struct Case {
        const char* text;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"a::b", {"a", "", "b"}},
        {"a:", {"a"}},
        {"a::", {"a", ""}},
        {":", {""}},
        {":a", {"", "a"}},
        {"a", {"a"}},
        {"!relio sndgrd 0 0:1", {"!relio sndgrd 0 0", "1"}},
    };
    for (const Case& c : cases) {
        // Five old entries, more than any case yields, so entries left over from the earlier
        // content would show up in the comparison.
        ReplyFields fields{"stale", "entries", "from", "before", "go"};
        EXPECT_EQ(CTalvora::parseFields(c.text, fields, ':'), 0) << c.text;
        EXPECT_THAT(fields, ElementsAreArray(c.fields)) << c.text;
    }
}

TEST(SplitFields, EmptyTextFailsAndKeepsTheList) {
    ReplyFields fields{"kept"};
    EXPECT_EQ(CTalvora::parseFields("", fields, ':'), 6);
    EXPECT_THAT(fields, ElementsAre("kept"));
}

TEST(ErrorToken, OnlyTheLowerCaseWordAnywhere) {
    // A plain substring search: "terror" fails because it contains "error", while other capitals
    // or gaps between the letters pass.
    for (const char* failing : {"error", "terror", "errors", "x error 5"}) {
        EXPECT_TRUE(talvora::hasErrorToken(failing)) << failing;
    }
    for (const char* passing : {"ERROR", "Error", "err", "", "e r r o r"}) {
        EXPECT_FALSE(talvora::hasErrorToken(passing)) << passing;
    }
}

TEST(InputValue, LeadingNumberWithWhiteSpaceAndOneSign) {
    struct Case {
        const char* field;
        std::optional<int> value;
    };
    // Parsing stops at the first character after the digits, so "1;" gives 1. White space may
    // stand before the sign but not after it, and a value outside the range of int gives no number
    // instead of a clipped one.
    const Case cases[] = {
        {"1", 1},
        {" 1", 1},
        {"\t\n\v\f\r1", 1},
        {"+1", 1},
        {"01", 1},
        {"1;", 1},
        {"-1", -1},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<int>::min()},
        // No number, or none that fits: neither 0 nor 1, so never "open" and never "safe".
        {"", std::nullopt},
        {" ", std::nullopt},
        {"x1", std::nullopt},
        {"+-1", std::nullopt},
        {"-+1", std::nullopt},
        {"- 1", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(talvora::parseInputValue(c.field), c.value) << '"' << c.field << '"';
    }
}

TEST(PulseCommand, PrefixDecimalMillisecondsTerminator) {
    EXPECT_EQ(talvora::relayPulseCommand(1000), "!relio rlpulse 0 0 1000#");
    // The prefix with its last space is 19 characters, the number 4 and the terminator 1.
    EXPECT_EQ(talvora::relayPulseCommand(1000).size(), 24u);
    EXPECT_EQ(talvora::relayPulseCommand(750), "!relio rlpulse 0 0 750#");
    EXPECT_EQ(talvora::relayPulseCommand(0), "!relio rlpulse 0 0 0#");
    EXPECT_EQ(talvora::relayPulseCommand(-5), "!relio rlpulse 0 0 -5#");
    EXPECT_EQ(talvora::relayPulseCommand(2147483647), "!relio rlpulse 0 0 2147483647#");
}

TEST(RelayPulseTime, SecondsKeptAsTruncatedMilliseconds) {
    struct Case {
        double seconds;
        int milliseconds;
    };
    // Fractions are cut toward zero, not rounded: 0.9999 s is 999.9 ms and is kept as 999.
    const Case cases[] = {
        {0.75, 750},
        {1.5, 1500},
        {0.0015, 1},
        {0.0004, 0},
        {0.25, 250},
        {0.9999, 999},
        // 2.01 * 1000.0 is just below 2010 in double precision.
        {2.01, 2009},
        {-0.5, -500},
        {0.0, 0},
        {2147483.647, 2147483647},
    };
    for (const Case& c : cases) {
        CTalvora device;
        device.setRelayPulseTime(c.seconds);
        EXPECT_EQ(device.getRelayPulseTimeMs(), c.milliseconds) << c.seconds;
    }
    CTalvora device;
    EXPECT_EQ(device.getRelayPulseTimeMs(), 1000);
    EXPECT_DOUBLE_EQ(device.getRelayPulseTime(), 1.0);
    device.setRelayPulseTime(1.5);
    EXPECT_DOUBLE_EQ(device.getRelayPulseTime(), 1.5);
    device.setRelayPulseTime(0.001);
    EXPECT_DOUBLE_EQ(device.getRelayPulseTime(), 0.001);
}

TEST(RelayPulseTime, ValuesWithoutAMillisecondCountKeepThePreviousLength) {
    // 2147483.648 s is 2147483648 ms, one more than an int holds. Converting such a double, or
    // NaN, to int is undefined in C++, so the setter has to refuse it beforehand.
    const double kept[] = {
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        2147483.648,
        -2147483.649,
        1e300,
        -1e300,
        std::numeric_limits<double>::max(),
    };
    for (double seconds : kept) {
        CTalvora device;
        // 300 differs from the default 1000, so the check tells a kept value from a reset one.
        device.setRelayPulseTime(0.3);
        device.setRelayPulseTime(seconds);
        EXPECT_EQ(device.getRelayPulseTimeMs(), 300) << seconds;
    }
}

TEST(Interlocks, SwitchesStoreAndReturn) {
    CTalvora device;
    EXPECT_FALSE(device.getCheckSafe());
    EXPECT_FALSE(device.getCheckMountParked());
    device.setCheckSafe(true);
    device.setCheckMountParked(true);
    EXPECT_TRUE(device.getCheckSafe());
    EXPECT_TRUE(device.getCheckMountParked());
}
