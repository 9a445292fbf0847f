#pragma once

// Loopback addresses for the tests, the fuzz targets and the benchmarks. Each program that
// binds port 10000 takes its addresses from a block 127.<net>.0.0/16 of its own, named by
// TALVORA_TEST_NET, so that programs running at once never meet on the controller's port.

#include <string>

namespace talvora::tools {

// The block named by TALVORA_TEST_NET; without it, one picked from the process number,
// clear of the blocks the build hands out (10 to 127).
int loopbackNet();

// The `n`th address of the block (n from 0): 127.<net>.x.y, never a .0 or a .255.
std::string loopbackAddress(int n);

}  // namespace talvora::tools
