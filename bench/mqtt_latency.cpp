// The stop benchmark's MQTT cases: Debian's mosquitto on the benchmark's loopback block, and
// how soon a limit reached is a state message at a subscriber; and a stop asked while the
// server's broker takes the connection and then reads nothing.

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "latency.h"

namespace talvora::latency {

namespace {

// mosquitto on `address`:1883, anonymous, ended with this.
struct Broker {
    // Returns without waiting for mosquitto to listen; clients have to retry, as Watcher does. The
    // file is closed before the start so that mosquitto reads it whole.
    explicit Broker(const std::string& at) : address(at) {
        const std::string conf = folder + "/mosquitto-" + address + ".conf";
        std::ofstream out(conf);
        // Started as root, mosquitto switches to another account unless its configuration names
        // one, so the current user is written in.
        if (const passwd* me = ::getpwuid(::geteuid()); me != nullptr) {
            out << "user " << me->pw_name << "\n";
        }
        out << "listener 1883 " << address << "\nallow_anonymous true\npersistence false\n";
        out.close();
        pid = spawn({"mosquitto", "-c", conf});
    }
    ~Broker() { reap(pid, true); }
    std::string address;
    pid_t pid = 0;
};

// A subscriber of `topic` that notes when `payload` first arrives on it.
class Watcher {
public:
    // The callbacks run on the thread that mosquitto_loop_start creates, and get this object as
    // `self`. They share only the two atomics with the caller's thread; the topic and payload are
    // set before that thread exists and never change.
    Watcher(const std::string& address, std::string topic, std::string payload)
        : topic_(std::move(topic)), payload_(std::move(payload)) {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, this);
        // Subscribing here rather than after the connect call renews the subscription on each
        // reconnection, which a clean session would otherwise lose.
        mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) {
                auto* w = static_cast<Watcher*>(self);
                mosquitto_subscribe(m, nullptr, w->topic_.c_str(), 1);
            }
        });
        mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Watcher*>(self)->subscribed_ = true;
        });
        mosquitto_message_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* in) {
            auto* w = static_cast<Watcher*>(self);
            const std::string got(static_cast<const char*>(in->payload),
                                  static_cast<std::size_t>(std::max(0, in->payloadlen)));
            // A retained message is the state from before the subscription, so it does not count
            // as news. The test for 0 keeps the first arrival when the payload comes again.
            if (got == w->payload_ && !in->retain && w->at_.load() == 0) {
                w->at_ = Clock::now().time_since_epoch().count();
            }
        });
        mosquitto_reconnect_delay_set(m_, 1, 1, false);
        // The broker may be a moment from listening.
        for (int i = 0; i < 100 && mosquitto_connect(m_, address.c_str(), 1883, 10) != 0; ++i) {
            // Up to 100 tries 20 ms apart give the broker about 2 s to start.
            std::this_thread::sleep_for(20ms);
        }
        mosquitto_loop_start(m_);
    }
    ~Watcher() {
        // The network thread has to be stopped before the handle is destroyed, because its
        // callbacks use both the handle and this object.
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }
    bool subscribed() const { return subscribed_; }
    // When the payload came; the epoch when it has not.
    Clock::time_point at() const { return Clock::time_point(Clock::duration(at_.load())); }

private:
    mosquitto* m_ = nullptr;
    std::string topic_;
    std::string payload_;
    std::atomic<bool> subscribed_{false};
    std::atomic<Clock::rep> at_{0};
};

// A broker that says yes to the connection and then reads nothing more.
class StuckBroker {
public:
    explicit StuckBroker(const std::string& address) {
        listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(1883);
        ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        // On failure no thread starts and accepted() stays false, so the waiting case runs into
        // its bound and reports -1.
        if (::bind(listening_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            ::listen(listening_, 4) != 0) {
            return;
        }
        thread_ = std::thread([this] {
            const int c = ::accept(listening_, nullptr, nullptr);
            char connect[512];
            if (c >= 0 && ::read(c, connect, sizeof connect) > 0) {
                const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
                (void)!::write(c, connack, sizeof connack);
                accepted_ = true;
            }
            // The connection is held open unread: closing it would tell the client that the link
            // is gone, and it would no longer be stuck.
            while (!ending_) {
                std::this_thread::sleep_for(50ms);
            }
            if (c >= 0) {
                ::close(c);
            }
        });
    }
    ~StuckBroker() {
        // The flag comes first so that the thread leaves its loop, and the shutdown wakes an
        // accept still waiting for a client. The listening socket is closed only after the join,
        // while no thread can be using its descriptor.
        ending_ = true;
        ::shutdown(listening_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listening_);
    }
    bool accepted() const { return accepted_; }

private:
    int listening_ = -1;
    std::thread thread_;
    std::atomic<bool> accepted_{false};
    std::atomic<bool> ending_{false};
};

}  // namespace

// From the controller's open limit input turning on to the state "open" at a subscriber.
double mqttLimitNotice(int n) {
    // The offsets keep the parties of one case on separate addresses: n = 3 gives the controller
    // 3, the server 53, the simulator's second address 103 and the broker 153. With n below 50 the
    // ranges of different cases do not meet.
    Broker broker(talvora::tools::loopbackAddress(n + 150));
    // The travel time varies with n from 1500 to 1818 ms, for example 1606 ms for n = 9 (9 % 7 =
    // 2), so the limit does not come at the same moment in every run.
    Controller controller(n, 0ms, std::chrono::milliseconds(1500 + 53 * (n % 7)));
    const std::string listen = talvora::tools::loopbackAddress(n + 50);
    Watcher watcher(broker.address, "talvora/roof/0/state", "open");
    const pid_t server = startAlpaca(
        n, controller.address, listen,
        "[talvora-alpaca]\nMqttBroker=mqtt://" + broker.address + ":1883\nMqttDiscovery=\n");
    // The roof must not move before the subscription is confirmed, or the "open" message could be
    // published with nobody listening.
    if (server == 0 || !waitUntil([&] { return watcher.subscribed(); }, 5s)) {
        reap(server, true);
        return -1;
    }
    put(listen, 11111, "/api/v1/dome/0/connected", "Connected=true");
    put(listen, 11111, "/api/v1/dome/0/openshutter", "");
    Clock::time_point atLimit{};
    // One loop watches both ends. The limit is stamped on the first pass that sees the input on,
    // so to within about the polling interval, while the message's time was taken in the callback
    // and does not depend on this polling.
    const bool seen = waitUntil(
        [&] {
            if (atLimit == Clock::time_point{} && controller.server->status().inputs[0] == 1) {
                atLimit = Clock::now();
            }
            return watcher.at() != Clock::time_point{};
        },
        10s);
    reap(server, true);
    // Both moments must have been seen; if either is still the epoch there is no interval to
    // report.
    return seen && atLimit != Clock::time_point{} ? ms(watcher.at() - atLimit) : -1;
}

// AbortSlew while the roof opens and the server's broker reads nothing: to the stop pulse.
double mqttStuckAbort(int n) {
    const std::string at = talvora::tools::loopbackAddress(n + 150);
    // Listening before the server starts, so the server's connection attempt finds it.
    StuckBroker broker(at);
    // The default travel of 60 s leaves the roof still moving when the abort comes, at most 922 ms
    // after the first pulse was seen.
    Controller controller(n);
    const std::string listen = talvora::tools::loopbackAddress(n + 50);
    const pid_t server = startAlpaca(n, controller.address, listen,
                                     "[talvora-alpaca]\nMqttBroker=mqtt://" + at + ":1883\n");
    double took = -1;
    if (server != 0 && waitUntil([&] { return broker.accepted(); }, 5s)) {
        put(listen, 11111, "/api/v1/dome/0/connected", "Connected=true");
        put(listen, 11111, "/api/v1/dome/0/openshutter", "");
        // Pulses are counted from the controller's start: the first is the opening's, so the stop
        // is the second.
        if (controller.pulseAfter(Clock::now(), 1) >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700 + 37 * (n % 7)));
            const auto from = Clock::now();
            // put blocks until its answer ends, which may be long after the pulse, so it gets its
            // own thread while this one watches the controller. `from` is taken before, so the
            // figure includes starting the thread and connecting.
            std::thread abort([&] { put(listen, 11111, "/api/v1/dome/0/abortslew", ""); });
            took = controller.pulseAfter(from, 2);
            // The thread uses `listen` by reference and talks to the server, so it is joined
            // before either goes away.
            abort.join();
        }
    }
    reap(server, true);
    return took;
}

}  // namespace talvora::latency
