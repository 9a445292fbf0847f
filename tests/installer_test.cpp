// The installer against fake host application folders in a temporary tree.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    return talvora::testing::fileText(file.string());
}

// Every path below `root` with its size and mode, to see that nothing changed.
// The plug-ins folder the host loads a library of this build's architecture from.
std::string pluginsFolderForThisBuild() {
    std::ifstream library(TALVORA_BINARY_DIR "/plugin/libTalvora.so", std::ios::binary);
    unsigned char header[20] = {};
    library.read(reinterpret_cast<char*>(header), sizeof header);
    switch (header[18] | (header[19] << 8)) {
        case 183:
            return "PlugInsARM64";
        case 40:
            return "PlugInsARM32";
        default:
            return "PlugIns64";
    }
}

void chownTree(const fs::path& root, uid_t uid) {
    ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    }
}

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
    const std::string plugins = pluginsFolderForThisBuild();
    const fs::path host = makeHost("TheSkyX", {"PlugIns", "PlugIns64", plugins});
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
        chownTree(host, 4321);
    }
    for (int run = 0; run < 2; ++run) {
        const Outcome outcome = install({host.string()});
        ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
        const fs::path dome = host / "Resources/Common" / plugins / "DomePlugIns";
        const fs::path library = dome / "libTalvora.so";
        const fs::path form = dome / "Talvora.ui";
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
        EXPECT_EQ(std::distance(fs::directory_iterator(dome), fs::directory_iterator()), 2);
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
    const fs::path host = makeHost("Sky App", {pluginsFolderForThisBuild()});
    const fs::path home = fs::path(folder.path()) / "home";
    const fs::path record =
        home / "Library/Application Support/Software Bisque/TheSkyX Professional Edition";
    fs::create_directories(record);
    std::ofstream(record / "TheSkyXInstallPath.txt") << host.string() << "\n";
    const Outcome outcome = install({}, {"HOME=" + home.string()});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_TRUE(fs::exists(host / "Resources/Common" / pluginsFolderForThisBuild() /
                           "DomePlugIns/libTalvora.so"));

    // Under sudo, the invoking user's home is searched, not root's.
    if (::geteuid() == 0) {
        const Outcome sudo = install({}, {"HOME=" + home.string(), "SUDO_USER=nobody"});
        EXPECT_EQ(sudo.exitCode, 1);
        EXPECT_THAT(sudo.output, HasSubstr("cannot find the host application under /nonexistent"));
        // A test run under sudo passes on nothing of sudo's caller: the installer searches
        // the test's home. Measured before: 'sudo ./run-tests' searched the caller's.
        ::setenv("SUDO_USER", "nobody", 1);
        const Outcome inherited = install({}, {"HOME=" + home.string()});
        ::unsetenv("SUDO_USER");
        EXPECT_EQ(inherited.exitCode, 0) << inherited.output;
    }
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
    const std::string mine = pluginsFolderForThisBuild();
    for (const std::string& linked : {mine + "/DomePlugIns", mine}) {
        const fs::path host = makeHost("Linked" + std::to_string(linked.size()), {});
        fs::create_directories(host / "Resources/Common" / mine);
        fs::remove_all(host / "Resources/Common" / linked);
        fs::create_directory_symlink(outside, host / "Resources/Common" / linked);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
            chownTree(host, 4321);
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
    const fs::path host = makeHost("Blocked", {pluginsFolderForThisBuild()});
    fs::remove(host / "Resources/Common" / pluginsFolderForThisBuild() / "DomePlugIns");
    fs::create_directories(host / "Resources/Common/Miscellaneous Files/domelist Talvora.txt");
    const std::string before = snapshot(folder.path());
    const Outcome outcome = install({host.string()});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.output,
                HasSubstr("domelist Talvora.txt' is a folder; nothing was installed."));
    fs::remove(fs::path(folder.path()) / "log.txt");
    EXPECT_EQ(snapshot(folder.path()), before);

    const Outcome help = install({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.output, HasSubstr("All or nothing"));
    EXPECT_THAT(help.output, ::testing::Not(HasSubstr("set -euo")));
    // Each way to call it on a line of its own, every option in the usage line.
    EXPECT_THAT(help.output,
                ::testing::ContainsRegex("\nusage: [^ ]+ \\[--from DIR \\| --build DIR\\] "
                                         "\\[HOST_FOLDER\\]\n +[^ ]+ --version \\| --help\n"));
}

// Measured before: with PlugInsARM32 and PlugInsARM64 both present, the x86-64 library went
// into PlugInsARM32 without a word.
TEST_F(Installer, TheLibraryGoesIntoTheFolderOfItsArchitectureOrNowhere) {
    const std::string mine = pluginsFolderForThisBuild();
    const fs::path all = makeHost("All", {"PlugIns", "PlugInsARM32", "PlugInsARM64", "PlugIns64"});
    const Outcome outcome = install({all.string()});
    ASSERT_EQ(outcome.exitCode, 0) << outcome.output;
    for (const char* other : {"PlugIns", "PlugInsARM32", "PlugInsARM64", "PlugIns64"}) {
        EXPECT_EQ(fs::exists(all / "Resources/Common" / other / "DomePlugIns/libTalvora.so"),
                  other == mine)
            << other;
    }

    std::vector<std::string> others;
    for (const char* folder : {"PlugIns", "PlugInsARM32", "PlugInsARM64", "PlugIns64"}) {
        const bool fits =
            folder == mine || (mine == "PlugIns64" && std::string(folder) == "PlugIns");
        if (!fits) {
            others.push_back(folder);
        }
    }
    const fs::path wrong = makeHost("Wrong", others);
    const std::string before = snapshot(wrong);
    const Outcome refused = install({wrong.string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.output, HasSubstr("which goes into " + mine));
    for (const auto& other : others) {
        EXPECT_THAT(refused.output, HasSubstr(other));
    }
    EXPECT_EQ(snapshot(wrong), before);

    const Outcome nowhere = install({"--from", folder.path() + "/nowhere", all.string()});
    EXPECT_EQ(nowhere.exitCode, 1);
    EXPECT_THAT(nowhere.output, HasSubstr("holds no plug-in"));
    EXPECT_THAT(nowhere.output, ::testing::Not(HasSubstr("build the plug-in first")));
    const Outcome version = install({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_THAT(version.output, HasSubstr("install-plugin 1."));
}

// Measured before: the owner of the host's folder made root overwrite and chmod a root-owned
// file, by replacing each temporary file in DomePlugIns with a link to it during the install.
TEST_F(Installer, RunAsRootItWritesNothingTheFoldersOwnerCouldNot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, and another user to plant the links: run it as root "
                        "(sudo build/tests/installer_test), as a root login's ./run-tests does";
    }
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const fs::path victim = fs::path(folder.path()) / "victim";
    std::ofstream(victim) << "root's own\n";
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const fs::path host = makeHost("Owned", {pluginsFolderForThisBuild()});
    chownTree(host, 65534);
    const fs::path dome = host / "Resources/Common" / pluginsFolderForThisBuild() / "DomePlugIns";
    const fs::path lists = host / "Resources/Common/Miscellaneous Files";
    // The folder's owner, as fast as a shell goes: every temporary file becomes a link.
    const std::string loop = "end=$((SECONDS + 30)); while [ $SECONDS -lt $end ]; do for f in '" +
                             dome.string() + "'/.talvora-install.* '" + lists.string() +
                             "'/.talvora-install.*; do [ -e \"$f\" ] && "
                             "[ ! -L \"$f\" ] && ln -sfn '" +
                             victim.string() + "' \"$f\"; done; done";
    const pid_t planter = startProgram(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c", loop},
        folder.path() + "/planter.log");
    ASSERT_NE(planter, 0);
    // Also through a link of root's own to the folder: its owner is the folder's, not the link's.
    const fs::path link = fs::path(folder.path()) / "Through";
    fs::create_directory_symlink(host, link);
    int installed = 0;
    for (int run = 0; run < 40; ++run) {
        installed += install({(run % 2 == 0 ? host : link).string()}).exitCode == 0 ? 1 : 0;
    }
    ::kill(planter, SIGTERM);
    ::waitpid(planter, nullptr, 0);
    EXPECT_EQ(contents(victim), "root's own\n");
    struct stat info {};
    ::stat(victim.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    // What was installed belongs to the folder's owner, who wrote it.
    if (installed > 0) {
        ::lstat((dome / "libTalvora.so").c_str(), &info);
        EXPECT_EQ(info.st_uid, 65534u);
    }
}

// Root works as the user of each folder it writes in, not of the top one alone (measured
// before: in a root-owned folder with mode 1777 holding a user's subfolders, root installed as
// root), refuses a tree of root's that others may write in, and reads the recorded host path as
// the user whose home holds it (measured before: made a link to a file only root may read, its
// first line was printed in the error).
TEST_F(Installer, RunAsRootItActsAsTheUserOfEveryFolderAndOfTheRecord) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, and other users: run it as root "
                        "(sudo build/tests/installer_test), as a root login's ./run-tests does";
    }
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const fs::path shared = makeHost("Shared", {pluginsFolderForThisBuild()});
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    chownTree(shared / "Resources", 65534);
    const Outcome installed = install({shared.string()});
    ASSERT_EQ(installed.exitCode, 0) << installed.output;
    struct stat info {};
    ASSERT_EQ(::lstat((shared / "Resources/Common" / pluginsFolderForThisBuild() /
                       "DomePlugIns/libTalvora.so")
                          .c_str(),
                      &info),
              0);
    EXPECT_EQ(info.st_uid, 65534u);

    const fs::path open = makeHost("Open", {pluginsFolderForThisBuild()});
    ASSERT_EQ(::chmod((open / "Resources/Common").c_str(), 0777), 0);
    const Outcome refused = install({open.string()});
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_THAT(refused.output, HasSubstr("may be written by other users"));

    // A user whose home holds the record, a link to a file of root's alone.
    const std::string user = "talvora-itest";
    const fs::path home = fs::path(folder.path()) / "userhome";
    const fs::path record =
        home / "Library/Application Support/Software Bisque/TheSkyX Professional Edition";
    fs::create_directories(record);
    const fs::path secret = fs::path(folder.path()) / "secret";
    std::ofstream(secret) << "TOPSECRET-line-1\n";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    fs::create_symlink(secret, record / "TheSkyXInstallPath.txt");
    if (std::system(("useradd --system --no-create-home --home-dir '" + home.string() + "' " +
                     user + " 2>/dev/null")
                        .c_str()) != 0) {
        GTEST_SKIP() << "useradd could not make a user for the record";
    }
    const Outcome recorded = install({}, {"HOME=/root", "SUDO_USER=" + user});
    (void)std::system(("userdel " + user).c_str());
    EXPECT_EQ(recorded.exitCode, 1) << recorded.output;
    EXPECT_THAT(recorded.output, Not(HasSubstr("TOPSECRET")));
}
