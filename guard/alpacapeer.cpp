/*
 * Asks another program's Alpaca device for values over HTTP, or sends it a command, and puts the
 * outcome in a PeerAnswer. getBool(), getNumber() and put() go through exchange(), which adds the
 * client's numbers, has perform() make the request and then checks the JSON. page() calls
 * perform() directly and takes the body of a 200 as it is. Each failed step leaves `ok` false and
 * writes its sentence in `problem`. The curl handle and the transaction counter are shared by the
 * requests of one object without a lock, so its calls must not overlap.
 */
#include "alpacapeer.h"

#include <curl/curl.h>

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "protocol.h"

namespace talvora::guard {

namespace {

// What an Alpaca answer may be: a few hundred bytes; anything beyond is not one.
constexpr std::size_t kMostBytes = 64 * 1024;

void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_NOTHING); });
}

// libcurl hands over the body in pieces, so the bound is checked against the sum: 60000 bytes held
// and 16384 more make 76384, over 65536. Returning fewer bytes than were given makes
// curl_easy_perform() fail, and perform() then reports no answer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    auto& body = *static_cast<std::string*>(out);
    const std::size_t n = size * count;
    if (body.size() + n > kMostBytes) {
        return 0;  // ends the transfer
    }
    body.append(data, n);
    return n;
}

}  // namespace

void urlHostPort(const std::string& url, std::string& host, int& port) {
    const std::size_t start = 7;  // after http://
    const std::string authority = url.substr(start, url.find('/', start) - start);
    port = 80;
    host = authority;
    const std::size_t colon = authority.rfind(':');
    // A last colon with a ']' after it lies inside an IPv6 address and starts no port: "[::1]"
    // keeps port 80, while "[::1]:8080" splits into "[::1]" and 8080. The brackets come off only
    // afterwards.
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        host = authority.substr(0, colon);
        try {
            port = std::stoi(authority.substr(colon + 1));
        } catch (const std::exception&) {
            // Text that is no number gives 0, not the default 80.
            port = 0;
        }
    }
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
}

struct AlpacaPeer::Handle {
    CURL* curl = nullptr;
    ~Handle() {
        if (curl != nullptr) {
            curl_easy_cleanup(curl);
        }
    }
};

AlpacaPeer::AlpacaPeer(std::string url, std::chrono::milliseconds bound)
    : url_(std::move(url)), bound_(bound), handle_(std::make_unique<Handle>()) {
    initialiseOnce();
    handle_->curl = curl_easy_init();
}

// Defined here because the unique_ptr can destroy a Handle only where its type is complete.
AlpacaPeer::~AlpacaPeer() = default;

PeerAnswer AlpacaPeer::getBool(const std::string& member) {
    return exchange(member, nullptr, Kind::Bool);
}

PeerAnswer AlpacaPeer::getNumber(const std::string& member, const std::string& query) {
    return exchange(member, nullptr, Kind::Number, query);
}

PeerAnswer AlpacaPeer::put(const std::string& member, const std::string& form) {
    // The pointer, not the text, selects PUT: an empty form still sends one, its body then being
    // just the client's numbers.
    return exchange(member, &form, Kind::Put);
}

PeerAnswer AlpacaPeer::page() {
    PeerAnswer a;
    std::string received;
    if (perform(url_, nullptr, a, received)) {
        a.ok = true;
        a.text = std::move(received);
    }
    return a;
}

bool AlpacaPeer::perform(const std::string& target, const std::string* body, PeerAnswer& a,
                         std::string& received) {
    CURL* curl = handle_->curl;
    if (curl == nullptr) {
        a.problem = "no HTTP client could be made";
        return false;
    }
    // The same handle each time: its connection is kept for the next request.
    curl_easy_reset(curl);
    // The reset cleared the options, so each is set again for each request; a PUT's method and
    // body thus cannot carry over into the next GET.
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    // Only the URL given: plain HTTP, no redirect, no proxy from the environment.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for its timeouts, which would be unfit for a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(bound_.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(bound_.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    if (body != nullptr) {
        // POSTFIELDS alone would make this a POST; CUSTOMREQUEST changes only the method's name
        // and leaves the form body as it is.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
        // libcurl does not copy this text: the string in exchange() has to live until the transfer
        // is over.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        a.problem = std::string("no answer from ") + url_ + ": " + curl_easy_strerror(code);
        return false;
    }
    // Set before the status is looked at, so a 404 counts as answered though not as ok.
    a.answered = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        a.problem = target.substr(0, target.find('?')) + " answered HTTP " + std::to_string(status);
        return false;
    }
    return true;
}

PeerAnswer AlpacaPeer::exchange(const std::string& member, const std::string* form, Kind kind,
                                const std::string& query) {
    PeerAnswer a;
    ++transaction_;
    const std::string numbers = "ClientID=4021&ClientTransactionID=" + std::to_string(transaction_);
    std::string target = url_ + "/" + member;
    std::string body;
    if (form == nullptr) {
        target += "?" + (query.empty() ? "" : query + "&") + numbers;
    } else {
        body = (form->empty() ? "" : *form + "&") + numbers;
    }
    std::string received;
    if (!perform(target, form == nullptr ? nullptr : &body, a, received)) {
        return a;
    }
    const nlohmann::json j = nlohmann::json::parse(received, nullptr, false);
    // With exceptions switched off, text that is no JSON parses to a discarded value, which is no
    // object either and ends here too.
    if (!j.is_object()) {
        a.problem = url_ + "/" + member + " answered no Alpaca JSON";
        return a;
    }
    const auto error = j.find("ErrorNumber");
    if (error == j.end() || !error->is_number_integer()) {
        a.problem = url_ + "/" + member + " answered no ErrorNumber";
        return a;
    }
    if (error->get<long long>() != 0) {
        // Another program's words are shown, never obeyed.
        std::string message;
        if (const auto m = j.find("ErrorMessage"); m != j.end() && m->is_string()) {
            message = showable(m->get<std::string>().substr(0, 200));
        }
        a.errorNumber = static_cast<long>(error->get<long long>());
        a.problem = url_ + "/" + member + " answered error " +
                    std::to_string(error->get<long long>()) +
                    (message.empty() ? "" : " (" + message + ")");
        return a;
    }
    const auto value = j.find("Value");
    // For a PUT neither branch runs: ErrorNumber 0 is enough, and a Value is not asked for.
    if (kind == Kind::Bool) {
        if (value == j.end() || !value->is_boolean()) {
            a.problem = url_ + "/" + member + " answered no true or false";
            return a;
        }
        a.value = value->get<bool>();
    } else if (kind == Kind::Number) {
        if (value == j.end() || !value->is_number() || !std::isfinite(value->get<double>())) {
            a.problem = url_ + "/" + member + " answered no number";
            return a;
        }
        a.number = value->get<double>();
    }
    a.ok = true;
    return a;
}

}  // namespace talvora::guard
