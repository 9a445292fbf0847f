#pragma once

// One client of the site's MQTT broker, on a thread of its own: it connects (with a login, over
// TLS when asked), leaves its last will with the broker, publishes what it is given, hands on
// what arrives on its subscriptions, and comes back by itself after the broker goes, with a
// growing delay up to a minute. Whoever publishes only puts a message into a bounded queue and
// never waits for the broker: the newest state of a topic replaces the one not yet sent, and
// events beyond the bound are dropped, counted.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "descriptor.h"
#include "mqttsettings.h"

struct mosquitto;
struct mosquitto_message;

namespace talvora::mqtt {

using Broker = BrokerUrl;

struct LinkOptions {
    Broker broker;
    std::string user;      // empty: no login
    std::string password;  // read from the password file by the caller
    std::string caFile;    // for mqtts; empty: the system's certificates
    std::string clientId;
    // The last will: published by the broker, retained, when the link goes without a word.
    std::string willTopic;
    std::string willPayload;
    int keepAliveSeconds = 30;
    std::vector<std::string> subscriptions;  // QoS 1
    std::size_t maxEvents = 256;             // events waiting for the broker, at most
};

struct Inbound {
    std::string topic;
    std::string payload;
    bool retained = false;
};

class MqttLink {
public:
    // Called on the link's thread: `received` for each message on a subscription (it must not
    // wait), and `said` with each change of the link's state in words, for the log.
    struct Calls {
        std::function<void(const Inbound&)> received;
        std::function<void(const std::string&)> said;
    };
    MqttLink(LinkOptions options, Calls calls);
    // Publishes `lastWords` retained on the will's topic, waits a moment for the broker to
    // take it, and ends the link.
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    void start();
    void stop(const std::string& lastWords);

    // A retained state: sent at once when the broker is there, and again after each
    // connection. Unchanged, it is not sent again. An empty payload removes it at the broker.
    void publishState(const std::string& topic, std::string payload);
    // Every retained state sent again (a subscriber that started after us asks for it).
    void resend();
    // A message that is not retained, sent once if the broker takes it soon.
    void publishEvent(const std::string& topic, std::string payload);

    // "connected to HOST:PORT", or what is wrong, as the log last said it.
    std::string status() const;

private:
    struct State {
        std::string payload;
        bool due = true;  // to be sent
    };
    // mqttsession.cpp: the thread's loop and one connection's life.
    void run();
    void serve();
    void sendDue();
    void setStatus(const std::string& text);
    void wake();
    static void onConnect(mosquitto* m, void* self, int rc);
    static void onPublish(mosquitto* m, void* self, int mid);
    static void onMessage(mosquitto* m, void* self, const mosquitto_message* message);
    static void onLog(mosquitto* m, void* self, int level, const char* text);
    static std::string systemText(int error);

    LinkOptions options_;
    Calls calls_;
    mosquitto* client_ = nullptr;
    std::thread thread_;
    Descriptor wakeRead_{-1};
    Descriptor wakeWrite_{-1};

    mutable std::mutex mutex_;  // guards what follows
    std::map<std::string, State> states_;
    std::deque<std::pair<std::string, std::string>> events_;
    std::uint64_t dropped_ = 0;
    std::uint64_t droppedSaid_ = 0;
    bool stopping_ = false;
    std::string lastWords_;
    std::string status_ = "not connected yet";

    // The link's thread's own.
    int inFlight_ = 0;
    bool session_ = false;   // the broker has answered our CONNECT
    bool refused_ = false;   // it answered no, which was said as its answer came
    std::string lastError_;  // the library's last error line, for the next sentence
    int lastWillMid_ = -1;
    bool lastWillTaken_ = false;
};

}  // namespace talvora::mqtt
