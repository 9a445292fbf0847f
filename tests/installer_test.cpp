// The installer against fake host application folders in a temporary tree.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testutil.h"

using namespace talvora::testing;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

std::string contents(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every path below `root` with its size and mode, to see that nothing changed.
std::string snapshot(const fs::path& root) {
    std::ostringstream out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        ::stat(entry.path().c_str(), &info);
        out << entry.path().string() << " " << info.st_mode << " "
            << (entry.is_regular_file() ? entry.file_size() : 0) << "\n";
    }
    return out.str();
}

}  // namespace

class Installer : public ::testing::Test {
protected:
    // A host application tree with the given plug-ins folders.
    fs::path makeHost(const std::string& name, std::vector<std::string> pluginFolders) {
        const fs::path host = fs::path(folder.path()) / name;
        fs::create_directories(host / "Resources/Common/Miscellaneous Files");
        for (const auto& p : pluginFolders) {
            fs::create_directories(host / "Resources/Common" / p / "DomePlugIns");
        }
        return host;
    }
    Outcome install(std::vector<std::string> args, std::vector<std::string> environment = {}) {
        std::vector<std::string> argv{TALVORA_SOURCE_DIR "/scripts/install-plugin", "--build",
                                      TALVORA_BINARY_DIR};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, folder.path() + "/log.txt", nullptr, environment);
    }

    TempFolder folder;
};

TEST_F(Installer, PutsTheFilesWhereTheHostLooksAndReplacesThemOnASecondRun) {
    const fs::path host = makeHost("TheSkyX", {"PlugIns", "PlugIns64"});
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(host.c_str(), 4321, 4321), 0);
    }
    for (int run = 0; run < 2; ++run) {
        const Outcome outcome = install({host.string()});
        ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
        const fs::path plugins = host / "Resources/Common/PlugIns64/DomePlugIns";
        const fs::path library = plugins / "libTalvora.so";
        const fs::path form = plugins / "Talvora.ui";
        const fs::path list = host / "Resources/Common/Miscellaneous Files/domelist Talvora.txt";
        EXPECT_EQ(fs::status(library).permissions(), fs::perms(0755));
        EXPECT_EQ(fs::status(form).permissions(), fs::perms(0644));
        EXPECT_EQ(contents(form), contents(TALVORA_SOURCE_DIR "/resources/Talvora.ui"));
        EXPECT_EQ(fs::file_size(library),
                  fs::file_size(TALVORA_BINARY_DIR "/plugin/libTalvora.so"));
        EXPECT_EQ(contents(list),
                  "2|Nocterra Astonomy|Talvora|Roll-off roof through the Talvora network relay "
                  "controller| |libTalvora||0|0|1|\n");
        // The first plug-ins folder in the host's order wins; the others stay empty.
        EXPECT_TRUE(fs::is_empty(host / "Resources/Common/PlugIns/DomePlugIns"));
        EXPECT_EQ(std::distance(fs::directory_iterator(plugins), fs::directory_iterator()), 2);
        if (root) {
            for (const auto& file : {library, form, list}) {
                struct stat info {};
                ::stat(file.c_str(), &info);
                EXPECT_EQ(info.st_uid, 4321u) << file;
            }
        }
    }
}

TEST_F(Installer, FindsTheHostFromThePathItRecords) {
    const fs::path host = makeHost("Sky App", {"PlugInsARM64"});
    const fs::path home = fs::path(folder.path()) / "home";
    const fs::path record =
        home / "Library/Application Support/Software Bisque/TheSkyX Professional Edition";
    fs::create_directories(record);
    std::ofstream(record / "TheSkyXInstallPath.txt") << host.string() << "\n";
    const Outcome outcome = install({}, {"HOME=" + home.string()});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_TRUE(fs::exists(host / "Resources/Common/PlugInsARM64/DomePlugIns/libTalvora.so"));
}

TEST_F(Installer, AMissingOrWrongFolderIsAClearErrorThatChangesNothing) {
    const fs::path noPlugins = makeHost("NoPlugIns", {});
    fs::create_directories(fs::path(folder.path()) / "NotAHost/Resources");
    const std::string before = snapshot(folder.path());
    const std::pair<std::string, std::string> cases[] = {
        {folder.path() + "/Missing", "does not exist"},
        {folder.path() + "/NotAHost", "is not the host application's folder"},
        {noPlugins.string(), "has no plug-ins folder"},
    };
    for (const auto& [target, message] : cases) {
        const Outcome outcome = install({target});
        EXPECT_EQ(outcome.exitCode, 1) << target;
        EXPECT_THAT(outcome.output, HasSubstr(message)) << target;
    }
    fs::remove(fs::path(folder.path()) / "log.txt");
    EXPECT_EQ(snapshot(folder.path()), before);
}

// Measured before: run as root, the owner change followed a DomePlugIns link out of the host's
// tree and handed the folder it led to over to the host folder's owner.
TEST_F(Installer, ALinkOutOfTheHostsTreeIsRefused) {
    const fs::path outside = fs::path(folder.path()) / "system";
    fs::create_directories(outside);
    for (const std::string linked : {"PlugIns64/DomePlugIns", "PlugIns64"}) {
        const fs::path host = makeHost("Linked" + std::to_string(linked.size()), {});
        fs::create_directories(host / "Resources/Common/PlugIns64");
        fs::remove_all(host / "Resources/Common" / linked);
        fs::create_directory_symlink(outside, host / "Resources/Common" / linked);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(host.c_str(), 4321, 4321), 0);
        }
        const std::string before = snapshot(folder.path());
        const Outcome outcome = install({host.string()});
        EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
        EXPECT_THAT(outcome.output, HasSubstr("leads out of the host's folder")) << linked;
        fs::remove(fs::path(folder.path()) / "log.txt");
        EXPECT_EQ(snapshot(folder.path()), before) << linked;
        struct stat info {};
        ::stat(outside.c_str(), &info);
        EXPECT_EQ(info.st_uid, ::geteuid()) << linked;
    }
}

// All or nothing, as its help promises. Measured before: a raw CMake error, two of the three
// files installed and no hardware list, so the host never listed the dome.
TEST_F(Installer, AFailureLeavesTheTreeAsItWas) {
    const fs::path host = makeHost("Blocked", {"PlugIns64"});
    fs::remove(host / "Resources/Common/PlugIns64/DomePlugIns");
    fs::create_directories(host / "Resources/Common/Miscellaneous Files/domelist Talvora.txt");
    const std::string before = snapshot(folder.path());
    const Outcome outcome = install({host.string()});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.output, HasSubstr("domelist Talvora.txt' is a folder; nothing was installed."));
    fs::remove(fs::path(folder.path()) / "log.txt");
    EXPECT_EQ(snapshot(folder.path()), before);

    const Outcome help = install({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.output, HasSubstr("All or nothing"));
    EXPECT_THAT(help.output, ::testing::Not(HasSubstr("set -euo")));
}
