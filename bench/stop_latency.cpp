// How long a person waits for what they asked, measured from outside on whole programs: a
// stop of a moving roof asked of talvora-host (Ctrl-C, and 'talvora-host abort' from another
// terminal) and of the INDI driver (DOME_ABORT_MOTION), until the stop pulse reaches the
// controller; and how long the INDI driver takes to say it is linked. The controller is the
// simulator in this process, on a loopback block of the benchmark's own; the INDI cases run
// it 450 ms late, as a busy controller answers.
//
// Then what a command costs before it reaches the controller: talvora-host from its start to
// its first datagram, to the pulse of an open against a controller 450 ms late (with the
// exchanges it made first, counted), and to its message when the controller is silent.
//
// Last, the Alpaca cases (alpaca_latency.cpp): twenty clients at once against talvora-alpaca
// while the controller is silent, a stop, and how soon a movement is answered and a limit
// reached shows.
//
//   stop_latency [RUNS [PART]]  prints, for each case (those whose name has PART), the
//                           minimum, median and maximum

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "latency.h"
#include "lockclients.h"

namespace {

using namespace talvora::latency;

// Ctrl-C, or 'talvora-host abort', to a talvora-host that follows an opening; with `silent`
// silent clients of its movement lock connected first.
double hostStop(int n, bool byAbort, std::size_t silent = 0) {
    Controller controller(n);
    const pid_t open = spawn({TALVORA_HOST_PATH, "--address", controller.address, "open"});
    if (controller.pulseAfter(Clock::now(), 1) < 0) {
        reap(open, true);
        return -1;
    }
    const auto clients = talvora::tools::silentLockClients(controller.address, silent);
    if (clients.size() < silent) {
        reap(open, true);
        return -1;
    }
    // Well between the limits, and between two of the follower's readings.
    std::this_thread::sleep_for(std::chrono::milliseconds(700 + 37 * (n % 7)));
    const auto from = Clock::now();
    pid_t abort = 0;
    if (byAbort) {
        abort = spawn({TALVORA_HOST_PATH, "--address", controller.address, "abort"});
    } else {
        ::kill(open, SIGINT);
    }
    const double took = controller.pulseAfter(from, 2);
    reap(abort);
    reap(open);
    return took;
}

// talvora-host COMMAND from its start until the controller hears its first datagram.
double hostFirstDatagram(int n, const char* command) {
    Controller controller(n);
    const auto from = Clock::now();
    const pid_t host = spawn({TALVORA_HOST_PATH, "--address", controller.address, command});
    double took = -1;
    if (waitUntil([&] { return controller.server->status().commands > 0; }, 10s)) {
        took = ms(Clock::now() - from);
    }
    reap(host, true);
    return took;
}

// talvora-host open from its start until its pulse reaches a controller 450 ms late.
double hostOpenToPulse(int n) {
    Controller controller(n, 450ms);
    const auto from = Clock::now();
    const pid_t open = spawn({TALVORA_HOST_PATH, "--address", controller.address, "open"});
    const double took = controller.pulseAfter(from, 1);
    const std::vector<std::string> asked = controller.server->status().firstCommands;
    const auto pulse = std::find_if(asked.begin(), asked.end(), [](const std::string& c) {
        return c.rfind("!relio rlpulse", 0) == 0;
    });
    note = std::to_string(pulse - asked.begin()) + " exchanges before the pulse";
    reap(open, true);
    return took;
}

// talvora-host COMMAND against a silent controller, from its start until it has said so and
// ended.
double hostSilent(int n, const char* command) {
    Controller controller(n);
    talvora::sim::Faults silent;
    silent.silent = true;
    controller.server->setFaults(silent);
    const auto from = Clock::now();
    const pid_t host = spawn({TALVORA_HOST_PATH, "--address", controller.address, command});
    reap(host);
    return ms(Clock::now() - from);
}

class IndiClient {
public:
    explicit IndiClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = waitUntil(
            [&] { return ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0; }, 5s);
        send("<getProperties version='1.7'/>\n");
    }
    ~IndiClient() { ::close(fd_); }
    bool ok() const { return ok_; }
    void send(const std::string& xml) { (void)!::write(fd_, xml.data(), xml.size()); }
    void set(const std::string& kind, const std::string& property, const std::string& element,
             const std::string& value) {
        send("<new" + kind + "Vector device='Talvora Roof' name='" + property + "'><one" + kind +
             " name='" + element + "'>" + value + "</one" + kind + "></new" + kind + "Vector>\n");
    }
    // Reads until `text` has arrived (since the last call), at most `bound`.
    bool waitFor(const std::string& text, std::chrono::milliseconds bound) {
        const auto until = Clock::now() + bound;
        for (;;) {
            if (const auto at = seen_.find(text); at != std::string::npos) {
                seen_.erase(0, at + text.size());
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[8192];
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) {
                return false;
            }
            seen_.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::string seen_;
};

// DOME_ABORT_MOTION to a roof that opens, or (abort false) the time to link.
double indi(int n, bool abort) {
    Controller controller(n, 450ms);
    const int port = 20000 + talvora::tools::loopbackNet() * 10 + n % 10;
    const pid_t server = spawn({"indiserver", "-p", std::to_string(port), TALVORA_INDI_DRIVER});
    double took = -1;
    {
        IndiClient client(port);
        if (client.ok() && client.waitFor("name=\"DEVICE_ADDRESS\"", 5s)) {
            client.set("Text", "DEVICE_ADDRESS", "ADDRESS", controller.address);
            // Read all the time: a stop then always finds an exchange in flight.
            client.set("Number", "POLLING_PERIOD", "PERIOD_MS", "250");
            const auto from = Clock::now();
            client.set("Switch", "CONNECTION", "CONNECT", "On");
            if (client.waitFor("name=\"CONNECTION\" state=\"Ok\"", 10s)) {
                took = ms(Clock::now() - from);
                if (abort) {
                    took = -1;
                    client.set("Switch", "DOME_PARK", "UNPARK", "On");
                    if (controller.pulseAfter(Clock::now(), 1) >= 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1500 + 61 * (n % 9)));
                        const auto asked = Clock::now();
                        client.set("Switch", "DOME_ABORT_MOTION", "ABORT", "On");
                        took = controller.pulseAfter(asked, 2);
                    }
                }
            }
        }
    }
    reap(server, true);
    return took;
}

void report(const char* name, const char* target, std::vector<double> v) {
    const bool failed = std::any_of(v.begin(), v.end(), [](double x) { return x < 0; });
    std::sort(v.begin(), v.end());
    if (failed || v.empty()) {
        std::printf("%-52s failed: no answer in time\n", name);
        return;
    }
    std::printf("%-52s min %7.1f  median %7.1f  max %7.1f ms  (%zu runs; %s)\n", name, v.front(),
                v[v.size() / 2], v.back(), v.size(), target);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    char tmpl[] = "/tmp/talvora-latency-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    folder = tmpl;
    // Settings of the programs' own: HOME for talvora-host's and INDI's files.
    ::setenv("HOME", folder.c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);

    struct Case {
        const char* name;
        const char* target;
        std::function<double(int)> run;
    };
    const Case cases[] = {
        {"talvora-host: Ctrl-C -> stop pulse", "target 10 ms",
         [](int n) { return hostStop(n, false); }},
        {"talvora-host abort -> stop pulse", "a whole program start",
         [](int n) { return hostStop(n, true); }},
        {"Ctrl-C -> stop pulse, 40 silent lock clients", "target 10 ms",
         [](int n) { return hostStop(n, false, 40); }},
        {"another talvora-host's abort, 40 silent lock clients", "target 10 ms",
         [](int n) { return hostStop(n, true, 40); }},
        {"AbortSlew -> stop pulse, 40 silent lock clients", "target 10 ms",
         [](int n) { return alpacaAbort(n); }},
        {"INDI abort -> stop pulse, controller 450 ms late", "target 550 ms",
         [](int n) { return indi(n, true); }},
        {"INDI connect -> linked, controller 450 ms late", "floor about 450 ms",
         [](int n) { return indi(n, false); }},
        {"talvora-host status -> first datagram", "a whole program start",
         [](int n) { return hostFirstDatagram(n, "status"); }},
        {"talvora-host open -> first datagram", "a whole program start",
         [](int n) { return hostFirstDatagram(n, "open"); }},
        {"talvora-host open -> pulse, controller 450 ms late", "floor 5 x 450 ms",
         [](int n) { return hostOpenToPulse(n); }},
        {"talvora-host status, silent -> message", "floor one 500 ms time-out",
         [](int n) { return hostSilent(n, "status"); }},
        {"talvora-host open, silent -> message", "floor one 500 ms time-out",
         [](int n) { return hostSilent(n, "open"); }},
        {"Alpaca: 20 GETs at once, controller silent", "slowest; target 1000 ms",
         [](int n) { return alpacaParallel(n); }},
        {"Alpaca: openshutter -> answer, controller 450 ms late", "target 950 ms",
         [](int n) { return alpacaOpenAnswer(n); }},
        {"Alpaca: abortslew's pulse -> its answer, 450 ms late", "target 50 ms",
         [](int n) { return alpacaAbortAnswer(n); }},
        {"Alpaca: open limit on -> ShutterStatus open", "worst; target 250 ms",
         [](int n) { return alpacaLimitNotice(n); }},
        {"MQTT: open limit on -> state open at a subscriber", "worst; target 160 ms",
         [](int n) { return mqttLimitNotice(n); }},
        {"MQTT: AbortSlew -> stop pulse, broker reads nothing", "target 10 ms",
         [](int n) { return mqttStuckAbort(n); }},
    };
    int n = 1;
    const std::string only = argc > 2 ? argv[2] : "";
    for (const Case& c : cases) {
        if (std::string(c.name).find(only) == std::string::npos) {
            continue;
        }
        std::vector<double> times;
        note.clear();
        for (int i = 0; i < runs; ++i) {
            times.push_back(c.run(n++));
        }
        report(c.name, c.target, times);
        if (!note.empty()) {
            std::printf("%-52s %s\n", "", note.c_str());
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
