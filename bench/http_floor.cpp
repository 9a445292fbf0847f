// talvora-alpaca beside the floor: a bare libmicrohttpd server in the same threading mode, which
// this program also is (run with --floor ADDRESS:PORT), answering GET shutterstatus with a
// fixed answer of the same headers. Both are asked by keep-alive connections from addresses of
// their own, as fast as they answer; the turns interleave (floor, ours, floor, ours, ...), so
// that a machine that drifts cannot pass for a difference. For each case: requests a second,
// the server's CPU time a request (user and system, from /proc), and our ratio to the floor.
// Each case runs twice: unpinned, as on a machine of its own, and pinned, as on a small machine
// that the servers share with other programs: every thread of both servers on the same CORES
// cores, the askers on as many others.
//
//   http_floor [SECONDS [TURNS]] [--cores CORES]
//       SECONDS of each turn (default 2), TURNS of each (default and at least 3, for a median
//       that one odd turn does not make), CORES for the pinned cases (default 2)
//
// The roof is a controller simulator in this process, on the benchmark's own loopback block.

#include <arpa/inet.h>
#include <dirent.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cputicks.h"
#include "loopbackblock.h"
#include "program.h"
#include "simulator.h"
#include "tcpconnect.h"

namespace {

using talvora::bench::cpuTicks;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPath = "/api/v1/dome/0/shutterstatus";
constexpr const char* kFloorBody =
    R"({"ClientTransactionID":0,"ServerTransactionID":1,"ErrorNumber":0,"ErrorMessage":"","Value":1})";

// The floor: every request answered with the same body and headers as ours, nothing looked at.
MHD_Result floorAnswer(void*, MHD_Connection* connection, const char*, const char*, const char*,
                       const char*, size_t*, void** state) {
    if (*state == nullptr) {
        *state = connection;  // the head; the answer at the next call, as ours does
        return MHD_YES;
    }
    MHD_Response* response = MHD_create_response_from_buffer(
        std::strlen(kFloorBody), const_cast<char*>(kFloorBody), MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

int runFloor(const std::string& where) {
    const auto colon = where.rfind(':');
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<unsigned short>(std::atoi(where.c_str() + colon + 1)));
    ::inet_pton(AF_INET, where.substr(0, colon).c_str(), &at.sin_addr);
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL,
        ntohs(at.sin_port), nullptr, nullptr, floorAnswer, nullptr, MHD_OPTION_SOCK_ADDR, &at,
        MHD_OPTION_CONNECTION_LIMIT, 256u, MHD_OPTION_PER_IP_CONNECTION_LIMIT, 16u,
        MHD_OPTION_CONNECTION_TIMEOUT, 15u, MHD_OPTION_END);
    if (daemon == nullptr) {
        return 1;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int signal = 0;
    sigwait(&signals, &signal);
    MHD_stop_daemon(daemon);
    return 0;
}

// A keep-alive connection from `from` that asks GET shutterstatus again as soon as it has an
// answer; counts the answers.
class Asker {
public:
    Asker(const std::string& from, const std::string& to, int port) {
        fd_ = talvora::tools::connectFrom(from, to, port);
        ok_ = fd_ >= 0;
        request_ = std::string("GET ") + kPath + "?ClientTransactionID=7 HTTP/1.1\r\nHost: " + to +
                   ":" + std::to_string(port) + "\r\n\r\n";
    }
    ~Asker() { ::close(fd_); }
    // Asks until `stop`; the answers counted into `answered`. False when one failed.
    bool run(const std::atomic<bool>& stop, std::atomic<long>& answered) {
        std::string buffer;
        char chunk[4096];
        while (ok_ && !stop) {
            if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request_.size())) {
                return false;
            }
            // One whole answer: its head, then the body its Content-Length gives.
            for (;;) {
                const auto head = buffer.find("\r\n\r\n");
                if (head != std::string::npos) {
                    const auto at = buffer.find("Content-Length: ");
                    const std::size_t length =
                        at == std::string::npos
                            ? 0
                            : std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
                    if (buffer.size() >= head + 4 + length) {
                        buffer.erase(0, head + 4 + length);
                        break;
                    }
                }
                const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    return false;
                }
                buffer.append(chunk, static_cast<std::size_t>(got));
            }
            ++answered;
        }
        return ok_;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string request_;
};

struct Turn {
    long requests = 0;
    double perSecond = 0;
    double cpuMicros = 0;  // a request
};

// `connections` askers, each from an address of its own, for `seconds`.
Turn measure(pid_t server, const std::string& address, int port, int connections, int seconds,
             int& nextFrom, const cpu_set_t& askersOn) {
    std::vector<std::unique_ptr<Asker>> askers;
    for (int i = 0; i < connections; ++i) {
        askers.push_back(
            std::make_unique<Asker>(talvora::tools::loopbackAddress(nextFrom++), address, port));
    }
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::atomic<bool> failed{false};
    const long ticksBefore = cpuTicks(server);
    const auto from = Clock::now();
    std::vector<std::thread> threads;
    for (auto& a : askers) {
        threads.emplace_back([&, asker = a.get()] {
            ::sched_setaffinity(0, sizeof askersOn, &askersOn);
            if (!asker->run(stop, answered)) {
                failed = true;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    const double took = std::chrono::duration<double>(Clock::now() - from).count();
    const long ticks = cpuTicks(server) - ticksBefore;
    Turn t;
    if (failed || answered == 0) {
        return t;
    }
    t.requests = answered;
    t.perSecond = static_cast<double>(answered) / took;
    t.cpuMicros = static_cast<double>(ticks) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                  static_cast<double>(answered);
    return t;
}

bool answers(const std::string& address, int port) {
    for (int i = 0; i < 100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(port));
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        ::close(fd);
        if (up) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Cores `first` .. `first + count - 1`; with `count` 0, every core of the machine.
cpu_set_t cores(int first, int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const long all = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (int c = count == 0 ? 0 : first; c < (count == 0 ? all : first + count); ++c) {
        CPU_SET(c, &set);
    }
    return set;
}

// Every thread of `pid` on `set`; the threads it makes later (a thread per connection) take
// the set of the thread that makes them.
bool pin(pid_t pid, const cpu_set_t& set) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr) {
        return false;
    }
    bool all = true;
    while (const dirent* entry = ::readdir(folder)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        // A connection's thread that ends meanwhile needs no pinning.
        if (tid > 0 && ::sched_setaffinity(tid, sizeof set, &set) != 0 && errno != ESRCH) {
            all = false;
        }
    }
    ::closedir(folder);
    return all;
}

long residentKiB(pid_t pid) {
    return talvora::bench::procValue("/proc/" + std::to_string(pid) + "/status", "VmRSS");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--floor") {
        return runFloor(argv[2]);
    }
    std::vector<std::string> numbers;
    int pinnedCores = 2;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--cores" && i + 1 < argc) {
            pinnedCores = std::max(1, std::atoi(argv[++i]));
        } else {
            numbers.emplace_back(argv[i]);
        }
    }
    const int seconds = !numbers.empty() ? std::max(1, std::atoi(numbers[0].c_str())) : 2;
    const int turns = numbers.size() > 1 ? std::max(3, std::atoi(numbers[1].c_str())) : 3;
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/talvora-floor-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    const std::string folder = tmpl;

    // Our server, its roof linked to a simulator and its Dome connected: every answer comes
    // from the roof's snapshot, as a client's polls do.
    talvora::SteadyClock clock;
    const std::string controller = talvora::tools::loopbackAddress(1);
    talvora::sim::SimulatorServer simulator(
        controller, std::make_unique<talvora::sim::ControllerModel>(clock, 60s, 0.0),
        talvora::tools::loopbackAddress(2));
    const std::string ours = talvora::tools::loopbackAddress(3);
    const std::string floor = talvora::tools::loopbackAddress(4);
    std::ofstream(folder + "/settings.ini") << "[Talvora]\nIpAddress=" << controller << "\n";
    pid_t server = talvora::tools::startProgram(
        {TALVORA_ALPACA_PATH, "--listen", ours + ":11111", "--discovery-port", "0", "--settings",
         folder + "/settings.ini"},
        folder + "/alpaca.log", {});
    pid_t bare = talvora::tools::startProgram({argv[0], "--floor", floor + ":11111"},
                                              folder + "/floor.log", {});
    if (server == 0 || bare == 0 || !answers(ours, 11111) || !answers(floor, 11111)) {
        std::fprintf(stderr, "http_floor: a server did not come up\n");
        return 1;
    }
    {
        // Connected, and linked before the first turn.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(11111);
        ::inet_pton(AF_INET, ours.c_str(), &to.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            const std::string put = "PUT /api/v1/dome/0/connected HTTP/1.1\r\nHost: " + ours +
                                    ":11111\r\nConnection: close\r\nContent-Type: "
                                    "application/x-www-form-urlencoded\r\nContent-Length: 14\r\n"
                                    "\r\nConnected=true";
            (void)!::send(fd, put.data(), put.size(), MSG_NOSIGNAL);
            char b[4096];
            while (::recv(fd, b, sizeof b, 0) > 0) {
            }
        }
        ::close(fd);
    }

    int nextFrom = 10;
    bool failed = false;
    long requests = 0;
    const long residentBefore = residentKiB(server);
    const bool canPin = ::sysconf(_SC_NPROCESSORS_ONLN) >= 2 * pinnedCores;
    for (const bool pinned : {false, true}) {
        if (pinned && !canPin) {
            std::printf("pinned: skipped, this machine has fewer than %d cores\n", 2 * pinnedCores);
            continue;
        }
        const cpu_set_t serversOn = pinned ? cores(0, pinnedCores) : cores(0, 0);
        const cpu_set_t askersOn = pinned ? cores(pinnedCores, pinnedCores) : cores(0, 0);
        if (!pin(server, serversOn) || !pin(bare, serversOn)) {
            std::fprintf(stderr, "http_floor: the servers could not be pinned\n");
            failed = true;
            break;
        }
        char where[96];
        std::snprintf(where, sizeof where, pinned ? "pinned, servers on cores 0-%d" : "unpinned",
                      pinnedCores - 1);
        for (const int connections : {20, 1}) {
            std::vector<double> oursRate, floorRate, oursCpu, floorCpu;
            for (int t = 0; t < turns; ++t) {
                const Turn f =
                    measure(bare, floor, 11111, connections, seconds, nextFrom, askersOn);
                const Turn o =
                    measure(server, ours, 11111, connections, seconds, nextFrom, askersOn);
                failed = failed || f.perSecond == 0 || o.perSecond == 0;
                requests += o.requests;
                floorRate.push_back(f.perSecond);
                oursRate.push_back(o.perSecond);
                floorCpu.push_back(f.cpuMicros);
                oursCpu.push_back(o.cpuMicros);
            }
            const double rate = median(oursRate) / std::max(1.0, median(floorRate));
            const double cpu = median(oursCpu) / std::max(0.001, median(floorCpu));
            // Pinned, the CPU a request is what counts; unpinned, no worse than it was.
            const double rateTarget = pinned ? 0.95 : connections == 1 ? 0.96 : 0.93;
            const double cpuTarget = pinned ? 1.05 : 1.15;
            std::printf(
                "GET shutterstatus, %2d keep-alive connection%s, %s: ours %8.0f/s, floor "
                "%8.0f/s, ratio %.2f (target >= %.2f); CPU a request: ours %.1f us, floor "
                "%.1f us, ratio %.2f (target <= %.2f); %d turns of %d s, medians\n",
                connections, connections == 1 ? " " : "s", where, median(oursRate),
                median(floorRate), rate, rateTarget, median(oursCpu), median(floorCpu), cpu,
                cpuTarget, turns, seconds);
            std::fflush(stdout);
        }
    }
    std::printf("talvora-alpaca resident: %ld KiB before, %ld KiB after %ld requests\n",
                residentBefore, residentKiB(server), requests);
    talvora::tools::stopProgram(server);
    talvora::tools::stopProgram(bare);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (failed) {
        std::fprintf(stderr, "http_floor: a turn got no answers\n");
        return 1;
    }
    return 0;
}
