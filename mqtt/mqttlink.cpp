/*
 * Holds the half of the link that other threads call, and the pass that hands their messages to
 * the library. Publishing changes states_ or events_ under mutex_, then writes a byte to a pipe
 * that wakes the link's thread, whose loop calls sendDue. start() sets up the client before it
 * makes the thread; stop() raises a flag, wakes the thread and joins it before destroying the
 * client, which the thread uses until it ends.
 */
#include "mqttlink.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>

namespace talvora::mqtt {

namespace {

// Messages sent and not yet acknowledged, at most: beyond, what is new waits in our queue,
// where the newest state of a topic replaces the one before.
constexpr std::size_t kMaxInFlight = 16;

std::once_flag libraryStarted;

}  // namespace

std::string MqttLink::systemText(int error) {
    char text[128] = "";
    return strerror_r(error, text, sizeof text);
}

MqttLink::MqttLink(LinkOptions options, Calls calls)
    : options_(std::move(options)), calls_(std::move(calls)) {
    std::call_once(libraryStarted, [] { mosquitto_lib_init(); });
    int wake[2] = {-1, -1};
    // Non-blocking at both ends: a full pipe does not hold up a publisher, and draining ends once
    // it is empty. Without a pipe both stay -1, poll skips that entry, and new work waits for a
    // timeout or for the socket.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = Descriptor(wake[0]);
        wakeWrite_ = Descriptor(wake[1]);
    }
}

MqttLink::~MqttLink() {
    stop("offline");
}

void MqttLink::start() {
    // `true` asks for a clean session, which is why onConnect subscribes anew. Login, TLS and will
    // must be set before the thread connects.
    client_ = mosquitto_new(options_.clientId.c_str(), true, this);
    if (client_ == nullptr) {
        setStatus("MQTT: no client could be made: " + systemText(errno));
        return;
    }
    mosquitto_connect_callback_set(client_, onConnect);
    mosquitto_publish_callback_set(client_, onPublish);
    mosquitto_message_callback_set(client_, onMessage);
    mosquitto_log_callback_set(client_, onLog);
    if (!options_.user.empty()) {
        mosquitto_username_pw_set(client_, options_.user.c_str(), options_.password.c_str());
    }
    if (options_.broker.tls) {
        if (options_.caFile.empty()) {
            mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            mosquitto_tls_set(client_, options_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        }
    }
    if (!options_.willTopic.empty()) {
        mosquitto_will_set(client_, options_.willTopic.c_str(),
                           static_cast<int>(options_.willPayload.size()),
                           options_.willPayload.data(), 1, true);
    }
    thread_ = std::thread([this] { run(); });
    // Named, so that what it costs is seen apart from the server's other threads.
    ::pthread_setname_np(thread_.native_handle(), "talvora-mqtt");
}

// The first call's words stand: the destructor's "offline" does nothing after an earlier stop. Not
// to be called from `received` or `said`, which run on the thread joined here.
void MqttLink::stop(const std::string& lastWords) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        lastWords_ = lastWords;
    }
    wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (client_ != nullptr) {
        mosquitto_destroy(client_);
        client_ = nullptr;
    }
}

void MqttLink::publishState(const std::string& topic, std::string payload) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto [at, added] = states_.try_emplace(topic);
        // An unchanged payload leaves `due` as it is, so one still waiting goes on waiting. A, B,
        // A before the thread's next pass goes out as one message with A.
        if (!added && at->second.payload == payload) {
            return;
        }
        at->second.payload = std::move(payload);
        at->second.due = true;
    }
    wake();
}

void MqttLink::resend() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [topic, state] : states_) {
            state.due = true;
        }
    }
    wake();
}

void MqttLink::publishEvent(const std::string& topic, std::string payload) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (events_.size() >= options_.maxEvents) {
            events_.pop_front();
            ++dropped_;
        }
        events_.emplace_back(topic, std::move(payload));
    }
    wake();
}

std::string MqttLink::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void MqttLink::wake() {
    if (wakeWrite_.get() >= 0) {
        const char one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.get(), &one, 1);
    }
}

void MqttLink::setStatus(const std::string& text) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed = text != status_;
        status_ = text;
    }
    // Called after the lock is let go, so that `said` may ask for status(). A failure that repeats
    // at each retry is said once.
    if (changed && calls_.said) {
        calls_.said(text);
    }
}

void MqttLink::sendDue() {
    if (!session_) {
        return;
    }
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [topic, state] : states_) {
            // The bound is shared with the events below. With 20 states due and nothing in flight,
            // 16 go and 4 stay due until acknowledgements lower inFlight_. One the library refuses
            // stays due too.
            if (static_cast<std::size_t>(inFlight_) >= kMaxInFlight) {
                break;
            }
            if (!state.due) {
                continue;
            }
            int mid = 0;
            if (mosquitto_publish(client_, &mid, topic.c_str(),
                                  static_cast<int>(state.payload.size()), state.payload.data(), 1,
                                  true) == MOSQ_ERR_SUCCESS) {
                state.due = false;
                ++inFlight_;
            }
        }
        while (!events_.empty() && static_cast<std::size_t>(inFlight_) < kMaxInFlight) {
            const auto& [topic, payload] = events_.front();
            int mid = 0;
            if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                  payload.data(), 1, false) != MOSQ_ERR_SUCCESS) {
                break;
            }
            ++inFlight_;
            events_.pop_front();
        }
        // Said as a difference: dropped_ 12 and droppedSaid_ 5 give 7 events. Drops while the
        // broker is away are said after it returns, since this needs a session.
        if (dropped_ != droppedSaid_) {
            dropped = dropped_ - droppedSaid_;
            droppedSaid_ = dropped_;
        }
    }
    if (dropped > 0 && calls_.said) {
        calls_.said("MQTT: " + std::to_string(dropped) + " event" + (dropped == 1 ? "" : "s") +
                    " dropped: the broker at " + options_.broker.text() +
                    " took them too slowly (the states are sent, the newest of each)");
    }
}

}  // namespace talvora::mqtt
