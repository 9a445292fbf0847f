/*
 * Holds one link to the MQTT broker, publishes the roofs' topics through it and turns arriving
 * messages into decided commands. configure keeps, replaces or drops the link; the publishing
 * methods take a shared copy of it under mutex_, so a link replaced meanwhile lives until they are
 * done. Arriving messages pass from received through a bounded queue under commandsMutex_ to
 * decide, which runs on the constructor's thread, takes them one at a time and publishes each
 * result. No method locks one mutex while holding the other. close ends that thread first and the
 * link after it.
 */
#include "mqttfront.h"

#include <algorithm>
#include <fstream>

namespace talvora::alpaca {

namespace {

// Commands waiting for their decision, at most: one more is refused at once.
constexpr std::size_t kWaitingCommands = 16;

// The password: the file's first line, without its line end.
bool readPassword(const std::string& path, std::string& password, std::string& problem) {
    // Only a file that cannot be opened fails. An empty file gives an empty password and true.
    std::ifstream in(path);
    if (!in) {
        problem = "MQTT: the password file " + path +
                  " cannot be read (MqttPasswordFile): nothing is sent to the broker";
        return false;
    }
    std::getline(in, password);
    // std::getline drops the newline but not a carriage return before it, which would otherwise
    // become part of the password.
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return true;
}

}  // namespace

MqttFront::MqttFront(Calls calls) : calls_(std::move(calls)) {
    // Started in the body, when every member is built: decide uses the mutexes, the condition
    // variable and the queue from its first step.
    decider_ = std::thread([this] { decide(); });
}

MqttFront::~MqttFront() {
    close();
}

// May be called more than once, as the destructor does after an explicit call: the second time the
// thread is no longer joinable and the link is gone.
void MqttFront::close() {
    {
        std::lock_guard<std::mutex> lock(commandsMutex_);
        // Set under the lock, so that decide cannot test it, miss the notification and then sleep
        // for good.
        ending_ = true;
    }
    commandsChanged_.notify_all();
    // Joined with no lock held, since decide takes both mutexes, and before the link is taken
    // away, so that a last result goes out ahead of "offline".
    if (decider_.joinable()) {
        decider_.join();
    }
    std::shared_ptr<mqtt::MqttLink> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Moved out under the lock, stopped outside it: the link calls received, which locks
        // mutex_, and a stop that waited for such a call would never return.
        ended = std::move(link_);
    }
    if (ended != nullptr) {
        ended->stop("offline");
    }
}

std::shared_ptr<mqtt::MqttLink> MqttFront::link() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_;
}

std::pair<std::shared_ptr<mqtt::MqttLink>, std::string> MqttFront::linkAndBase() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read under one lock: with two, a configure in between could pair the new link with the old
    // base.
    return {link_, config_.topic};
}

void MqttFront::configure(const MqttConfig& config, const std::vector<mqtt::DiscoveryFacts>& roofs,
                          const std::string& clientId) {
    std::shared_ptr<mqtt::MqttLink> old;
    std::shared_ptr<mqtt::MqttLink> made;
    std::string problem;  // what keeps the link from being made, said in the log
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Equal settings without a link do not count as the same, so a password file that could
        // not be read is tried again at the next call.
        const bool same = config == config_ && link_ != nullptr;
        // The topics of a roof that left: its configs and its states removed at the broker.
        if (same) {
            // Roofs are numbered by their place in the list. With three before and two now, n is 2
            // alone, and that roof's four topics get the empty payload that removes a retained
            // message.
            for (std::size_t n = roofs.size(); n < roofs_.size(); ++n) {
                for (const char* leaf : {"state", "safe", "guard", "attributes"}) {
                    link_->publishState(mqtt::roofTopic(config_.topic, static_cast<int>(n), leaf),
                                        "");
                }
            }
        }
        roofs_ = roofs;
        if (same) {
            made = link_;
        } else {
            // Leaves link_ empty, so if no new link is made below, the publishing methods find
            // none and return.
            old = std::move(link_);
            config_ = config;
            configTopics_.clear();
            problem_ = config.problem.empty() ? "" : "MQTT: " + config.problem;
            mqtt::LinkOptions o;
            o.broker = config.broker;
            o.user = config.user;
            o.caFile = config.caFile;
            o.clientId = clientId;
            o.willTopic = mqtt::statusTopic(config.topic);
            o.willPayload = "offline";
            // Commands are heard when off too: each is journaled as ignored.
            o.subscriptions.push_back(config.topic + "/roof/+/set");
            if (!config.discovery.empty()) {
                o.subscriptions.push_back(config.discovery + "/status");
            }
            // The password is read only when MQTT is on and a file is named. Without a file the
            // link is made with an empty password; with an unreadable one it is not made at all.
            if (config.on && (config.passwordFile.empty() ||
                              readPassword(config.passwordFile, o.password, problem))) {
                mqtt::MqttLink::Calls calls;
                calls.received = [this](const mqtt::Inbound& m) { received(m); };
                calls.said = [this](const std::string& text) {
                    if (calls_.log) {
                        calls_.log(text);
                    }
                };
                // The callbacks hold a bare this, so the link must be stopped before this object
                // goes: close sees to that.
                link_ = made = std::make_shared<mqtt::MqttLink>(std::move(o), std::move(calls));
                fresh = true;
            } else if (!problem.empty()) {
                problem_ = problem;
            }
            if (problem.empty()) {
                problem = problem_;
            }
        }
    }
    // Stopped before the new link starts. Both may share a client id, of which a broker keeps only
    // the newest connection, and the old "offline" must not land after the new "online".
    if (old != nullptr) {
        old->stop("offline");
    }
    if (made == nullptr) {
        if (!problem.empty() && calls_.log) {
            calls_.log(problem);
        }
        return;
    }
    if (fresh) {
        // Handed over before start, as the configs are, so the link already holds them when it
        // begins.
        made->publishState(mqtt::statusTopic(config.topic), "online");
    }
    // Called with mutex_ released, because it locks that mutex itself.
    publishConfigs();
    if (fresh) {
        made->start();
    }
}

void MqttFront::publishConfigs() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (link_ == nullptr || config_.discovery.empty()) {
        return;
    }
    std::vector<std::string> published;
    // A copy of each roof's facts: the prefix, base and commands are filled in here without
    // touching roofs_.
    for (mqtt::DiscoveryFacts facts : roofs_) {
        facts.prefix = config_.discovery;
        facts.base = config_.topic;
        facts.commands = config_.commands;
        for (auto& [topic, payload] : mqtt::discoveryConfigs(facts)) {
            link_->publishState(topic, payload);
            published.push_back(topic);
        }
    }
    // A roof that left the settings leaves Home Assistant too.
    for (const std::string& topic : configTopics_) {
        // Topics of the last round missing from this one are emptied. After a, b and c, a round of
        // a and b clears c, once, since the list is replaced below.
        if (std::find(published.begin(), published.end(), topic) == published.end()) {
            link_->publishState(topic, "");
        }
    }
    configTopics_ = std::move(published);
}

void MqttFront::publishRoof(int number, const RoofTopics& t) {
    const auto [l, base] = linkAndBase();
    if (l == nullptr) {
        return;
    }
    l->publishState(mqtt::roofTopic(base, number, "state"), t.state);
    l->publishState(mqtt::roofTopic(base, number, "safe"), t.safe ? "ON" : "OFF");
    // An empty guard leaves the topic as it is; it does not clear it.
    if (!t.guard.empty()) {
        l->publishState(mqtt::roofTopic(base, number, "guard"), t.guard);
    }
    l->publishState(mqtt::roofTopic(base, number, "attributes"), t.attributes);
}

void MqttFront::publishEvent(int number, const std::string& json) {
    const auto [l, base] = linkAndBase();
    if (l == nullptr) {
        return;
    }
    l->publishEvent(mqtt::roofTopic(base, number, "event"), json);
}

std::string MqttFront::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A problem with the settings goes before the link's own status, even when a link exists.
    if (!problem_.empty()) {
        return problem_;
    }
    return link_ != nullptr ? link_->status() : "";
}

void MqttFront::received(const mqtt::Inbound& message) {
    std::string discovery;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        discovery = config_.discovery;
    }
    // Home Assistant started again: it finds every roof.
    if (!discovery.empty() && message.topic == discovery + "/status") {
        if (message.payload == "online") {
            if (const auto l = link(); l != nullptr) {
                l->resend();
            }
        }
        return;
    }
    std::lock_guard<std::mutex> lock(commandsMutex_);
    // Tested before adding, so the queue never holds more than 16. The command being decided has
    // left it already and does not count.
    if (commands_.size() >= kWaitingCommands) {
        if (calls_.log) {
            calls_.log("MQTT: a command on " + message.topic + " was dropped: " +
                       std::to_string(kWaitingCommands) + " wait for their decision already");
        }
        return;
    }
    commands_.push_back(message);
    commandsChanged_.notify_one();
}

void MqttFront::decide() {
    for (;;) {
        mqtt::Inbound message;
        {
            std::unique_lock<std::mutex> lock(commandsMutex_);
            commandsChanged_.wait(lock, [&] { return ending_ || !commands_.empty(); });
            // Asked before the queue is looked at: commands still waiting at the end are dropped
            // undecided.
            if (ending_) {
                return;
            }
            message = std::move(commands_.front());
            commands_.pop_front();
        }
        std::string base;
        bool commands = false;
        {
            // Read for each message at its turn, so commands switched off while one waited are off
            // for it too.
            std::lock_guard<std::mutex> lock(mutex_);
            base = config_.topic;
            commands = config_.commands;
        }
        const int number = mqtt::commandRoof(base, message.topic);
        const std::shared_ptr<mqtt::MqttLink> l = link();
        if (number < 0 || l == nullptr) {
            continue;
        }
        // An empty message clears a retained one: no command.
        if (message.payload.empty()) {
            continue;
        }
        const std::string where = "MQTT command on " + message.topic;
        // A command that the broker kept is an old one: the roof never acts on it.
        if (message.retained) {
            calls_.note(number, false,
                        "a retained " + where +
                            " was ignored: clear it with an empty retained message (nothing "
                            "was sent to the roof)");
            continue;
        }
        // Comes before the payload is read: with commands off, even an unreadable one is only
        // noted and gets no result message.
        if (!commands) {
            calls_.note(
                number, false,
                "an " + where + " was ignored: MqttCommands is off (nothing was sent to the roof)");
            continue;
        }
        std::string problem;
        const std::optional<mqtt::Command> command = mqtt::readCommand(message.payload, problem);
        if (!command) {
            calls_.note(number, true, "an " + where + " was refused: " + problem + ".");
            l->publishEvent(
                mqtt::roofTopic(base, number, "result"),
                mqtt::resultPayload("", false, "Refused: " + problem + "; nothing was sent."));
            continue;
        }
        // Called with no lock held, so messages can be queued and settings changed while the
        // decision is awaited. The result goes to the link taken above, even if another has
        // replaced it since.
        const auto [accepted, sentence] = calls_.act(number, *command, "MQTT");
        l->publishEvent(mqtt::roofTopic(base, number, "result"),
                        mqtt::resultPayload(mqtt::commandWord(*command), accepted, sentence));
    }
}

}  // namespace talvora::alpaca
