// The stop benchmark's Alpaca cases: a stop and twenty clients against talvora-alpaca, and
// how soon a movement's answer comes and a limit reached shows, with the controller prompt or
// 450 ms late.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "latency.h"
#include "lockclients.h"

namespace talvora::latency {

namespace {

// A talvora-alpaca of its own for a simulated controller, ended with it; its Dome connected.
struct AlpacaRoof {
    explicit AlpacaRoof(int n, std::chrono::milliseconds late = 0ms,
                        std::chrono::milliseconds travel = 60s)
        : controller(n, late, travel),
          listen(talvora::tools::loopbackAddress(n + 50)),
          server(startAlpaca(n, controller.address, listen)) {
        if (server != 0) {
            put(listen, 11111, "/api/v1/dome/0/connected", "Connected=true");
        }
    }
    ~AlpacaRoof() {
        if (server != 0) {
            reap(server, true);
        }
    }
    void ask(const std::string& member) { put(listen, 11111, "/api/v1/dome/0/" + member, ""); }

    Controller controller;
    std::string listen;
    pid_t server;
};

// One GET of ShutterStatus on a fresh connection: its Value, or -1.
int shutterStatus(const std::string& listen) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(11111);
    ::inet_pton(AF_INET, listen.c_str(), &to.sin_addr);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string request = "GET /api/v1/dome/0/shutterstatus HTTP/1.1\r\nHost: " + listen +
                                    "\r\nConnection: close\r\n\r\n";
        (void)!::write(fd, request.data(), request.size());
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    const auto at = answer.find("\"Value\":");
    return at == std::string::npos ? -1 : std::atoi(answer.c_str() + at + 8);
}

}  // namespace

// Alpaca AbortSlew while the server's opening is under way and forty silent clients hold
// connections to its movement lock: from the request to the stop pulse.
double alpacaAbort(int n) {
    AlpacaRoof roof(n);
    if (roof.server == 0) {
        return -1;
    }
    double took = -1;
    roof.ask("openshutter");
    if (roof.controller.pulseAfter(Clock::now(), 1) >= 0) {
        const auto clients = talvora::tools::silentLockClients(roof.controller.address, 40);
        std::this_thread::sleep_for(std::chrono::milliseconds(700 + 37 * (n % 7)));
        const auto from = Clock::now();
        if (clients.size() == 40) {
            std::thread abort([&] { roof.ask("abortslew"); });
            took = roof.controller.pulseAfter(from, 2);
            abort.join();
        }
    }
    return took;
}

// Twenty Alpaca clients at once while the roof moves and the controller is silent: the
// slowest answer.
double alpacaParallel(int n) {
    AlpacaRoof roof(n);
    if (roof.server == 0) {
        return -1;
    }
    roof.ask("openshutter");
    if (roof.controller.pulseAfter(Clock::now(), 1) < 0) {
        return -1;
    }
    Faults silent;
    silent.silent = true;
    roof.controller.server->setFaults(silent);
    std::vector<double> times(20, -1);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < times.size(); ++i) {
        clients.emplace_back(
            [&, i] { times[i] = get(roof.listen, 11111, "/api/v1/dome/0/shutterstatus"); });
    }
    for (auto& c : clients) {
        c.join();
    }
    if (std::any_of(times.begin(), times.end(), [](double t) { return t < 0; })) {
        return -1;
    }
    return *std::max_element(times.begin(), times.end());
}

// PUT openshutter to a closed roof whose controller answers 450 ms late: from the request to
// its answer.
double alpacaOpenAnswer(int n) {
    AlpacaRoof roof(n, 450ms);
    if (roof.server == 0) {
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 37 * (n % 7)));
    const std::size_t linked = roof.controller.server->status().commands;
    const auto from = Clock::now();
    roof.ask("openshutter");
    const double took = ms(Clock::now() - from);
    if (roof.controller.pulseAfter(from, 1) < 0) {
        return -1;
    }
    // Those sent after the request; a reading under way when it came counts too.
    const std::size_t before = roof.controller.server->status().beforeFirstPulse().size();
    note = std::to_string(before > linked ? before - linked : 0) +
           " exchanges after the request, before the pulse";
    return took;
}

// AbortSlew to an opening roof whose controller answers 450 ms late: from the stop pulse's
// arrival at the controller to the request's answer.
double alpacaAbortAnswer(int n) {
    AlpacaRoof roof(n, 450ms);
    if (roof.server == 0) {
        return -1;
    }
    roof.ask("openshutter");
    if (roof.controller.pulseAfter(Clock::now(), 1) < 0) {
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1200 + 37 * (n % 7)));
    Clock::time_point pulsed{};
    std::thread watch([&] {
        if (roof.controller.pulseAfter(Clock::now(), 2) >= 0) {
            pulsed = Clock::now();
        }
    });
    roof.ask("abortslew");
    const auto answered = Clock::now();
    watch.join();
    if (pulsed == Clock::time_point{}) {
        return -1;
    }
    // The answer leaves as the pulse does: it may come back before the controller has counted
    // the pulse, which is an answer in no time, not a failure. One long before the pulse
    // would be an answer that did not wait for it.
    const double took = ms(answered - pulsed);
    return took < -50 ? -1 : std::max(took, 0.0);
}

// A roof that reaches its open limit: from the controller's limit input turning on to the
// first ShutterStatus that says open, asked as often as a client can.
double alpacaLimitNotice(int n) {
    AlpacaRoof roof(n, 0ms, std::chrono::milliseconds(1500 + 53 * (n % 7)));
    if (roof.server == 0) {
        return -1;
    }
    roof.ask("openshutter");
    Clock::time_point atLimit{};
    const bool seen = waitUntil(
        [&] {
            if (atLimit == Clock::time_point{} && roof.controller.server->status().inputs[0] == 1) {
                atLimit = Clock::now();
            }
            return shutterStatus(roof.listen) == 0;
        },
        10s);
    return seen && atLimit != Clock::time_point{} ? ms(Clock::now() - atLimit) : -1;
}

}  // namespace talvora::latency
