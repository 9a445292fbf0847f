// The cost of an exchange with the controller, against two floors measured in the same run:
// a bare sendto/recvfrom round trip, and the same five socket calls that a correct exchange
// makes (both time-outs set, the queue drained, the send, the receive), written plainly. The
// variants run in short blocks that alternate within one run, so that drift of the machine
// between them cannot pass for a difference; each block gives a ratio, and the figures are
// the median of the per-block ratios with their spread. Two layouts: the answering thread and
// the caller on one core, and on two cores.
//
// Ratios depend on the machine (a round trip on loopback costs what the scheduler makes of
// it); the absolute overhead over the plain exchange, and the socket calls per exchange, are
// what carry over.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "basiciniutilinterface.h"
#include "ctalvora.h"
#include "domedriverinterface.h"
#include "hostservices.h"
#include "loopbackblock.h"
#include "pluginentrypoints.h"
#include "responder.h"

namespace {

// Heap allocations and socket calls made by the measuring thread while it counts.
thread_local bool counting = false;
std::atomic<long> allocations{0};
thread_local long socketCalls = 0;

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// The socket calls, counted on their way to the C library. The executable exports them, so
// the plug-in loaded below reaches them too.
#define TALVORA_INTERPOSE __attribute__((visibility("default")))
extern "C" {
TALVORA_INTERPOSE int setsockopt(int fd, int level, int name, const void* value,
                                 socklen_t length) noexcept {
    static const auto call = real<int (*)(int, int, int, const void*, socklen_t)>("setsockopt");
    socketCalls += counting ? 1 : 0;
    return call(fd, level, name, value, length);
}
TALVORA_INTERPOSE ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    static const auto call = real<ssize_t (*)(int, void*, size_t, int)>("recv");
    socketCalls += counting ? 1 : 0;
    return call(fd, buffer, size, flags);
}
TALVORA_INTERPOSE ssize_t recvfrom(int fd, void* buffer, size_t size, int flags, sockaddr* from,
                                   socklen_t* length) {
    static const auto call =
        real<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
    socketCalls += counting ? 1 : 0;
    return call(fd, buffer, size, flags, from, length);
}
TALVORA_INTERPOSE ssize_t sendto(int fd, const void* data, size_t size, int flags,
                                 const sockaddr* to, socklen_t length) {
    static const auto call =
        real<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
    socketCalls += counting ? 1 : 0;
    return call(fd, data, size, flags, to, length);
}
}

namespace {

using Clock = std::chrono::steady_clock;

const std::string& address() {
    static const std::string a = talvora::tools::loopbackAddress(0);
    return a;
}

talvora::bench::Responder& responder() {
    static talvora::bench::Responder r(address());
    return r;
}

constexpr const char kProbe[] = "!relio sndgrd 0 0#";

// The floors: the bare round trip, and the plain correct exchange.
class PlainClient {
public:
    PlainClient() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) { setTimeouts(); }
    ~PlainClient() { ::close(fd_); }
    void roundTrip() {
        send();
        receive();
    }
    void exchange() {
        setTimeouts();
        char none;
        while (::recv(fd_, &none, 0, MSG_DONTWAIT) >= 0) {
        }
        send();
        receive();
    }

private:
    void setTimeouts() {
        timeval wait{0, 500000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    }
    void send() {
        ::sendto(fd_, kProbe, sizeof kProbe - 1, 0,
                 reinterpret_cast<const sockaddr*>(&responder().address()), sizeof(sockaddr_in));
    }
    void receive() {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ::recvfrom(fd_, reply_, sizeof reply_, 0, reinterpret_cast<sockaddr*>(&from), &length);
    }
    int fd_;
    char reply_[4096];
};

talvora::CTalvora& linkedClient() {
    static talvora::CTalvora client;
    static const bool linked = client.Connect(address()) == 0;
    if (!linked) {
        std::abort();
    }
    return client;
}

// The host side of the plug-in: settings that name the responder.
class BenchSettings : public BasicIniUtilInterface {
public:
    int readInt(const char*, const char*, const int& d) override { return d; }
    int writeInt(const char*, const char*, const int&) override { return 0; }
    double readDouble(const char*, const char*, const double& d) override { return d; }
    int writeDouble(const char*, const char*, const double&) override { return 0; }
    int readString(const char*, const char*, const char*, char* buffer, int length) override {
        std::strncpy(buffer, address().c_str(), static_cast<std::size_t>(length) - 1);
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

struct Variant {
    const char* name;
    int exchanges;  // controller exchanges in one call of `run`
    void (*run)();
};

PlainClient& plain() {
    static PlainClient client;
    return client;
}
std::string& reply() {
    static std::string r;
    return r;
}
bool complete = false;

const Variant kVariants[] = {
    {"raw round trip", 1, [] { plain().roundTrip(); }},
    {"plain exchange", 1, [] { plain().exchange(); }},
    {"domeCommand", 1, [] { linkedClient().domeCommand(kProbe, reply()); }},
    {"getState", 2, [] { linkedClient().getState(); }},
    {"openRoof", 3, [] { linkedClient().openRoof(); }},
    {"dapiOpen", 3, [] { linkedPlugin().dapiOpen(); }},
    {"dapiIsOpenComplete", 2, [] { linkedPlugin().dapiIsOpenComplete(&complete); }},
};
constexpr std::size_t kVariantCount = sizeof kVariants / sizeof kVariants[0];
constexpr std::size_t kRaw = 0;
constexpr std::size_t kPlain = 1;
constexpr int kCallsPerBlock = 60;

struct Figures {
    double ratioToRaw[3];  // 25th percentile, median, 75th percentile of the per-block ratios
    double ratioToPlain[3];
    double overheadUs;     // median per-block difference to the plain exchange
    double perExchangeUs;  // median
    double allocationsPerExchange;
    double socketCallsPerExchange;
};
struct LayoutResult {
    std::string layout;
    std::size_t blocks = 0;
    Figures figures[kVariantCount];
};
std::vector<LayoutResult> results;

void quartiles(std::vector<double> values, double out[3]) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
    };
    out[0] = at(0.25);
    out[1] = at(0.5);
    out[2] = at(0.75);
}

std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

bool pinCaller(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

// state.range(0): the number of cores the caller and the answering thread share out.
void BM_InterleavedExchanges(benchmark::State& state) {
    static const std::vector<int> cpus = allowedCpus();
    const int cores = static_cast<int>(state.range(0));
    if (cpus.size() < static_cast<std::size_t>(cores)) {
        state.SkipWithError("not enough processors for this layout");
        return;
    }
    if (!pinCaller(cpus[0]) || !responder().pin(cpus[static_cast<std::size_t>(cores - 1)])) {
        state.SkipWithError("cannot pin the threads");
        return;
    }
    linkedClient();
    linkedPlugin();
    for (const Variant& v : kVariants) {  // warm up every path once
        v.run();
    }

    std::vector<double> perExchange[kVariantCount];
    long made[kVariantCount] = {};
    long calls[kVariantCount] = {};
    std::size_t round = 0;
    for (auto _ : state) {
        // Each block runs every variant once, starting one further along each time, so no
        // variant always follows the same one.
        for (std::size_t k = 0; k < kVariantCount; ++k) {
            const std::size_t i = (round + k) % kVariantCount;
            const Variant& v = kVariants[i];
            const long allocationsBefore = allocations.load();
            socketCalls = 0;
            counting = true;
            const auto start = Clock::now();
            for (int c = 0; c < kCallsPerBlock; ++c) {
                v.run();
            }
            const auto took = Clock::now() - start;
            counting = false;
            made[i] += allocations.load() - allocationsBefore;
            calls[i] += socketCalls;
            perExchange[i].push_back(std::chrono::duration<double, std::micro>(took).count() /
                                     (kCallsPerBlock * v.exchanges));
        }
        ++round;
    }

    LayoutResult result;
    result.layout = cores == 1 ? "one core" : "two cores";
    result.blocks = round;
    for (std::size_t i = 0; i < kVariantCount; ++i) {
        std::vector<double> toRaw, toPlain, overhead;
        for (std::size_t b = 0; b < round; ++b) {
            toRaw.push_back(perExchange[i][b] / perExchange[kRaw][b]);
            toPlain.push_back(perExchange[i][b] / perExchange[kPlain][b]);
            overhead.push_back(perExchange[i][b] - perExchange[kPlain][b]);
        }
        Figures& f = result.figures[i];
        quartiles(toRaw, f.ratioToRaw);
        quartiles(toPlain, f.ratioToPlain);
        double spread[3];
        quartiles(overhead, spread);
        f.overheadUs = spread[1];
        quartiles(perExchange[i], spread);
        f.perExchangeUs = spread[1];
        const double exchanges =
            static_cast<double>(round) * kCallsPerBlock * kVariants[i].exchanges;
        f.allocationsPerExchange = static_cast<double>(made[i]) / exchanges;
        f.socketCallsPerExchange = static_cast<double>(calls[i]) / exchanges;
    }
    state.counters["domeCommand_to_plain"] = result.figures[2].ratioToPlain[1];
    state.counters["dapiOpen_to_plain"] = result.figures[5].ratioToPlain[1];
    results.push_back(result);
}

void printResults() {
    for (const LayoutResult& r : results) {
        std::printf(
            "\n%s, %zu blocks of %d calls each; median of the per-block ratios "
            "[25th, 75th percentile]\n",
            r.layout.c_str(), r.blocks, kCallsPerBlock);
        std::printf("%-20s %9s %23s %23s %13s %7s %7s\n", "variant", "us/exch", "to raw",
                    "to plain exchange", "overhead us", "calls", "allocs");
        for (std::size_t i = 0; i < kVariantCount; ++i) {
            const Figures& f = r.figures[i];
            std::printf(
                "%-20s %9.2f %7.3f [%5.3f, %5.3f] %7.3f [%5.3f, %5.3f] %13.3f %7.1f %7.2f\n",
                kVariants[i].name, f.perExchangeUs, f.ratioToRaw[1], f.ratioToRaw[0],
                f.ratioToRaw[2], f.ratioToPlain[1], f.ratioToPlain[0], f.ratioToPlain[2],
                f.overheadUs, f.socketCallsPerExchange, f.allocationsPerExchange);
        }
    }
}

BENCHMARK(BM_InterleavedExchanges)->Arg(1)->Arg(2)->Iterations(200)->Unit(benchmark::kMillisecond);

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
    printResults();
    return 0;
}
