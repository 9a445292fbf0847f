// The Alpaca mapping fed fuzzer-chosen requests against fuzzer-chosen roofs, in process. Every
// answer must keep the envelope rules: JSON with exactly its members and the transaction
// numbers as the rules give them for a 200, a plain-text reason for a 4xx, HTML for the setup
// pages, and no action asked of the roof unless the answer says it succeeded.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "alpacaapi.h"
#include "envelope.h"

namespace {

using namespace talvora::alpaca;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The first parameter called `name` (any casing in a GET query, exactly so in a PUT form), or
// null.
const std::string* named(const Request& r, const char* name) {
    const Parameters& where = r.method == "GET" ? r.query : r.form;
    for (const auto& [key, value] : where) {
        if (r.method == "GET" ? sameText(key, name) : key == name) {
            return &value;
        }
    }
    return nullptr;
}

// A client's number as the rules give it, written out plainly: decimal digits alone, leading
// zeros allowed, at most 4294967295.
std::optional<std::uint32_t> clientNumber(const std::string& value) {
    if (value.empty()) {
        return std::nullopt;
    }
    unsigned long long n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
        if (n > 0xFFFFFFFFull) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint32_t>(n);
}

// The ClientTransactionID the envelope echoes (0 when there is none).
std::uint32_t expectedClient(const Request& r) {
    const std::string* value = named(r, "ClientTransactionID");
    return value != nullptr ? clientNumber(*value).value_or(0) : 0;
}

// The request's ClientID or ClientTransactionID is no unsigned 32-bit number (a 400).
bool badClientNumber(const Request& r) {
    for (const char* name : {"ClientID", "ClientTransactionID"}) {
        const std::string* value = named(r, name);
        if (value != nullptr && !clientNumber(*value)) {
            return true;
        }
    }
    return false;
}

// Splits the rest of the input into lines; each takes one piece.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::string line() {
        std::string out;
        while (at < size && data[at] != '\n') {
            out += static_cast<char>(data[at++]);
        }
        ++at;
        return out;
    }
    bool more() const { return at < size; }
};

const char* const kMembers[] = {"connected",    "connect",       "shutterstatus", "openshutter",
                                "closeshutter", "abortslew",     "slewing",       "devicestate",
                                "slaved",       "slewtoazimuth", "action",        "commandbool",
                                "name",         "canpark",       "altitude",      "connecting"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    // Byte 0: the method and the roof; byte 1: the path's shape; then lines of key=value.
    const std::uint8_t roof = data[0];
    static const char* const kMethods[] = {"GET", "PUT", "POST", "DELETE"};
    Request r;
    r.method = kMethods[roof & 3];
    const std::uint8_t shape = data[1];
    Reader in{data + 2, size - 2};
    const std::string first = in.line();
    switch (shape % 6) {
        case 0:
            r.path = "/api/v1/dome/0/" + std::string(kMembers[(shape >> 3) % 16]);
            break;
        case 1:
            r.path = "/api/v1/dome/0/" + first;
            break;
        case 2:
            r.path = "/" + first;
            break;
        case 3:
            r.path = "/management/" + first;
            break;
        case 4:
            r.path = "/setup/v1/dome/0/setup";
            break;
        default:
            r.path = "/api/" + first + "/dome/0/name";
            break;
    }
    while (in.more()) {
        std::string line = in.line();
        const bool isHeader = line.rfind("h:", 0) == 0;
        if (isHeader) {
            line.erase(0, 2);
        }
        const auto equals = line.find('=');
        auto& into = isHeader ? r.headers : (line.size() % 2 == 0) ? r.query : r.form;
        into.emplace_back(line.substr(0, equals),
                          equals == std::string::npos ? "" : line.substr(equals + 1));
    }
    View v;
    v.roof.linked = (roof & 4) != 0;
    v.connected[0] = v.roof.linked && (roof & 128) == 0;
    v.connected[1] = v.roof.linked && (roof & 2) != 0;
    v.readingAgeSeconds = (roof & 2) != 0 ? 0.1 : 5;
    v.roof.limits = {(roof & 8) != 0, (roof & 16) != 0, (roof & 32) != 0};
    v.roof.moving = (roof & 64) != 0;
    v.settings.address = (roof & 1) != 0 ? "127.0.0.1" : "";
    v.setupToken = "t";
    const std::uint32_t server = static_cast<std::uint32_t>(size) * 7 + 1;

    const Route o = answer(r, v, server);
    const bool setupPage = r.path == "/setup" || r.path == "/setup/" ||
                           r.path == "/setup/v1/dome/0/setup" || r.path == "/";
    const bool pageJson =
        r.path == "/status.json" || r.path == "/roofs.json" || r.path.rfind("/roof/", 0) == 0;
    const bool alpaca = r.path.rfind("/api/", 0) == 0 || r.path.rfind("/management/", 0) == 0;
    using Ask = talvora::service::Request;
    const bool toWorker = o.ask == Ask::Open || o.ask == Ask::Close || o.ask == Ask::Abort;
    // Only a link may be asked and answered at once: for every other request, the server makes
    // the one answer from what became of it.
    if (o.answer.has_value() != (o.asksNothing() || (o.ask == Ask::Link && o.answer))) {
        broken("an answer made for what the server answers, or none where it must be made");
    }
    if (o.ask && o.change != Route::Change::None) {
        broken("a request of the worker and a change of the settings at once");
    }
    if (alpaca && badClientNumber(r) && (!o.answer || o.answer->status != 400)) {
        broken("a bad client number not refused with 400");
    }
    if (!o.asksNothing() && r.method == "GET") {
        broken("an action asked by a GET");
    }
    if (o.change == Route::Change::Store && (v.roof.linked || r.method != "POST")) {
        broken("settings stored while connected, or without the form");
    }
    std::string token;
    // The first such header is the one that counts.
    for (auto it = r.headers.rbegin(); it != r.headers.rend(); ++it) {
        if (it->first == "x-talvora-token") {
            token = it->second;
        }
    }
    if (pageJson && !o.asksNothing() && token != v.setupToken) {
        broken("a button pressed without the page's token");
    }
    if (toWorker && alpaca) {
        // The server's answer to a movement: whatever the worker decides, a refusal or no
        // decision is never a success.
        talvora::service::Decision d;
        d.request = talvora::service::Request::Open;
        d.outcome = static_cast<talvora::service::Decision::Outcome>(size % 4);
        d.reason = static_cast<talvora::service::Decision::Reason>(size % 14);
        const nlohmann::json decided =
            nlohmann::json::parse(decidedAnswer(r, d, server).body, nullptr, false);
        const bool success = decided.is_object() && decided["ErrorNumber"] == 0;
        if (success != (d.decided() && !d.refused())) {
            broken("a decision answered as what it is not");
        }
    }
    if (!o.answer) {
        return 0;
    }
    const Answer& a = *o.answer;
    if (pageJson) {
        // The page's own JSON: an object, never the Alpaca envelope.
        if (a.status == 200) {
            const nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
            if (a.contentType != "application/json" || !j.is_object()) {
                broken("the page's JSON");
            }
        }
    } else if (a.status == 200 && !setupPage) {
        if (a.contentType != "application/json") {
            broken("a 200 that is not JSON");
        }
        const nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
        if (!j.is_object()) {
            broken("a 200 whose body is no JSON object");
        }
        for (const auto& item : j.items()) {
            const std::string& k = item.key();
            if (k != "Value" && k != "ClientTransactionID" && k != "ServerTransactionID" &&
                k != "ErrorNumber" && k != "ErrorMessage") {
                broken("a member the envelope does not have");
            }
        }
        if (j.size() < 4 || !j["ErrorNumber"].is_number_integer() ||
            !j["ErrorMessage"].is_string() || j["ServerTransactionID"] != server ||
            j["ClientTransactionID"] != expectedClient(r)) {
            broken("the envelope's members");
        }
        const int error = j["ErrorNumber"];
        if ((error == 0) != j["ErrorMessage"].get<std::string>().empty()) {
            broken("an error number and its message disagree");
        }
        if (error != 0 && !o.asksNothing()) {
            broken("an action asked by a failed request");
        }
    } else if (a.status == 200 || (setupPage && a.status != 405)) {
        if (a.contentType != "text/html; charset=utf-8") {
            broken("a setup page that is not HTML");
        }
    } else {
        if (a.status < 400 || a.status > 499 || a.contentType != "text/plain; charset=utf-8" ||
            a.body.empty()) {
            broken("a refusal that is not a plain-text 4xx");
        }
        if (!o.asksNothing()) {
            broken("an action asked by a refused request");
        }
    }
    return 0;
}
