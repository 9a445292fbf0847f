#pragma once

#include <chrono>
#include <cstddef>
#include <string>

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

}  // namespace talvora::testing
