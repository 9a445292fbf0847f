// The movement lock when its files go under its holder: a lock file removed or replaced lets no
// second program in while the holder still moves the roof, and the holder knows that its file
// is gone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "lockfiles.h"
#include "movementlock.h"
#include "testutil.h"

using talvora::LockHolder;
using talvora::MovementLock;
using ::testing::HasSubstr;

namespace {

class LockFiles : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ =
            std::getenv("TALVORA_LOCK_DIR") != nullptr ? std::getenv("TALVORA_LOCK_DIR") : "";
        ::chmod(folder.path().c_str(), 0700);
        ::setenv("TALVORA_LOCK_DIR", folder.path().c_str(), 1);
    }
    void TearDown() override {
        if (previous_.empty()) {
            ::unsetenv("TALVORA_LOCK_DIR");
        } else {
            ::setenv("TALVORA_LOCK_DIR", previous_.c_str(), 1);
        }
    }
    const talvora::testing::TempFolder folder;
    const std::string address = "127.0.0.1";

private:
    std::string previous_;
};

}  // namespace

TEST_F(LockFiles, ALockFileThatGoesUnderItsHolderLetsNobodyIn) {
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        std::function<void(const std::string& lockFile)> go;
    } cases[] = {
        {"the lock file removed", talvora::testing::removeFile},
        {"the lock file replaced by another file", talvora::testing::replaceFile},
        {"the lock file emptied and kept", [](const std::string& f) { fs::resize_file(f, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MovementLock first;
        LockHolder holder;
        std::string problem;
        ASSERT_TRUE(first.acquire(address, "first", holder, problem)) << problem;
        ASSERT_TRUE(first.stillHolds());
        c.go(first.lockFile());
        const bool replaced = std::string(c.name).find("emptied") == std::string::npos;
        EXPECT_EQ(first.stillHolds(), !replaced);

        MovementLock second;
        EXPECT_FALSE(second.acquire(address, "second", holder, problem)) << "two movers";
        EXPECT_TRUE(problem.empty()) << problem;
        EXPECT_TRUE(holder.held);
        EXPECT_TRUE(holder.credentials);
        EXPECT_EQ(holder.pid, ::getpid());
        EXPECT_TRUE(MovementLock::holderOf(address).held);

        // A stop still reaches the holder.
        EXPECT_TRUE(MovementLock::requestAbort(address, holder, problem)) << problem;
        EXPECT_TRUE(talvora::testing::eventually([&] { return first.abortRequested(); }));

        // The holder takes the lock again on the file now at the path, or lets it go.
        EXPECT_TRUE(first.acquire(address, "first", holder, problem)) << problem;
        EXPECT_TRUE(first.stillHolds());
        first.release();
        EXPECT_TRUE(second.acquire(address, "second", holder, problem)) << problem;
        EXPECT_FALSE(MovementLock::holderOf(address).name.empty());
        second.release();
    }
}

// A holder of an earlier version listens on NAME.socket, the one socket of every user (a
// plug-in loaded before an upgrade, in a host application that still runs): it is found, its
// stop reaches it, and with its lock file gone it still lets nobody in.
TEST_F(LockFiles, AHolderOnTheEarlierSocketNameIsStillFound) {
    const auto held = talvora::testing::lockSocket(address, 4, "an earlier holder");
    talvora::LockPaths paths;
    std::string problem;
    ASSERT_TRUE(MovementLock::pathsFor(address, paths, problem)) << problem;
    const std::string earlier = paths.folder + "/" + paths.name + ".socket";
    ASSERT_EQ(std::rename(paths.socketFile.c_str(), earlier.c_str()), 0);
    const LockHolder holder = MovementLock::holderOf(address);
    EXPECT_TRUE(holder.held);
    EXPECT_TRUE(holder.answered) << "its socket was not found";
    EXPECT_EQ(holder.pid, ::getpid());
    ASSERT_EQ(::unlink(paths.lockFile.c_str()), 0);
    MovementLock second;
    LockHolder found;
    EXPECT_FALSE(second.acquire(address, "second", found, problem)) << "two movers";
    EXPECT_TRUE(found.held);
    ::unlink(earlier.c_str());
}

// The folder of the lock removed under its holder: the holder knows.
TEST_F(LockFiles, AHolderKnowsWhenItsFolderWent) {
    MovementLock first;
    LockHolder holder;
    std::string problem;
    ASSERT_TRUE(first.acquire(address, "first", holder, problem)) << problem;
    std::filesystem::remove_all(folder.path());
    EXPECT_FALSE(first.stillHolds());
    first.release();
    EXPECT_FALSE(first.stillHolds());
}
