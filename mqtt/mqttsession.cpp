// The link's own thread: the connection to the broker made and made again, its socket served
// with the library's read, write and housekeeping, and what the library calls back with.

#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "mqttlink.h"

namespace talvora::mqtt {

namespace {

// How long a broker may take to answer our CONNECT, and how long the last words may take.
constexpr auto kConnectAnswer = std::chrono::seconds(10);
constexpr auto kLastWords = std::chrono::seconds(1);
// The longest delay between two tries, and how long after a connection that held is lost the
// broker is tried every second.
constexpr int kLongestDelay = 60;
constexpr auto kEagerAfterLoss = std::chrono::seconds(60);

}  // namespace

// Each round makes one try, serves it until it ends, and then either leaves or waits. serve
// returns nothing: session_ still true after it is how this loop knows that the broker had
// accepted the connection.
void MqttLink::run() {
    int delay = 1;
    bool first = true;
    // The clock's epoch stands for no loss yet, so the delays of a broker never reached start
    // doubling at once, provided steady_clock (on Linux, the time since boot) has run for a
    // minute.
    auto lostAt = std::chrono::steady_clock::time_point{};
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        const int rc =
            first ? mosquitto_connect_async(client_, options_.broker.host.c_str(),
                                            options_.broker.port, options_.keepAliveSeconds)
                  : mosquitto_reconnect_async(client_);
        first = false;
        if (rc == MOSQ_ERR_SUCCESS) {
            serve();
        } else if (rc == MOSQ_ERR_EAI) {
            setStatus("MQTT: the broker's name " + options_.broker.host + " does not resolve");
        } else {
            setStatus("MQTT: no broker answers at " + options_.broker.text() + " (" +
                      (rc == MOSQ_ERR_ERRNO ? systemText(errno) : mosquitto_strerror(rc)) + ")");
        }
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping = stopping_;
        }
        if (stopping) {
            // A DISCONNECT makes the broker discard the will, so that it does not follow the last
            // words; the write pushes it out before stop() destroys the client.
            if (session_) {
                mosquitto_disconnect(client_);
                mosquitto_loop_write(client_, 1);
            }
            return;
        }
        // A connection that held starts the delays again; for a minute after it was lost, the
        // broker is tried every second, so that one that restarts has every retained topic
        // again within a second of its return.
        if (session_) {
            delay = 1;
            lostAt = std::chrono::steady_clock::now();
        }
        // serve clears it as well, but a try that fails before serve would otherwise pass for a
        // connection that held and set the delay back to 1.
        session_ = false;
        // The delay, awake to a stop.
        pollfd fd{wakeRead_.get(), POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(delay);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            ::poll(&fd, 1, static_cast<int>(left.count()));
            char drained[64];
            // Messages queued meanwhile wake the poll too. Their bytes must be drained, or poll
            // would return at once until the deadline; the messages themselves stay queued.
            while (::read(wakeRead_.get(), drained, sizeof drained) > 0) {
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                break;
            }
        }
        // Doubled after the wait: 1, 2, 4, 8, 16, 32, then 60 and not 64. Within a minute of a
        // loss it stays at 1.
        if (std::chrono::steady_clock::now() - lostAt >= kEagerAfterLoss) {
            delay = std::min(delay * 2, kLongestDelay);
        }
    }
}

void MqttLink::serve() {
    session_ = false;
    refused_ = false;
    lastError_.clear();
    inFlight_ = 0;
    lastWillMid_ = -1;
    lastWillTaken_ = false;
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> wordsSentAt;
    for (;;) {
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping = stopping_;
        }
        if (stopping) {
            if (!session_ || lastWillTaken_) {
                return;
            }
            // Sent once, and from here on queued messages are no longer handed over. The time is
            // noted even if the publish fails, so the wait ends either way. onPublish knows the
            // acknowledgement by lastWillMid_.
            if (!wordsSentAt) {
                std::string words;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    words = lastWords_;
                }
                mosquitto_publish(client_, &lastWillMid_, options_.willTopic.c_str(),
                                  static_cast<int>(words.size()), words.data(), 1, true);
                wordsSentAt = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - *wordsSentAt >= kLastWords) {
                return;
            }
        } else {
            sendDue();
        }
        const int socket = mosquitto_socket(client_);
        if (socket < 0) {
            return;
        }
        // POLLOUT only while the library has bytes to write: an idle socket is writable, and poll
        // would return at once, again and again.
        pollfd fds[2] = {
            {socket, static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0},
            {wakeRead_.get(), POLLIN, 0}};
        // Awake for the keep-alive, for the broker's first answer and for the last words.
        int timeout = options_.keepAliveSeconds * 1000 / 2;
        // Half of a 30 s keep-alive is 15 s, too long a sleep to keep the limits of 10 s for the
        // answer and 1 s for the last words; 100 ms overshoots them by little.
        if (!session_ || wordsSentAt) {
            timeout = 100;
        }
        ::poll(fds, 2, timeout);
        if (fds[1].revents != 0) {
            char drained[64];
            while (::read(wakeRead_.get(), drained, sizeof drained) > 0) {
            }
        }
        int rc = MOSQ_ERR_SUCCESS;
        // A connect that fails in the background shows here, and SO_ERROR holds its reason.
        // ECONNRESET is named when the socket gives none.
        if (!session_ && (fds[0].revents & (POLLERR | POLLHUP)) != 0) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
            setStatus("MQTT: no broker answers at " + options_.broker.text() + " (" +
                      systemText(error != 0 ? error : ECONNRESET) + ")");
            return;
        }
        // onConnect, onPublish and onMessage run inside this call, on this thread and without
        // mutex_ held. Errors and hang-ups go through it as well, so that the library returns the
        // code that ends this connection.
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            rc = mosquitto_loop_read(client_, 1);
        }
        if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT) != 0) {
            rc = mosquitto_loop_write(client_, 1);
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_loop_misc(client_);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            // serve cleared lastError_ as it began, so the text searched comes from this
            // connection. It is looked at first, since a failed handshake also leaves session_
            // false and would be told as an early end.
            const bool tlsRefused = lastError_.find("certificate") != std::string::npos ||
                                    lastError_.find("OpenSSL") != std::string::npos;
            if (tlsRefused) {
                setStatus("MQTT: the broker at " + options_.broker.text() +
                          " was refused over TLS (" + lastError_ +
                          "): its certificate is not one that MqttCaFile, or the system, "
                          "trusts for that name");
            } else if (!session_) {
                // The broker's refusal was said when its answer came.
                if (!refused_) {
                    setStatus("MQTT: the broker at " + options_.broker.text() +
                              " ended the connection before it answered");
                }
            } else {
                setStatus("MQTT: the connection to the broker at " + options_.broker.text() +
                          " was lost (" +
                          (rc == MOSQ_ERR_ERRNO ? systemText(errno) : mosquitto_strerror(rc)) +
                          ")");
            }
            return;
        }
        if (!session_ && std::chrono::steady_clock::now() - began >= kConnectAnswer) {
            setStatus("MQTT: the broker at " + options_.broker.text() +
                      " took the connection but did not answer");
            return;
        }
    }
}

void MqttLink::onConnect(mosquitto* m, void* self, int rc) {
    auto* link = static_cast<MqttLink*>(self);
    if (rc != 0) {
        // Kept for serve: the broker closes the connection after a refusal, and the general
        // sentence there would replace the reason given here.
        link->refused_ = true;
        // 4 and 5 in MQTT 3.1.1: a wrong user name or password, not authorised.
        if (rc == 4 || rc == 5) {
            link->setStatus("MQTT: the broker at " + link->options_.broker.text() +
                            " refused the login");
        } else {
            link->setStatus("MQTT: the broker at " + link->options_.broker.text() +
                            " refused the connection (" + mosquitto_connack_string(rc) + ")");
        }
        return;
    }
    link->session_ = true;
    // Made at each connection, since a clean session leaves the broker with no subscriptions of
    // ours.
    for (const std::string& topic : link->options_.subscriptions) {
        mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
    }
    link->resend();  // every retained topic again, for a broker that kept nothing
    link->setStatus("MQTT: connected to the broker at " + link->options_.broker.text());
}

void MqttLink::onPublish(mosquitto*, void* self, int mid) {
    auto* link = static_cast<MqttLink*>(self);
    // serve resets the count to 0 and does not count the last words, so an acknowledgement may
    // come uncounted. Below 0, the cast to size_t in sendDue would give a huge number and nothing
    // more would be sent.
    link->inFlight_ = std::max(0, link->inFlight_ - 1);
    if (mid == link->lastWillMid_) {
        link->lastWillTaken_ = true;
    }
}

void MqttLink::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* link = static_cast<MqttLink*>(self);
    if (!link->calls_.received || message == nullptr || message->topic == nullptr) {
        return;
    }
    Inbound in;
    in.topic = message->topic;
    // Copied by length, as an MQTT payload may hold zero bytes, and because the library frees the
    // message once this returns.
    if (message->payload != nullptr && message->payloadlen > 0) {
        in.payload.assign(static_cast<const char*>(message->payload),
                          static_cast<std::size_t>(message->payloadlen));
    }
    in.retained = message->retain;
    link->calls_.received(in);
}

void MqttLink::onLog(mosquitto*, void* self, int level, const char* text) {
    // The library also logs from within mosquitto_publish, which sendDue calls with mutex_ held:
    // taking that lock here, as setStatus does, would deadlock.
    if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) {
        static_cast<MqttLink*>(self)->lastError_ = text;
    }
}

}  // namespace talvora::mqtt
