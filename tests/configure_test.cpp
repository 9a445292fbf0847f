// Configuring a build folder, as a person who lacks a package does: the configure fails and
// names the package; once it is there (here, once CMake may find it again), the same folder
// configures without being wiped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil.h"

using talvora::testing::Outcome;
using talvora::testing::runProgram;
using talvora::testing::TempFolder;
using ::testing::HasSubstr;

TEST(Configure, AMissingHeaderPackageIsNamedAndNotRememberedOnceInstalled) {
    TempFolder folder;
    const std::string build = folder.path() + "/build";
    const auto configure = [&](const std::vector<std::string>& more) {
        std::vector<std::string> argv = {"cmake",
                                         "-S",
                                         TALVORA_SOURCE_DIR,
                                         "-B",
                                         build,
                                         "-G",
                                         "Ninja",
                                         "-DTALVORA_BUILD_TESTS=OFF",
                                         "-DTALVORA_BUILD_BENCHMARKS=OFF",
                                         "-DTALVORA_BUILD_INDI=OFF",
                                         "-DTALVORA_BUILD_ALPACA=OFF"};
        argv.insert(argv.end(), more.begin(), more.end());
        return runProgram(argv, folder.path() + "/cmake.txt");
    };
    for (const char* package : {"CLI11", "nlohmann_json"}) {
        SCOPED_TRACE(package);
        const Outcome missing =
            configure({std::string("-DCMAKE_DISABLE_FIND_PACKAGE_") + package + "=TRUE"});
        EXPECT_NE(missing.exitCode, 0) << missing.output;
        EXPECT_THAT(missing.output, HasSubstr("libcli11-dev and nlohmann-json3-dev"));
        const Outcome installed =
            configure({std::string("-DCMAKE_DISABLE_FIND_PACKAGE_") + package + "=FALSE"});
        EXPECT_EQ(installed.exitCode, 0) << installed.output;
    }
}
