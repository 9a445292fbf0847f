/*
 * Writes the configuration, password and certificate files of a mosquitto process into a folder
 * the caller owns, runs the process, and listens to it through libmosquitto. Building a TestBroker
 * only prepares the files; start() must follow before anything can connect. A Subscriber takes the
 * address, port and CA file from the broker but its login and TLS choice from its own argument,
 * which must match the broker's. Messages arrive on libmosquitto's thread and are read by the
 * test's thread, with a mutex between them.
 */
#pragma once

// Debian's mosquitto as a site runs it, on an address of the test's loopback block: anonymous,
// or with a password file made by mosquitto_passwd, over TLS with a certificate signed by a CA
// that openssl made for the test; and a subscriber of the test's own on libmosquitto that
// keeps every message it hears.

#include <mosquitto.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "testutil.h"

namespace talvora::testing {

class TestBroker {
public:
    struct Options {
        std::string user;  // with a password file, when not empty
        std::string password;
        bool tls = false;
    };
    TestBroker(std::string folder, std::string address, Options options)
        : folder_(std::move(folder)), address_(std::move(address)), options_(std::move(options)) {
        std::string conf = "per_listener_settings false\npersistence false\n";
        // Started as root, mosquitto would otherwise switch to its own account, which may not be
        // able to read the files in the test's folder.
        if (const passwd* me = ::getpwuid(::geteuid()); me != nullptr) {
            conf += std::string("user ") + me->pw_name + "\n";  // as root it stays root
        }
        conf += "listener " + std::to_string(port()) + " " + address_ + "\n";
        if (options_.user.empty()) {
            conf += "allow_anonymous true\n";
        } else {
            const std::string passwords = folder_ + "/passwords";
            // The command goes through a shell, so the folder, user and password must not contain
            // a single quote.
            run("mosquitto_passwd -b -c '" + passwords + "' '" + options_.user + "' '" +
                options_.password + "'");
            conf += "allow_anonymous false\npassword_file " + passwords + "\n";
        }
        if (options_.tls) {
            makeCertificates();
            conf += "cafile " + folder_ + "/ca.crt\ncertfile " + folder_ + "/server.crt\nkeyfile " +
                    folder_ + "/server.key\n";
        }
        // The temporary stream closes at the end of this statement, so the file is complete before
        // start() can run.
        std::ofstream(folder_ + "/mosquitto.conf") << conf;
    }
    ~TestBroker() { stop(); }
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    void start() {
        pid_ = startProgram({"mosquitto", "-c", folder_ + "/mosquitto.conf"},
                            folder_ + "/mosquitto.log", {});
        // Up once a client connects.
        eventually([&] { return accepts(); }, std::chrono::seconds(10));
    }
    void stop() { stopProgram(pid_); }
    // The port depends on TLS alone, so two brokers of the same kind running at once need
    // different addresses.
    int port() const { return options_.tls ? 8883 : 1883; }
    const std::string& address() const { return address_; }
    std::string url() const {
        return std::string(options_.tls ? "mqtts://" : "mqtt://") + address_ + ":" +
               std::to_string(port());
    }
    // A second CA, which signed nothing of this broker's.
    std::string otherCa() {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
            folder_ + "/other.key' -out '" + folder_ + "/other.crt' -days 2 -subj /CN=other-ca");
        return folder_ + "/other.crt";
    }
    // The file exists only when the options ask for TLS.
    std::string caFile() const { return folder_ + "/ca.crt"; }
    std::string log() const { return fileText(folder_ + "/mosquitto.log"); }

private:
    // The command's own output is dropped; a failure is recorded without ending the test, and the
    // caller carries on.
    static void run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            ADD_FAILURE() << "failed: " << command;
        }
    }
    void makeCertificates() {
        // Opens a quote that each use closes: f + "ca.key'" gives the whole path in single quotes.
        const std::string f = "'" + folder_ + "/";
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
            f + "ca.key' -out " + f + "ca.crt' -days 2 -subj /CN=test-ca");
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + f +
            "server.key' -out " + f + "server.csr' -subj /CN=" + address_);
        // Clients connect by IP address, so the certificate must carry it as an alternative name;
        // signing takes it from this file, not from the request.
        std::ofstream(folder_ + "/san.ext") << "subjectAltName=IP:" << address_ << "\n";
        run("openssl x509 -req -in " + f + "server.csr' -CA " + f + "ca.crt' -CAkey " + f +
            "ca.key' -CAcreateserial -out " + f + "server.crt' -days 2 -extfile " + f + "san.ext'");
    }
    // mosquitto_connect does not wait for the broker's answer to the login, so true means the
    // broker can be reached, not that it accepted the user.
    bool accepts() const {
        mosquitto* m = mosquitto_new(nullptr, true, nullptr);
        if (!options_.user.empty()) {
            mosquitto_username_pw_set(m, options_.user.c_str(), options_.password.c_str());
        }
        if (options_.tls) {
            mosquitto_tls_set(m, caFile().c_str(), nullptr, nullptr, nullptr, nullptr);
        }
        const bool up = mosquitto_connect(m, address_.c_str(), port(), 10) == MOSQ_ERR_SUCCESS;
        if (up) {
            mosquitto_disconnect(m);
        }
        mosquitto_destroy(m);
        return up;
    }

    std::string folder_;
    std::string address_;
    Options options_;
    pid_t pid_ = 0;
};

// A client of the broker that keeps what it hears on `filter`, in order.
class Subscriber {
public:
    struct Heard {
        std::string topic;
        std::string payload;
        // Set when the broker delivers a stored message to a new subscription; a message passed on
        // live arrives without it.
        bool retained = false;
    };
    Subscriber(const TestBroker& broker, const std::string& filter,
               const TestBroker::Options& login = {}) {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, this);
        if (!login.user.empty()) {
            mosquitto_username_pw_set(m_, login.user.c_str(), login.password.c_str());
        }
        if (login.tls) {
            mosquitto_tls_set(m_, broker.caFile().c_str(), nullptr, nullptr, nullptr, nullptr);
        }
        filter_ = filter;
        // Subscribing on each successful connect restores the subscription after a reconnect,
        // since a clean session keeps none.
        mosquitto_connect_callback_set(m_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->filter_.c_str(), 1);
            }
        });
        mosquitto_message_callback_set(
            m_, [](mosquitto*, void* self, const mosquitto_message* message) {
                // libmosquitto frees the message after the callback, so topic and payload are
                // copied; the payload has no terminator, hence the explicit length.
                auto* s = static_cast<Subscriber*>(self);
                std::lock_guard<std::mutex> lock(s->mutex_);
                s->heard_.push_back(
                    {message->topic,
                     std::string(static_cast<const char*>(message->payload),
                                 static_cast<std::size_t>(std::max(0, message->payloadlen))),
                     message->retain});
            });
        mosquitto_reconnect_delay_set(m_, 1, 1, false);
        // Returns before the connection is up: a message published before the subscription is made
        // is heard only if it was retained.
        mosquitto_connect_async(m_, broker.address().c_str(), broker.port(), 10);
        mosquitto_loop_start(m_);
    }
    // The thread must end before the client is destroyed, and before the members its callbacks use
    // go away.
    ~Subscriber() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }
    // The client holds a pointer to this object for its callbacks, so the object must stay where
    // it is.
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    std::vector<Heard> heard() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }
    // The payloads heard on `topic`, in order.
    std::vector<std::string> on(const std::string& topic) const {
        std::vector<std::string> payloads;
        // heard() locks and returns a copy; holding the mutex here as well would deadlock.
        for (const Heard& h : heard()) {
            if (h.topic == topic) {
                payloads.push_back(h.payload);
            }
        }
        return payloads;
    }
    // The placeholder tells a topic never heard from one whose last payload was empty.
    std::string last(const std::string& topic) const {
        const std::vector<std::string> all = on(topic);
        return all.empty() ? std::string("(nothing)") : all.back();
    }
    // Sent at QoS 1; an empty payload with `retain` clears the topic's stored message.
    void publish(const std::string& topic, const std::string& payload, bool retain = false) {
        mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain);
    }

private:
    mosquitto* m_ = nullptr;
    std::string filter_;
    mutable std::mutex mutex_;
    std::vector<Heard> heard_;
};

}  // namespace talvora::testing
