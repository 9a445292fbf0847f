// What the stop benchmark's cases share.

#include "latency.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "program.h"

namespace talvora::latency {

// Has to be set before spawn or startAlpaca runs, since both build their paths from it. Every
// program started through spawn is given the same log path under it, while settings files are told
// apart by the case number.
std::string folder;
std::string note;

pid_t spawn(const std::vector<std::string>& argv) {
    return talvora::tools::startProgram(argv, folder + "/log.txt");
}

// A pid of 0 or less returns at once, so the 0 of a failed startAlpaca can be passed in. Without
// that check kill(0) would signal this whole process group. With `kill` false it simply blocks
// until the program ends by itself.
void reap(pid_t pid, bool kill) {
    if (pid <= 0) {
        return;
    }
    if (kill) {
        ::kill(pid, SIGTERM);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// The condition is tested before the clock, so it runs at least once even with a bound of zero.
// The 200 µs sleep limits how finely a caller can time what it waits for.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double get(const std::string& address, int port, const std::string& path) {
    const auto from = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // Stays -1 when the connection is refused, which is how startAlpaca tells that the server is
    // not listening yet.
    double took = -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
        (void)!::write(fd, request.data(), request.size());
        char buffer[4096];
        pollfd p{fd, POLLIN, 0};
        // "Connection: close" makes the server end the connection, so a read of 0 marks the end of
        // the answer without parsing its length. The 5 s bound applies to each wait, not to the
        // whole answer.
        while (::poll(&p, 1, 5000) > 0 && ::read(fd, buffer, sizeof buffer) > 0) {
        }
        took = ms(Clock::now() - from);
    }
    ::close(fd);
    return took;
}

void put(const std::string& address, int port, const std::string& path, const std::string& form) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const std::string request = "PUT " + path + " HTTP/1.1\r\nHost: " + address +
                                    "\r\nConnection: close\r\nContent-Type: "
                                    "application/x-www-form-urlencoded\r\nContent-Length: " +
                                    std::to_string(form.size()) + "\r\n\r\n" + form;
        (void)!::write(fd, request.data(), request.size());
        char buffer[4096];
        pollfd p{fd, POLLIN, 0};
        // Draining the answer means put returns only once the server has closed or stayed silent
        // for 10 s.
        while (::poll(&p, 1, 10000) > 0 && ::read(fd, buffer, sizeof buffer) > 0) {
        }
    }
    ::close(fd);
}

pid_t startAlpaca(int n, const std::string& address, const std::string& listen,
                  const std::string& extra) {
    const std::string settings = folder + "/alpaca-" + std::to_string(n) + ".ini";
    std::FILE* f = std::fopen(settings.c_str(), "w");
    if (f == nullptr) {
        return 0;
    }
    // `extra` follows the IpAddress line, so it can add keys to [Talvora] or open a section of its
    // own, as the MQTT cases do.
    std::fprintf(f, "[Talvora]\nIpAddress=%s\n%s", address.c_str(), extra.c_str());
    std::fclose(f);
    const pid_t server = spawn({TALVORA_ALPACA_PATH, "--listen", listen + ":11111",
                                "--discovery-port", "0", "--settings", settings});
    if (!waitUntil([&] { return get(listen, 11111, "/management/apiversions") >= 0; }, 5s)) {
        reap(server, true);
        return 0;
    }
    return server;
}

}  // namespace talvora::latency
