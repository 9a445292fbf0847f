// What a roof costs talvora-alpaca, measured from outside on the whole program: the memory of
// one server with one roof, with 32, and of 32 servers with one roof each (the pages it wrote,
// its heap and its stacks: what one more such process costs the machine, whatever else runs;
// beside its resident size, which also counts the libraries that every process shares); the
// wake-ups (context switches of all its threads) and the CPU time a second while nothing happens,
// with the roofs unlinked and linked; and how fast one roof's requests are answered by a server of
// one roof and by a server of 32, asked in turn so that a machine that drifts cannot pass for a
// difference. The controllers are simulators in this process, on the benchmark's own loopback
// block.
//
//   site_cost [SECONDS]     SECONDS of each idle measurement (default 5)
//
// TALVORA_ALPACA_PATH in the environment names another talvora-alpaca to measure (an older
// build: its one-roof figures).

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cputicks.h"
#include "journal.h"
#include "loopbackblock.h"
#include "program.h"
#include "simulator.h"
#include "timetext.h"

namespace {

using talvora::bench::cpuTicks;
using talvora::bench::procValue;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talvora::sim::ControllerModel;
using talvora::sim::SimulatorServer;

constexpr int kManyRoofs = 32;
std::string folder;
std::string alpaca = TALVORA_ALPACA_PATH;
int nextAddress = 1;

std::string freshAddress() {
    return talvora::tools::loopbackAddress(nextAddress++);
}

// One HTTP request on a fresh connection: the status code, or -1; `took` its time in µs.
int request(const std::string& address, const std::string& method, const std::string& path,
            double* took = nullptr) {
    const auto from = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(11111);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    int status = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string body = method == "PUT" ? "Connected=true" : "";
        const std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + address +
                                 "\r\nConnection: close\r\nContent-Type: "
                                 "application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!::write(fd, text.data(), text.size());
        std::string answer;
        char buffer[4096];
        pollfd p{fd, POLLIN, 0};
        ssize_t n = 0;
        while (::poll(&p, 1, 5000) > 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        if (answer.rfind("HTTP/1.1 ", 0) == 0) {
            status = std::atoi(answer.c_str() + 9);
        }
    }
    ::close(fd);
    if (took != nullptr) {
        *took = std::chrono::duration<double, std::micro>(Clock::now() - from).count();
    }
    return status;
}

// A calm night's line, dated now, as a sensor's program writes it: truncated, then the line in
// two pieces 50 ms apart when `slowly`.
void writeWeather(const std::string& path, bool slowly) {
    const std::tm t = talvora::localParts(std::chrono::system_clock::now());
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S.00", &t);
    std::ofstream out(path, std::ios::trunc);
    out << stamp << " C K -28.5 8.7 9.5 3.0 75 4.3 3 " << std::flush;
    if (slowly) {
        std::this_thread::sleep_for(50ms);
    }
    out << "0 0 2 046382.0932 1 1 1 1 0 0\n";
}

long fileBytes(const std::string& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 ? static_cast<long>(facts.st_size) : 0;
}

// A talvora-alpaca with `roofs` roofs, each with a simulator of its own when `simulated`, and
// each watched by its guard when `guarded`: a weather file of its own that says all is well.
class Server {
public:
    Server(int roofs, bool simulated, bool guarded = false, const std::string& extra = "")
        : listen(freshAddress()) {
        std::ostringstream settings;
        for (int n = 0; n < roofs; ++n) {
            const std::string address = freshAddress();
            if (simulated) {
                controllers.push_back(std::make_unique<SimulatorServer>(
                    address, std::make_unique<ControllerModel>(clock, 60s, 0.0), freshAddress()));
            }
            settings << (n == 0 ? std::string("[Talvora]") : "[Talvora " + std::to_string(n) + "]")
                     << "\nIpAddress=" << address << "\n";
            addresses.push_back(address);
            if (guarded) {
                const std::string weather = folder + "/" + address + ".weather";
                writeWeather(weather, false);
                weathers.push_back(weather);
                settings << (n == 0 ? "[talvora-host]\n" : "") << "WeatherFile=" << weather << "\n";
            }
        }
        const std::string path = folder + "/" + listen + ".ini";
        std::ofstream(path) << settings.str() << extra;
        pid = talvora::tools::startProgram(
            {alpaca, "--listen", listen + ":11111", "--discovery-port", "0", "--settings", path},
            folder + "/" + listen + ".log");
        for (int i = 0; i < 500 && request(listen, "GET", "/management/apiversions") != 200; ++i) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ~Server() { talvora::tools::stopProgram(pid); }
    std::vector<std::string> addresses;
    std::vector<std::string> weathers;
    bool linkAll(int roofs) {
        for (int n = 0; n < roofs; ++n) {
            if (request(listen, "PUT", "/api/v1/dome/" + std::to_string(n) + "/connected") != 200) {
                return false;
            }
        }
        std::this_thread::sleep_for(1s);
        return true;
    }

    talvora::SteadyClock clock;
    std::vector<std::unique_ptr<SimulatorServer>> controllers;
    std::string listen;
    pid_t pid = 0;
};

// Of every thread of `pid`, or of those named `name` alone.
long contextSwitches(pid_t pid, const std::string& name = "") {
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) {
        return 0;
    }
    while (const dirent* e = ::readdir(dir)) {
        std::string comm;
        if (!name.empty()) {
            std::ifstream(tasks + "/" + e->d_name + "/comm") >> comm;
        }
        if (e->d_name[0] != '.' && comm == name) {
            const std::string status = tasks + "/" + e->d_name + "/status";
            total += procValue(status, "voluntary_ctxt_switches") +
                     procValue(status, "nonvoluntary_ctxt_switches");
        }
    }
    ::closedir(dir);
    return total;
}

struct Cost {
    double cpuPercent = 0;
    double privateKiB = 0;
    double rssKiB = 0;
    double switchesPerSecond = 0;
    long threads = 0;
};

Cost idleCost(const std::vector<pid_t>& pids, int seconds) {
    Cost c;
    std::vector<long> before;
    std::vector<long> ticks;
    for (const pid_t pid : pids) {
        before.push_back(contextSwitches(pid));
        ticks.push_back(cpuTicks(pid));
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const std::string proc = "/proc/" + std::to_string(pids[i]);
        c.switchesPerSecond += static_cast<double>(contextSwitches(pids[i]) - before[i]) / seconds;
        c.cpuPercent += 100.0 * static_cast<double>(cpuTicks(pids[i]) - ticks[i]) /
                        static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
        c.privateKiB += static_cast<double>(procValue(proc + "/smaps_rollup", "Private_Dirty"));
        c.rssKiB += static_cast<double>(procValue(proc + "/status", "VmRSS"));
        c.threads += procValue(proc + "/status", "Threads");
    }
    return c;
}

void printCost(const char* name, const Cost& c) {
    std::printf("%-46s %9.0f %9.0f %8.1f %6.1f %8ld\n", name, c.privateKiB, c.rssKiB,
                c.switchesPerSecond, c.cpuPercent, c.threads);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char tmpl[] = "/tmp/talvora-site-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    folder = tmpl;
    if (const char* other = std::getenv("TALVORA_ALPACA_PATH"); other != nullptr && *other != 0) {
        alpaca = other;
    }
    ::setenv("HOME", folder.c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);

    const std::string heading = "idle, over " + std::to_string(seconds) + " s";
    std::printf("%-46s %9s %9s %8s %6s %8s\n", heading.c_str(), "own KiB", "RSS KiB", "wake/s",
                "CPU %", "threads");
    {
        Server one(1, false);
        printCost("1 server, 1 roof, not connected", idleCost({one.pid}, seconds));
    }
    {
        Server many(kManyRoofs, false);
        printCost("1 server, 32 roofs, not connected", idleCost({many.pid}, seconds));
    }
    {
        std::vector<std::unique_ptr<Server>> servers;
        std::vector<pid_t> pids;
        for (int i = 0; i < kManyRoofs; ++i) {
            servers.push_back(std::make_unique<Server>(1, false));
            pids.push_back(servers.back()->pid);
        }
        printCost("32 servers, 1 roof each, not connected (sum)", idleCost(pids, seconds));
    }

    // Connected roofs are read twice a second each: what that costs, and whether one roof's
    // requests wait for the others.
    Server one(1, true);
    Server many(kManyRoofs, true);
    if (!one.linkAll(1) || !many.linkAll(kManyRoofs)) {
        std::fprintf(stderr, "site_cost: the roofs did not connect\n");
        return 1;
    }
    printCost("1 server, 1 roof, connected", idleCost({one.pid}, seconds));
    printCost("1 server, 32 roofs, connected", idleCost({many.pid}, seconds));
    {
        // A guarded roof is linked and read for its guard, whose thread sleeps on a watch of
        // the weather file's folder: against the connected ones above, the guard's own cost.
        Server guardedOne(1, true, true);
        Server guardedMany(kManyRoofs, true, true);
        std::this_thread::sleep_for(1500ms);
        printCost("1 server, 1 roof, guarded (weather file)", idleCost({guardedOne.pid}, seconds));
        printCost("1 server, 32 roofs, guarded (weather files)",
                  idleCost({guardedMany.pid}, seconds));
    }

    {
        // On the site's broker (Debian's mosquitto), the roof standing: the MQTT link's own
        // thread wakes for the keep-alive alone, whatever the roof's readings.
        const std::string at = freshAddress();
        const std::string conf = folder + "/mosquitto.conf";
        std::ofstream(conf) << (::geteuid() == 0 ? "user root\n" : "") << "listener 1883 " << at
                            << "\nallow_anonymous true\npersistence false\n";
        pid_t broker =
            talvora::tools::startProgram({"mosquitto", "-c", conf}, folder + "/mosquitto.log");
        std::this_thread::sleep_for(300ms);
        Server published(1, true, false, "[talvora-alpaca]\nMqttBroker=mqtt://" + at + ":1883\n");
        std::this_thread::sleep_for(2s);
        const long before = contextSwitches(published.pid, "talvora-mqtt");
        const int span = std::max(seconds * 10, 30);
        std::this_thread::sleep_for(std::chrono::seconds(span));
        const long after = contextSwitches(published.pid, "talvora-mqtt");
        std::printf("\n%-46s %.1f wake-ups a minute (keep-alive 30 s; %d s)\n",
                    "the MQTT link's thread, roof standing", (after - before) * 60.0 / span, span);
        talvora::tools::stopProgram(broker);
    }

    {
        // A sensor's program rewrites the file every 2 s, as most do: truncated, then written.
        // The guard reads each rewrite; on a safe night it writes nothing to any journal.
        Server watched(1, true, true);
        std::this_thread::sleep_for(1500ms);
        const std::string own = folder + "/journal.jsonl";
        const std::string beside = talvora::roofJournalPath(watched.addresses[0]);
        const long journalsBefore = fileBytes(own) + fileBytes(beside);
        std::atomic<bool> writing{true};
        std::thread sensor([&] {
            while (writing) {
                writeWeather(watched.weathers[0], true);
                std::this_thread::sleep_for(1950ms);
            }
        });
        const int span = std::max(seconds, 10);
        const Cost c = idleCost({watched.pid}, span);
        writing = false;
        sensor.join();
        const double perHour = 3600.0 / span;
        std::printf("\n%-46s %12s %14s\n", "a sensor rewriting its file every 2 s", "CPU s/hour",
                    "journal B/hour");
        std::printf(
            "%-46s %12.1f %14.0f\n", "1 server, 1 roof, guarded, safe sky",
            c.cpuPercent / 100.0 * 3600.0,
            static_cast<double>(fileBytes(own) + fileBytes(beside) - journalsBefore) * perHour);
    }

    std::vector<double> alone;
    std::vector<double> among;
    for (int i = 0; i < 400; ++i) {
        double took = 0;
        // Alternately first, so that neither always meets a warm cache.
        const bool oneFirst = i % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == oneFirst) {
                request(one.listen, "GET", "/api/v1/dome/0/shutterstatus", &took);
                alone.push_back(took);
            } else {
                request(many.listen, "GET",
                        "/api/v1/dome/" + std::to_string(kManyRoofs - 1) + "/shutterstatus", &took);
                among.push_back(took);
            }
        }
    }
    std::printf("\nGET shutterstatus, fresh connection, µs        median [25th, 75th]\n");
    std::printf("%-46s %.0f [%.0f, %.0f]\n", "roof 0 of a server of 1 roof", median(alone),
                quantile(alone, 0.25), quantile(alone, 0.75));
    std::printf("%-46s %.0f [%.0f, %.0f]\n", "roof 31 of a server of 32 roofs", median(among),
                quantile(among, 0.25), quantile(among, 0.75));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
