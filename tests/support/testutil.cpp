/*
 * Lets tests act on the system around them: fresh folders, child programs, a movement lock held
 * from outside, and a bounded wait. A program's output travels through a log file, read only once
 * the child has been reaped. A folder that cannot be made throws, lockSocket records gtest
 * failures and goes on, and runProgram reports through its Outcome.
 */
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "movementlock.h"

namespace talvora::testing {

// The count includes ".", ".." and the descriptor opendir holds, so compare two calls rather than
// read one alone.
std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) {
            ++n;
        }
        ::closedir(dir);
    }
    return n;
}

TempFolder::TempFolder() {
    char pattern[] = "/tmp/talvora-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Outcome runProgram(const std::vector<std::string>& argv, const std::string& logPath,
                   const std::function<void(pid_t)>& whileRunning,
                   const std::vector<std::string>& environment) {
    Outcome outcome;
    ::truncate(logPath.c_str(), 0);
    const pid_t pid = startProgram(argv, logPath, environment);
    if (pid == 0) {
        outcome.output = "cannot start " + argv[0];
        return outcome;
    }
    // The callback must leave the child unreaped, and must end it if it would not end by itself:
    // the wait below has no limit.
    if (whileRunning) {
        whileRunning(pid);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, as does one that never started.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.output = fileText(logPath);
    return outcome;
}

std::vector<std::string> emulated(const std::string& emulator, const std::string& program) {
    std::vector<std::string> command;
    std::istringstream words(emulator);
    for (std::string word; words >> word;) {
        command.push_back(word);
    }
    command.push_back(program);
    return command;
}

std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

HeldLock lockSocket(const std::string& address, int backlog, const std::string& name) {
    HeldLock held;
    LockPaths paths;
    std::string problem;
    EXPECT_TRUE(MovementLock::pathsFor(address, paths, problem)) << problem;
    // Close-on-exec matters: a program started later would otherwise inherit the open file and
    // keep its flock alive.
    held.file = Descriptor(::open(paths.lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660));
    EXPECT_EQ(::flock(held.file.get(), LOCK_EX | LOCK_NB), 0) << paths.lockFile;
    const std::string said = name + "\n";
    EXPECT_EQ(::ftruncate(held.file.get(), 0), 0);
    EXPECT_EQ(::pwrite(held.file.get(), said.data(), said.size(), 0),
              static_cast<ssize_t>(said.size()));
    ::unlink(paths.socketFile.c_str());
    held.socket = Descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un where{};
    const socklen_t length = socketAddress(paths.socketFile, where);
    EXPECT_EQ(::bind(held.socket.get(), reinterpret_cast<const sockaddr*>(&where), length), 0);
    EXPECT_EQ(::listen(held.socket.get(), backlog), 0);
    return held;
}

bool eventually(const std::function<bool()>& met, std::chrono::milliseconds bound) {
    using namespace std::chrono_literals;
    // Only the sleeps count towards the bound, so a slow `met` stretches it. A bound of 120 ms
    // asks at 0, 50 and 100 ms, then finally at 150.
    for (auto waited = 0ms; waited < bound; waited += 50ms) {
        if (met()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return met();
}

}  // namespace talvora::testing
