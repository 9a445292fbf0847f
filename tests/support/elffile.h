#pragma once

// What a test needs to know of a shared library's ELF file, read for either class (32 or
// 64 bits) with every offset checked against the file's size: the symbols it exports, the
// libraries it needs and the symbol versions it needs of them.

#include <map>
#include <set>
#include <string>
#include <vector>

namespace talvora::testing {

struct ElfInfo {
    std::set<std::string> exported;   // defined global and weak symbols of .dynsym
    std::vector<std::string> needed;  // DT_NEEDED entries
    // For each needed file, the symbol versions asked of it (.gnu.version_r).
    std::map<std::string, std::set<std::string>> versions;
};

// False with `problem` when the file cannot be read or is not a well-formed ELF file.
bool readElf(const std::string& path, ElfInfo& info, std::string& problem);

// "GLIBC_2.17" and a prefix "GLIBC_": true when the version is newer than `floor` ("2.31").
bool versionAbove(const std::string& version, const std::string& prefix, const std::string& floor);

}  // namespace talvora::testing
