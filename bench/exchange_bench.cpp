// The cost of an exchange with the controller, against the floor of a plain UDP round trip
// measured in the same run: the controller client's command, state reading and opening, and
// the plug-in's dapiOpen and dapiIsOpenComplete through dlopen. Each figure comes with its
// ratio to the round trip per exchange and its heap allocations per exchange.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "basiciniutilinterface.h"
#include "ctalvora.h"
#include "domedriverinterface.h"
#include "hostservices.h"
#include "pluginentrypoints.h"
#include "responder.h"

namespace {

// Heap allocations made by the thread that measures.
thread_local bool counting = false;
std::atomic<long> allocations{0};

constexpr const char* kAddress = "127.99.0.1";
double rawMedianNs = 0;

using Clock = std::chrono::steady_clock;

// Times each iteration of `body` and reports the median per exchange, its ratio to the raw
// round trip and the allocations per exchange.
// The raw round trip runs first and sets the floor that the others are compared with.
template <typename Body>
void measure(benchmark::State& state, int exchanges, Body&& body, bool floor = false) {
    std::vector<double> samples;
    samples.reserve(1 << 20);
    long before = allocations.load();
    counting = true;
    for (auto _ : state) {
        const auto start = Clock::now();
        body();
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    counting = false;
    const long made = allocations.load() - before;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    const double median = samples[samples.size() / 2] / exchanges;
    state.counters["median_us_per_exchange"] = median / 1000.0;
    if (floor) {
        rawMedianNs = median;
    }
    state.counters["ratio_to_raw"] = rawMedianNs > 0 ? median / rawMedianNs : 0.0;
    state.counters["allocs_per_exchange"] =
        static_cast<double>(made) / (static_cast<double>(state.iterations()) * exchanges);
}

talvora::bench::Responder& responder() {
    static talvora::bench::Responder r(kAddress);
    return r;
}

// One plain round trip: the floor every exchange stands on.
struct RawClient {
    RawClient() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        timeval wait{0, 500000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~RawClient() { ::close(fd); }
    void roundTrip() {
        static const char command[] = "!relio sndgrd 0 0#";
        ::sendto(fd, command, sizeof command - 1, 0,
                 reinterpret_cast<const sockaddr*>(&responder().address()), sizeof(sockaddr_in));
        char reply[64];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &length);
    }
    int fd;
};

void BM_RawRoundTrip(benchmark::State& state) {
    RawClient client;
    measure(
        state, 1, [&] { client.roundTrip(); }, true);
}

talvora::CTalvora& linkedClient() {
    static talvora::CTalvora client;
    static const bool linked = client.Connect(kAddress) == 0;
    if (!linked) {
        std::abort();
    }
    return client;
}

void BM_DomeCommand(benchmark::State& state) {
    auto& client = linkedClient();
    std::string reply;
    measure(state, 1, [&] { client.domeCommand("!relio sndgrd 0 0#", reply); });
}

void BM_GetState(benchmark::State& state) {
    auto& client = linkedClient();
    measure(state, 2, [&] { client.getState(); });
}

void BM_OpenRoof(benchmark::State& state) {
    auto& client = linkedClient();
    measure(state, 3, [&] { client.openRoof(); });
}

// The host side of the plug-in: settings that name the responder.
class BenchSettings : public BasicIniUtilInterface {
public:
    int readInt(const char*, const char*, const int& d) override { return d; }
    int writeInt(const char*, const char*, const int&) override { return 0; }
    double readDouble(const char*, const char*, const double& d) override { return d; }
    int writeDouble(const char*, const char*, const double&) override { return 0; }
    int readString(const char*, const char*, const char*, char* buffer, int length) override {
        std::strncpy(buffer, kAddress, static_cast<std::size_t>(length) - 1);
        buffer[length - 1] = '\0';
        return 0;
    }
    int writeString(const char*, const char*, const char*) override { return 0; }
};

DomeDriverInterface& linkedPlugin() {
    static DomeDriverInterface* dome = [] {
        void* library = ::dlopen(TALVORA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        auto factory =
            library ? reinterpret_cast<PlugInFactoryFunction>(::dlsym(library, "sbPlugInFactory2"))
                    : nullptr;
        if (factory == nullptr) {
            std::abort();
        }
        void* out = nullptr;
        const int index = 0;
        factory("", index, nullptr, nullptr, nullptr, new BenchSettings, nullptr,
                new talvora::host::HostMutex, nullptr, &out);
        auto* d = static_cast<DomeDriverInterface*>(out);
        if (d == nullptr || d->establishLink() != 0) {
            std::abort();
        }
        return d;
    }();
    return *dome;
}

void BM_DapiOpen(benchmark::State& state) {
    auto& dome = linkedPlugin();
    measure(state, 3, [&] { dome.dapiOpen(); });
}

void BM_DapiIsOpenComplete(benchmark::State& state) {
    auto& dome = linkedPlugin();
    bool complete = false;
    measure(state, 2, [&] { dome.dapiIsOpenComplete(&complete); });
}

BENCHMARK(BM_RawRoundTrip);
BENCHMARK(BM_DomeCommand);
BENCHMARK(BM_GetState);
BENCHMARK(BM_OpenRoof);
BENCHMARK(BM_DapiOpen);
BENCHMARK(BM_DapiIsOpenComplete);

}  // namespace

void* operator new(std::size_t size) {
    if (counting) {
        ++allocations;
    }
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
