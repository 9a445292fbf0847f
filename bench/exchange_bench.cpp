// The cost of an exchange with the controller, against two floors measured in the same run:
// the bare round trip (one sendto, one recvfrom: the headline floor), and the five socket calls
// that a correct exchange makes (both time-outs set, the queue drained, the send, the receive),
// written plainly. Beside the best case it measures the paths a real controller and a busy
// network make the client take: a stale datagram to drain, a reply in two datagrams, strangers'
// datagrams before the reply, and the late reply of an earlier command before this one's.
//
// The variants run in short blocks that alternate within one run, so that drift of the machine
// between them cannot pass for a difference; each block gives a figure for each variant, and
// each figure printed is the median of the per-block figures, with their 25th and 75th
// percentiles, to as many digits as that spread supports. Exchanges, socket calls and
// allocations are counted, not assumed. Two layouts: the answering thread and the caller on
// one core, and on two cores.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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

// Heap allocations, socket calls and sends (one for each exchange) made by the measuring thread
// while it counts.
thread_local bool counting = false;
std::atomic<long> allocations{0};
thread_local long socketCalls = 0;
thread_local long sends = 0;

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
    sends += counting ? 1 : 0;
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
    static talvora::bench::Responder r(address(), talvora::tools::loopbackAddress(1));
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

using talvora::bench::Path;

struct Variant {
    const char* name;
    Path path;  // how the responder answers during this variant's block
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

void domeCommand() {
    linkedClient().domeCommand(kProbe, reply());
}

const Variant kVariants[] = {
    {"raw round trip", Path::Answer, [] { plain().roundTrip(); }},
    {"plain exchange", Path::Answer, [] { plain().exchange(); }},
    {"domeCommand", Path::Answer, domeCommand},
    {"  a stale datagram drained", Path::Stale, domeCommand},
    {"  reply in two datagrams", Path::Split, domeCommand},
    {"  3 strangers' datagrams first", Path::Strangers, domeCommand},
    {"  a late reply to another first", Path::LateOther, domeCommand},
    {"getState", Path::Answer, [] { linkedClient().getState(); }},
    {"openRoof", Path::Answer, [] { linkedClient().openRoof(); }},
    {"dapiOpen", Path::Answer, [] { linkedPlugin().dapiOpen(); }},
    {"dapiIsOpenComplete", Path::Answer, [] { linkedPlugin().dapiIsOpenComplete(&complete); }},
};
constexpr std::size_t kVariantCount = sizeof kVariants / sizeof kVariants[0];
constexpr std::size_t kRaw = 0;
constexpr std::size_t kPlain = 1;
constexpr std::size_t kDomeCommand = 2;
constexpr std::size_t kDapiOpen = 9;
constexpr int kCallsPerBlock = 60;

// A median with its 25th and 75th percentiles.
struct Spread {
    double low = 0;
    double median = 0;
    double high = 0;
};

Spread spreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
    };
    return {at(0.25), at(0.5), at(0.75)};
}

// "1.01 [0.99, 1.03]": as many decimals as the distance between the percentiles supports, at
// most three.
std::string shown(const Spread& s) {
    const double width = s.high - s.low;
    const int decimals =
        width <= 0 ? 3 : std::clamp(static_cast<int>(std::lround(-std::log10(width))), 0, 3);
    // Rounded first, so that a small negative figure does not print as "-0".
    const double scale = std::pow(10.0, decimals);
    const auto round = [&](double v) { return std::round(v * scale) / scale + 0.0; };
    char text[96];
    std::snprintf(text, sizeof text, "%.*f [%.*f, %.*f]", decimals, round(s.median), decimals,
                  round(s.low), decimals, round(s.high));
    return text;
}

struct Figures {
    Spread perExchangeUs;
    Spread toRaw;
    Spread toPlain;
    Spread overPlainUs;  // per exchange, over the plain exchange of the same block
    double exchangesPerCall;
    double socketCallsPerExchange;
    double allocationsPerExchange;
};
struct LayoutResult {
    std::string layout;
    std::size_t blocks = 0;
    Figures figures[kVariantCount];
};
std::vector<LayoutResult> results;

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
    long exchanges[kVariantCount] = {};
    std::size_t round = 0;
    for (auto _ : state) {
        // Each block runs every variant once, starting one further along each time, so no
        // variant always follows the same one.
        for (std::size_t k = 0; k < kVariantCount; ++k) {
            const std::size_t i = (round + k) % kVariantCount;
            const Variant& v = kVariants[i];
            responder().take(v.path);
            const long allocationsBefore = allocations.load();
            socketCalls = 0;
            sends = 0;
            counting = true;
            const auto start = Clock::now();
            for (int c = 0; c < kCallsPerBlock; ++c) {
                v.run();
            }
            const auto took = Clock::now() - start;
            counting = false;
            responder().take(Path::Answer);
            made[i] += allocations.load() - allocationsBefore;
            calls[i] += socketCalls;
            exchanges[i] += sends;
            perExchange[i].push_back(std::chrono::duration<double, std::micro>(took).count() /
                                     static_cast<double>(std::max(1L, sends)));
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
        f.perExchangeUs = spreadOf(perExchange[i]);
        f.toRaw = spreadOf(toRaw);
        f.toPlain = spreadOf(toPlain);
        f.overPlainUs = spreadOf(overhead);
        const double n = static_cast<double>(std::max(1L, exchanges[i]));
        f.exchangesPerCall =
            static_cast<double>(exchanges[i]) / (static_cast<double>(round) * kCallsPerBlock);
        f.allocationsPerExchange = static_cast<double>(made[i]) / n;
        f.socketCallsPerExchange = static_cast<double>(calls[i]) / n;
    }
    state.counters["domeCommand_to_plain"] = result.figures[kDomeCommand].toPlain.median;
    state.counters["dapiOpen_to_plain"] = result.figures[kDapiOpen].toPlain.median;
    results.push_back(result);
}

void printResults() {
    for (const LayoutResult& r : results) {
        std::printf(
            "\n%s, %zu blocks of %d calls each; the median of the per-block figures "
            "[25th, 75th percentile]\n",
            r.layout.c_str(), r.blocks, kCallsPerBlock);
        std::printf("%-32s %-22s %-22s %-22s %-22s %5s %6s %6s\n", "variant", "us/exchange",
                    "to raw round trip", "to plain exchange", "us over plain", "exch", "calls",
                    "allocs");
        for (std::size_t i = 0; i < kVariantCount; ++i) {
            const Figures& f = r.figures[i];
            std::printf("%-32s %-22s %-22s %-22s %-22s %5.2f %6.2f %6.2f\n", kVariants[i].name,
                        shown(f.perExchangeUs).c_str(), shown(f.toRaw).c_str(),
                        shown(f.toPlain).c_str(), shown(f.overPlainUs).c_str(), f.exchangesPerCall,
                        f.socketCallsPerExchange, f.allocationsPerExchange);
        }
    }
    std::printf(
        "\nexch: exchanges per call, counted as sends; calls: socket calls per exchange; "
        "allocs: heap allocations per exchange.\n");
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
