#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "descriptor.h"
#include "lockclients.h"
#include "program.h"

namespace talvora::testing {

// Descriptors this process holds open now.
std::size_t openDescriptors();

// Time since construction.
class Stopwatch {
public:
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start_);
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A name that the resolver refuses on its own, without asking a name server.
inline const char* kUnresolvableName = "bad host name";

// A fresh folder under /tmp, removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Outcome {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

// Starting and ending other programs: see program.h.
using tools::startProgram;
using tools::stopProgram;

// The roof's movement lock for `address` held by the test, as another program would hold it:
// its file locked and saying `name`, its socket listening with a backlog `backlog` deep, and
// nobody answering.
struct HeldLock {
    Descriptor file{-1};
    Descriptor socket{-1};
};
HeldLock lockSocket(const std::string& address, int backlog, const std::string& name = "");
using tools::silentLockClients;

// The command that runs `program`: through `emulator` (words split at blanks) when it is not
// empty, for a program built for another architecture.
std::vector<std::string> emulated(const std::string& emulator, const std::string& program);

// This machine's host name, as gethostname() gives it.
std::string hostName();

// The whole text of the file at `path`; empty when there is none.
std::string fileText(const std::string& path);

// Whether `met` holds within `bound`, asked every 50 ms and once more at the end.
bool eventually(const std::function<bool()>& met,
                std::chrono::milliseconds bound = std::chrono::seconds(15));

// Runs argv[0] with `argv`, its output going to `logPath`; `whileRunning` is called with the
// child's pid before it is waited for. `environment` entries ("NAME=value") are added.
Outcome runProgram(const std::vector<std::string>& argv, const std::string& logPath,
                   const std::function<void(pid_t)>& whileRunning = nullptr,
                   const std::vector<std::string>& environment = {});

}  // namespace talvora::testing
