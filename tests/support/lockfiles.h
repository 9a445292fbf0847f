#pragma once

// What a user may do to a roof's lock file under its holder, for the tests of the lock.

#include <filesystem>
#include <fstream>
#include <string>

namespace talvora::testing {

// `path` replaced by another file, as a program that writes a file whole does (a rename).
inline void replaceFile(const std::string& path) {
    std::ofstream(path + ".new") << "someone\n";
    std::filesystem::rename(path + ".new", path);
}

// `path` removed.
inline void removeFile(const std::string& path) {
    std::filesystem::remove(path);
}

}  // namespace talvora::testing
