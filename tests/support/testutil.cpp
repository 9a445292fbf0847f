#include "testutil.h"

#include <dirent.h>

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

}  // namespace talvora::testing
