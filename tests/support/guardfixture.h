#pragma once

// The roof's guard in talvora-alpaca, as the guard's tests meet it: a roof of the simulator
// guarded by the settings a test gives, a weather data file the test writes, and another
// program's Alpaca SafetyMonitor and Telescope that the test serves.

#include <arpa/inet.h>
#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "alpacafixture.h"
#include "guardoverride.h"
#include "lockfolder.h"
#include "reopenhold.h"
#include "timetext.h"
#include "weatherlines.h"

namespace talvora::testing {

// A calm night, or one with the rain flag up, dated now as a sensor's program dates it (local
// time); `since` is the sensor's own age of its data.
inline std::string weather(bool rain, long since = 2) {
    return boltwoodLine(std::chrono::system_clock::now(), rain, since);
}

// Another program's Alpaca devices: SafetyMonitor 0 and Telescope 0, on the test's own address.
class AlpacaPeers {
public:
    explicit AlpacaPeers(const std::string& address) : address_(address) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(kPort);
        inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, kPort, nullptr, nullptr,
                                   &AlpacaPeers::handle, this, MHD_OPTION_SOCK_ADDR, &where,
                                   MHD_OPTION_END);
    }
    ~AlpacaPeers() {
        if (daemon_ != nullptr) {
            MHD_stop_daemon(daemon_);
        }
    }
    bool up() const { return daemon_ != nullptr; }
    std::string url(const std::string& type) const {
        return "http://" + address_ + ":" + std::to_string(kPort) + "/api/v1/" + type + "/0";
    }

    std::atomic<bool> safe{true};
    std::atomic<bool> answers{true};
    // How IsSafe is answered: as it is, or with an HTTP error, an ASCOM error, a page that is
    // no JSON.
    enum class Answer { Value, HttpError, AscomError, NotJson };
    std::atomic<Answer> monitorAnswers{Answer::Value};
    std::atomic<bool> parks{true};  // a Park ends at its limit after parkTime
    std::chrono::milliseconds parkTime{1500};
    std::function<void()> onParked;  // once, as the mount reaches its park position
    std::atomic<int> parkCalls{0};
    std::atomic<bool> parked{false};
    std::atomic<int> slowness{0};  // milliseconds before each answer
    // The weather station's page at /cgi-bin/cgiLastData, as the Solo serves it.
    std::string stationUrl() const {
        return "http://" + address_ + ":" + std::to_string(kPort) + "/cgi-bin/cgiLastData";
    }
    void setStation(const std::string& page) {
        std::lock_guard<std::mutex> lock(mutex_);
        station_ = page;
    }
    // The ObservingConditions' values, by property; one not given is not implemented.
    void setConditions(std::map<std::string, double> values) {
        std::lock_guard<std::mutex> lock(mutex_);
        conditions_ = std::move(values);
    }

private:
    static constexpr unsigned short kPort = 11311;

    static MHD_Result handle(void* self, MHD_Connection* c, const char* url, const char* method,
                             const char*, const char*, size_t* size, void** state) {
        auto& peers = *static_cast<AlpacaPeers*>(self);
        if (*state == nullptr) {
            *state = &peers;  // the body arrives next; it is not read
            return MHD_YES;
        }
        if (*size != 0) {
            *size = 0;
            return MHD_YES;
        }
        if (!peers.answers) {
            return MHD_NO;  // the connection is dropped: unreachable
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(peers.slowness.load()));
        const std::string path = url;
        if (path == "/cgi-bin/cgiLastData") {
            std::string page;
            {
                std::lock_guard<std::mutex> lock(peers.mutex_);
                page = peers.station_;
            }
            MHD_Response* r = MHD_create_response_from_buffer(page.size(), (void*)page.data(),
                                                              MHD_RESPMEM_MUST_COPY);
            MHD_add_response_header(r, "Content-Type", "text/plain");
            const MHD_Result queued = MHD_queue_response(c, 200, r);
            MHD_destroy_response(r);
            return queued;
        }
        const bool put = std::strcmp(method, "PUT") == 0;
        nlohmann::json j = {{"ErrorNumber", 0},
                            {"ErrorMessage", ""},
                            {"ClientTransactionID", 0},
                            {"ServerTransactionID", 0}};
        {
            std::lock_guard<std::mutex> lock(peers.mutex_);
            if (path == "/api/v1/safetymonitor/0/issafe") {
                j["Value"] = peers.safe.load();
            } else if (path == "/api/v1/telescope/0/park" && put) {
                ++peers.parkCalls;
                peers.parkAsked_ = std::chrono::steady_clock::now();
            } else if (path == "/api/v1/telescope/0/atpark") {
                const bool now =
                    peers.parks && peers.parkAsked_ &&
                    std::chrono::steady_clock::now() - *peers.parkAsked_ >= peers.parkTime;
                if (now && !peers.parked.exchange(true) && peers.onParked) {
                    peers.onParked();
                }
                j["Value"] = peers.parked.load();
            } else if (path.rfind(kConditions, 0) == 0 && !put) {
                const auto v = peers.conditions_.find(path.substr(std::strlen(kConditions)));
                if (v != peers.conditions_.end()) {
                    j["Value"] = v->second;
                } else if (path.substr(std::strlen(kConditions)) != "connected") {
                    j["ErrorNumber"] = 0x400;  // a sensor it does not have
                }
            } else if (!(path.size() > 10 && path.substr(path.size() - 10) == "/connected")) {
                j["ErrorNumber"] = 0x400;
            }
        }
        const Answer how =
            path == "/api/v1/safetymonitor/0/issafe" ? peers.monitorAnswers.load() : Answer::Value;
        if (how == Answer::AscomError) {
            j["ErrorNumber"] = 0x500;
            j["ErrorMessage"] = "the cloud sensor is not responding";
            j.erase("Value");
        }
        const std::string body = how == Answer::NotJson     ? "<html>Service Unavailable</html>"
                                 : how == Answer::HttpError ? "Internal Server Error"
                                                            : j.dump();
        MHD_Response* r =
            MHD_create_response_from_buffer(body.size(), (void*)body.data(), MHD_RESPMEM_MUST_COPY);
        MHD_add_response_header(r, "Content-Type", "application/json");
        const MHD_Result queued = MHD_queue_response(c, how == Answer::HttpError ? 500 : 200, r);
        MHD_destroy_response(r);
        return queued;
    }

    static constexpr const char* kConditions = "/api/v1/observingconditions/0/";
    std::string address_;
    MHD_Daemon* daemon_ = nullptr;
    std::mutex mutex_;
    std::string station_;
    std::map<std::string, double> conditions_;
    std::optional<std::chrono::steady_clock::time_point> parkAsked_;
};

class GuardedRoof : public AlpacaRoof {
public:
    GuardedRoof() { forgetRoof(); }
    ~GuardedRoof() override {
        stopServer();
        forgetRoof();
    }
    // What a run before left beside this address's lock (a hold, a setting-aside, a journal,
    // a view) is not this test's.
    void forgetRoof() {
        std::string ignored;
        talvora::endReopenHold(address, ignored);
        talvora::setGuardAside(address, 0, "", ignored);
        talvora::LockPaths paths;
        if (talvora::lockPaths(address, paths, ignored)) {
            for (const std::string& file :
                 {paths.journalFile, paths.journalFile + ".1", paths.guardFile}) {
                std::remove(file.c_str());
            }
        }
    }
    std::string weatherPath() const { return folder.path() + "/weather.txt"; }
    void writeWeather(const std::string& text) {
        // Written beside it and renamed, as sensors' programs do.
        const std::string next = weatherPath() + ".new";
        std::ofstream(next) << text;
        std::rename(next.c_str(), weatherPath().c_str());
    }
    // An open roof of `travel`, guarded by `guard` (the lines of [talvora-host]).
    void startGuarded(const std::string& guard,
                      std::chrono::milliseconds travel = std::chrono::milliseconds(1000)) {
        startSimulator(travel, 1.0);
        writeSettings("[talvora-host]\n" + guard);
        startServer();
    }
    nlohmann::json roof() {
        const HttpAnswer a = http(listen, 11111, "GET", "/roofs.json");
        return a.status == 200 ? nlohmann::json::parse(a.body)["roofs"][0] : nlohmann::json{};
    }
    std::string guardSays() {
        const nlohmann::json r = roof();
        return r.contains("guard") && r["guard"].is_object() ? r["guard"]["says"].get<std::string>()
                                                             : "";
    }
    bool eventually(const std::function<bool()>& met,
                    std::chrono::milliseconds bound = std::chrono::seconds(15)) {
        return talvora::testing::eventually(met, bound);
    }
    bool closed() { return simulator->status().position <= 0.0; }
    nlohmann::json put(const std::string& path, const std::string& form) {
        const HttpAnswer a =
            http(listen, 11111, "PUT", path, form + "&ClientID=7&ClientTransactionID=1");
        return a.status == 200 ? nlohmann::json::parse(a.body) : nlohmann::json{};
    }
    nlohmann::json get(const std::string& path) {
        const HttpAnswer a = http(listen, 11111, "GET", path + "?ClientID=7&ClientTransactionID=2");
        return a.status == 200 ? nlohmann::json::parse(a.body) : nlohmann::json{};
    }
    std::string journal() const { return fileText(folder.path() + "/journal.jsonl"); }
};

}  // namespace talvora::testing
