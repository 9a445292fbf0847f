#include "testutil.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "movementlock.h"

namespace talvora::testing {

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
    if (whileRunning) {
        whileRunning(pid);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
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

Descriptor lockSocket(const std::string& address, int backlog) {
    Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un where{};
    const socklen_t length = MovementLock::socketAddress(address, where);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where), length), 0);
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    return fd;
}

}  // namespace talvora::testing
