/*
 * Spreads test programs over separate loopback blocks and numbers the addresses inside a block.
 */
#include "loopbackblock.h"

#include <unistd.h>

#include <cstdlib>

namespace talvora::tools {

int loopbackNet() {
    const char* given = std::getenv("TALVORA_TEST_NET");
    if (given != nullptr) {
        const int net = std::atoi(given);
        if (net >= 1 && net <= 254) {
            return net;
        }
    }
    // This gives 128 to 247.
    return 128 + static_cast<int>(::getpid() % 120);
}

std::string loopbackAddress(int n) {
    // Read once, so the block stays the same for the whole run. Address 249 ends in .0.250 and 250
    // in .1.1.
    static const int net = loopbackNet();
    return "127." + std::to_string(net) + "." + std::to_string(n / 250) + "." +
           std::to_string(n % 250 + 1);
}

}  // namespace talvora::tools
