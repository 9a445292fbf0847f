#pragma once

// The server on the site's MQTT broker: each roof's state, safety, guard and attributes as
// retained topics, its journal's lines as events, Home Assistant's discovery configs, and, when
// the settings allow it, the commands that arrive, each handed to the roof's worker as a request
// of its own. Whoever publishes only hands the link a message; commands are decided on a thread
// of their own, so that neither the broker nor a command's wait holds up anything else.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqttlink.h"
#include "mqtttopics.h"
#include "site.h"

namespace talvora::alpaca {

// What one roof's topics say now.
struct RoofTopics {
    std::string state;  // RoofWords
    bool safe = false;
    std::string guard;  // JSON, or empty when the roof has no guard
    std::string attributes;
};

class MqttFront {
public:
    struct Calls {
        // The worker's decision on `command` for roof `number`, asked by `who`: whether it was
        // taken, and the sentence the page would show.
        std::function<std::pair<bool, std::string>(int number, mqtt::Command command,
                                                   const std::string& who)>
            act;
        // A line for roof `number`'s log and journal.
        std::function<void(int number, bool error, const std::string& text)> note;
        // A line for the server's log.
        std::function<void(const std::string& text)> log;
    };
    explicit MqttFront(Calls calls);
    ~MqttFront();
    MqttFront(const MqttFront&) = delete;
    MqttFront& operator=(const MqttFront&) = delete;

    // The settings as read, and what Home Assistant is told of each roof (by number): the link
    // is made again when the settings changed; a roof that left has its topics removed.
    void configure(const MqttConfig& config, const std::vector<mqtt::DiscoveryFacts>& roofs,
                   const std::string& clientId);
    // The commands' thread ended (a command being decided first), then the link: "offline" is
    // the server's last word.
    void close();

    void publishRoof(int number, const RoofTopics& topics);
    void publishEvent(int number, const std::string& json);
    // What the page and the log say of the link: empty while MQTT is off.
    std::string status() const;

private:
    void received(const mqtt::Inbound& message);
    void decide();
    void publishConfigs();
    std::shared_ptr<mqtt::MqttLink> link() const;
    // The link and the topics' base, as one look.
    std::pair<std::shared_ptr<mqtt::MqttLink>, std::string> linkAndBase() const;

    Calls calls_;
    mutable std::mutex mutex_;  // guards what follows
    MqttConfig config_;
    std::shared_ptr<mqtt::MqttLink> link_;
    std::vector<mqtt::DiscoveryFacts> roofs_;
    std::vector<std::string> configTopics_;  // the discovery configs published
    std::string problem_;                    // a setting refused, or the password file

    // The commands' own thread and queue.
    std::mutex commandsMutex_;
    std::condition_variable commandsChanged_;
    std::deque<mqtt::Inbound> commands_;
    bool ending_ = false;
    std::thread decider_;
};

}  // namespace talvora::alpaca
