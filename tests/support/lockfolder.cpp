// Linked whole into every test program: its movement locks, and those of the programs it
// starts, live in a folder of the tester's own, never the machine's /run/talvora (whose group
// the tester may not be in) and never another account's. A test that needs another folder
// sets TALVORA_LOCK_DIR itself.

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

const bool kLockFolder = [] {
    const std::string folder = "/tmp/talvora-test-locks-" + std::to_string(::geteuid());
    return ::setenv("TALVORA_LOCK_DIR", folder.c_str(), 0) == 0;
}();

}  // namespace
