#include "envelope.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "inputcheck.h"
#include "roofsentences.h"

namespace talvora::alpaca {

using nlohmann::json;

namespace {

// In ASCII alone, as the protocol's names are: no locale is asked for each character.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

const std::string* parameter(const Request& r, std::string_view name) {
    if (r.method == "GET") {
        for (const auto& [key, value] : r.query) {
            if (sameText(key, name)) {
                return &value;
            }
        }
        return nullptr;
    }
    for (const auto& [key, value] : r.form) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

Answer plain(int status, const std::string& text) {
    return {status, "text/plain; charset=utf-8", text};
}

Answer jsonAnswer(const json& j) {
    return {200, "application/json", j.dump(-1, ' ', false, json::error_handler_t::replace)};
}

namespace {

void appendNumber(std::string& to, long long n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    to.append(digits, static_cast<std::size_t>(end - digits));
}

// The envelope written out directly, its members in the order the JSON library gives them
// (by name), with `value` (already JSON) last when there is one: every request of every
// client makes one, and a document of maps for five members costs more than the request.
Answer writtenEnvelope(const Request& r, std::uint32_t server, int error,
                       const std::string& message, const json* value) {
    std::string body;
    body.reserve(128 + message.size());
    body += "{\"ClientTransactionID\":";
    appendNumber(body, clientTransaction(r));
    body += ",\"ErrorMessage\":";
    body += message.empty() ? "\"\""
                            : json(message).dump(-1, ' ', false, json::error_handler_t::replace);
    body += ",\"ErrorNumber\":";
    appendNumber(body, error);
    body += ",\"ServerTransactionID\":";
    appendNumber(body, server);
    if (value != nullptr) {
        body += ",\"Value\":";
        if (value->is_boolean()) {
            body += value->get<bool>() ? "true" : "false";
        } else if (value->is_number_unsigned()) {
            body += std::to_string(value->get<unsigned long long>());
        } else if (value->is_number_integer()) {
            appendNumber(body, value->get<long long>());
        } else {
            body += value->dump(-1, ' ', false, json::error_handler_t::replace);
        }
    }
    body += '}';
    return {200, "application/json", std::move(body)};
}

}  // namespace

Answer value(const Request& r, std::uint32_t server, json v) {
    return writtenEnvelope(r, server, 0, "", &v);
}

Answer done(const Request& r, std::uint32_t server) {
    return writtenEnvelope(r, server, 0, "", nullptr);
}

Answer failure(const Request& r, std::uint32_t server, int error, const std::string& message) {
    return writtenEnvelope(r, server, error, message, nullptr);
}

Answer failedValue(const Request& r, std::uint32_t server, int error, const std::string& message,
                   json empty) {
    return writtenEnvelope(r, server, error, message, &empty);
}

bool readBool(const std::string& text, bool& out) {
    if (sameText(text, "true")) {
        out = true;
        return true;
    }
    if (sameText(text, "false")) {
        out = false;
        return true;
    }
    return false;
}

bool readDouble(const std::string& text, double& out) {
    std::string problem;
    return readNumber(text, out, problem);
}

const std::string* header(const Request& r, std::string_view name) {
    for (const auto& [key, value] : r.headers) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

namespace {

// `text` as an unsigned 32-bit number in decimal digits alone.
bool readClientNumber(std::string_view text, std::uint32_t& out) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const auto nonzero = text.find_first_not_of('0');
    const std::string_view digits = nonzero == std::string_view::npos ? "0" : text.substr(nonzero);
    std::uint64_t n = 0;
    if (digits.size() > 10 ||
        std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc() ||
        n > 0xFFFFFFFFull) {
        return false;
    }
    out = static_cast<std::uint32_t>(n);
    return true;
}

}  // namespace

std::uint32_t clientTransaction(const Request& r) {
    if (!r.transaction) {
        const std::string* text = parameter(r, "ClientTransactionID");
        std::uint32_t n = 0;
        r.transaction = text != nullptr && readClientNumber(*text, n) ? n : 0;
    }
    return *r.transaction;
}

std::string badClientNumbers(const Request& r) {
    struct Number {
        const char* name;
        bool transaction;  // ClientTransactionID, which every envelope of the request says
    };
    for (const Number& number : {Number{"ClientID", false}, Number{"ClientTransactionID", true}}) {
        const char* name = number.name;
        const std::string* text = parameter(r, name);
        std::uint32_t n = 0;
        const bool good = text == nullptr || readClientNumber(*text, n);
        if (good && number.transaction) {
            r.transaction = n;
        }
        if (!good) {
            std::string shown = text->substr(0, 40);
            for (char& c : shown) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    c = '?';
                }
            }
            return std::string(name) + " must be a whole number from 0 to 4294967295, not '" +
                   shown + "'.";
        }
    }
    return "";
}

Answer decidedAnswer(const Request& r, const service::Decision& d, std::uint32_t server) {
    using Reason = service::Decision::Reason;
    if (!d.decided()) {
        return failure(
            r, server, err::kDriverError,
            "the roof's worker did not decide within " + std::to_string(kDecisionWaitSeconds) +
                " s (is the controller slow?); " +
                (d.reason == Reason::Withdrawn ? "the request was withdrawn and nothing was sent."
                                               : "it may still act on it: read ShutterStatus."));
    }
    if (d.outcome != service::Decision::Outcome::Refused) {
        return done(r, server);
    }
    const bool link = d.reason == Reason::NotLinked || d.reason == Reason::Unlinked ||
                      d.reason == Reason::LinkFailed;
    return failure(r, server, link ? err::kNotConnected : err::kInvalidOperation,
                   service::decisionSentence(d, "AbortSlew"));
}

}  // namespace talvora::alpaca
