/*
 * Starts child programs with posix_spawnp and ends them again. startProgram prepares the child's
 * streams, arguments and environment in local storage that must last until the spawn call returns.
 * The pid it gives has to be reaped, by stopProgram or by the caller's own waitpid.
 */
#include "program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace talvora::tools {

pid_t startProgram(const std::vector<std::string>& argv, const std::string& logPath,
                   const std::vector<std::string>& environment) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order added: standard output must already be the log when standard
    // error is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The pointers lead into these strings, so args must not change once they are collected.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    std::vector<std::string> env = environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string inherited = *e;
        // The name keeps its '=', so a given "PATH=/x" replaces PATH but leaves PATHEXT alone.
        const std::string name = inherited.substr(0, inherited.find('=') + 1);
        // What sudo tells of its caller is the caller's, not the started program's: a test run
        // under sudo would otherwise send an installer to the caller's home.
        bool replaced = name.rfind("SUDO_", 0) == 0;
        for (const auto& given : environment) {
            replaced = replaced || given.rfind(name, 0) == 0;
        }
        if (!replaced) {
            env.push_back(inherited);
        }
    }
    std::vector<char*> envPointers;
    for (auto& e : env) {
        envPointers.push_back(e.data());
    }
    envPointers.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns an error number, not -1, so zero is the sole success.
    const int spawned =
        posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, pointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : 0;
}

int stopProgram(pid_t& pid) {
    // kill would take 0 as the caller's whole process group and -1 as every process it may signal.
    if (pid <= 0) {
        return -1;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace talvora::tools
