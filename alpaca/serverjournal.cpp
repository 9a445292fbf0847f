// The server's journal: what every roof did and why, written for each line the server says of
// a roof (and into the roof's own journal beside its lock, which every program shares), and
// read back for the page.

#include <cstdio>

#include "devicenames.h"
#include "envelope.h"
#include "server.h"
#include "timetext.h"

namespace talvora::alpaca {

Answer AlpacaServer::journalAnswer(const Request& request) {
    if (request.method != "GET") {
        return {405, "text/plain; charset=utf-8", "The journal answers GET only."};
    }
    int roof = -1;
    for (const auto& [key, value] : request.query) {
        if (key == "roof" && !value.empty() && value.size() <= 4 &&
            value.find_first_not_of("0123456789") == std::string::npos) {
            roof = std::stoi(value);
        }
    }
    if (roof < 0) {
        return {400, "text/plain; charset=utf-8", "Give the roof: /journal.json?roof=0."};
    }
    std::string path;
    {
        std::lock_guard<std::mutex> lock(journalMutex_);
        path = journal_ != nullptr ? journal_->path() : "";
    }
    std::string address;
    if (const RoofPtr r = this->roof(roof); r != nullptr) {
        Looking lock(*r);
        address = r->config.settings.address;
    }
    // The page shows the latest of a night, read from the journals' ends: this server's own,
    // and the roof's beside its lock, where every other program writes what it did.
    constexpr std::size_t kShown = 200;
    const auto since = lastNightStart(std::chrono::system_clock::now());
    std::vector<JournalEntry> shared;
    if (const std::string beside = roofJournalPath(address); !beside.empty()) {
        shared = readJournalEnd(beside, since, -1, kShown);
        for (JournalEntry& e : shared) {
            e.roof = roof;
        }
    }
    nlohmann::json entries = nlohmann::json::array();
    for (const JournalEntry& e :
         mergeJournals({path.empty() ? std::vector<JournalEntry>{}
                                     : readJournalEnd(path, since, roof, kShown),
                        std::move(shared)},
                       kShown)) {
        entries.push_back(journalJson(e));
    }
    return {200, "application/json",
            nlohmann::json{{"entries", entries}}.dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace)};
}

void AlpacaServer::report(int number, bool several, bool error, const std::string& who,
                          const std::string& text, const nlohmann::json& values, bool worker) {
    // The guard names itself in the log; every asker is in the journal.
    const bool named = who == guard::kGuardName && text.rfind(who, 0) != 0;
    std::fprintf(stderr, "talvora-alpaca: %s%s%s%s\n",
                 several ? ("Dome " + std::to_string(number) + ": ").c_str() : "",
                 error ? "error: " : "", named ? "the guard: " : "", text.c_str());
    JournalEntry e;
    e.time = std::chrono::system_clock::now();
    e.roof = number;
    e.error = error;
    e.who = who;
    e.text = text;
    e.values = values;
    journal(e);
    if (mqtt_ != nullptr) {
        mqtt_->publishEvent(
            number, journalJson(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (worker) {
        return;
    }
    std::string address;
    if (const RoofPtr r = roof(number); r != nullptr) {
        Looking lock(*r);
        address = r->config.settings.address;
    }
    e.roof = -1;
    e.program = "talvora-alpaca";
    e.address = address;
    std::string problem;
    appendRoofJournal(address, e, problem);  // a failure there is the worker's to say
}

void AlpacaServer::journal(const JournalEntry& entry) {
    std::lock_guard<std::mutex> lock(journalMutex_);
    if (journal_ == nullptr) {
        return;
    }
    std::string problem;
    if (!journal_->write(entry, problem)) {
        if (problem != journalProblem_) {
            std::fprintf(stderr, "talvora-alpaca: error: %s\n", problem.c_str());
        }
        journalProblem_ = problem;
    } else if (!journalProblem_.empty()) {
        std::fprintf(stderr, "talvora-alpaca: the journal %s is written again.\n",
                     journal_->path().c_str());
        journalProblem_.clear();
    }
}

}  // namespace talvora::alpaca
