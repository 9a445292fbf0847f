/*
 * Reads the client's parameters from a request and builds the answers to it. The envelope makers
 * all end in writtenEnvelope, which takes a spare string from the thread's room, fills it through
 * a Writer and moves it into the Answer; giveRoom can put such a string back later. The client's
 * transaction number is stored in the request by badClientNumbers, or else by the first
 * clientTransaction, so later envelopes need no new search. An envelope's HTTP status is 200 even
 * for an error, which shows in ErrorNumber and ErrorMessage alone.
 */
#include "envelope.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "inputcheck.h"
#include "roofsentences.h"

namespace talvora::alpaca {

using nlohmann::json;

// The first match counts and a later duplicate is ignored, the rule badClientNumbers must share,
// or the number checked could differ from the one echoed. The pointer leads into the request, so
// it lasts no longer than that does.
const std::string* parameter(const Request& r, std::string_view name) {
    if (r.isGet()) {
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
    // With the replace handler, bytes that are no valid UTF-8 become U+FFFD; the library's default
    // would throw here.
    return {200, "application/json", j.dump(-1, ' ', false, json::error_handler_t::replace)};
}

namespace {

// `n` in decimal digits, written into `digits`.
template <typename Number>
std::string_view decimal(Number n, char (&digits)[24]) {
    // No terminating null is written, and the view points into the caller's array, which must
    // outlive it. The longest 64-bit values, 18446744073709551615 and -9223372036854775808, take
    // 20 of the 24 places.
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return {digits, static_cast<std::size_t>(end - digits)};
}

// Text gathered in a buffer of its own and added to `to` in few pieces.
class Writer {
public:
    // Holds a reference, so the string must outlive the writer. There is no flush on destruction:
    // whoever writes must call flush() last, or the buffered tail is lost.
    explicit Writer(std::string& to) : to_(to) {}
    // A literal, whose size the compiler knows: copied without a call.
    template <std::size_t N>
    void add(const char (&literal)[N]) {
        // N counts the literal's terminating null, which must not land in the JSON.
        constexpr std::size_t size = N - 1;
        static_assert(size <= sizeof buffer_);
        if (used_ + size > sizeof buffer_) {
            flush();
        }
        std::memcpy(buffer_ + used_, literal, size);
        used_ += size;
    }
    void add(std::string_view text) {
        // Flushing before a direct append keeps the pieces in order. With 150 bytes waiting, a
        // text of 20 flushes and is then buffered; one of 200 exceeds the whole buffer of 160 and
        // goes straight to the string.
        if (used_ + text.size() > sizeof buffer_) {
            flush();
            if (text.size() > sizeof buffer_) {
                to_.append(text);
                return;
            }
        }
        std::memcpy(buffer_ + used_, text.data(), text.size());
        used_ += text.size();
    }
    template <typename Number>
    void number(Number n) {
        char digits[24];
        add(decimal(n, digits));
    }
    void flush() {
        to_.append(buffer_, used_);
        used_ = 0;
    }

private:
    std::string& to_;
    char buffer_[160];
    std::size_t used_ = 0;
};

// A value (or a message) as JSON text: the rarer values, apart from the envelope's own code.
[[gnu::noinline]] std::string jsonText(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

[[gnu::noinline]] std::string jsonText(const std::string& text) {
    return jsonText(json(text));
}

// The envelope written out directly, its members in the order the JSON library gives them
// (by name), with `value` (already JSON) last when there is one: every request of every
// client makes one, and a document of maps for five members costs more than the request.
Answer writtenEnvelope(const Request& r, std::uint32_t server, int error,
                       const std::string& message, const json* value,
                       std::string_view valueText = {}) {
    // The string comes empty but may bring capacity from an earlier body, which saves an
    // allocation.
    std::string body = takeRoom();
    Writer out(body);
    out.add("{\"ClientTransactionID\":");
    out.number(clientTransaction(r));
    if (message.empty()) {
        out.add(",\"ErrorMessage\":\"\",\"ErrorNumber\":");
    } else {
        out.add(",\"ErrorMessage\":");
        // The library does the quoting and escaping, since a message may hold quotes or control
        // characters.
        out.add(jsonText(message));
        out.add(",\"ErrorNumber\":");
    }
    out.number(error);
    out.add(",\"ServerTransactionID\":");
    out.number(server);
    // A non-empty valueText wins over value. With neither, the envelope has no Value member at
    // all; a JSON null passed as value still writes "Value":null.
    if (!valueText.empty()) {
        out.add(",\"Value\":");
        out.add(valueText);
    } else if (value != nullptr) {
        out.add(",\"Value\":");
        // Looked at without the library's checked reads, whose throwing code would sit in the
        // way of every envelope's.
        if (const auto* flag = value->get_ptr<const json::boolean_t*>()) {
            if (*flag) {
                out.add("true");
            } else {
                out.add("false");
            }
        } else if (const auto* whole = value->get_ptr<const json::number_unsigned_t*>()) {
            out.number(*whole);
        } else if (const auto* signedWhole = value->get_ptr<const json::number_integer_t*>()) {
            out.number(*signedWhole);
        } else {
            out.add(jsonText(*value));
        }
    }
    out.add("}");
    out.flush();
    return {200, "application/json", std::move(body)};
}

// What a thread keeps of the bodies it sent; at most this much.
constexpr std::size_t kRoomKept = 4096;
// One per thread, so taking and giving back need no lock.
thread_local std::string room;

}  // namespace

std::string takeRoom() {
    std::string taken = std::move(room);
    // The string given back still holds the old body; clear() drops the text and keeps the
    // capacity.
    taken.clear();
    return taken;
}

void giveRoom(std::string&& given) {
    // Only a string roomier than the present one replaces it, so small bodies don't push out a
    // useful buffer, and one over the limit is left to its owner to free.
    if (given.capacity() <= kRoomKept && given.capacity() > room.capacity()) {
        room = std::move(given);
    }
}

Answer value(const Request& r, std::uint32_t server, json v) {
    return writtenEnvelope(r, server, 0, "", &v);
}

Answer flagValue(const Request& r, std::uint32_t server, bool v) {
    return writtenEnvelope(r, server, 0, "", nullptr, v ? "true" : "false");
}

Answer numberValue(const Request& r, std::uint32_t server, long long v) {
    char digits[24];
    // The view into digits is used up before the call returns, so a local array is enough.
    return writtenEnvelope(r, server, 0, "", nullptr, decimal(v, digits));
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

// On failure `out` is left as it was; an empty text fails as well.
bool readClientNumber(std::string_view text, std::uint32_t& out) {
    if (text.empty()) {
        return false;
    }
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so n is at most 4294967295 before the next step and n * 10 + 9
        // cannot overflow 64 bits. "4294967295" passes, "4294967296" fails at its last digit.
        if (n > 0xFFFFFFFFull) {
            return false;
        }
    }
    out = static_cast<std::uint32_t>(n);
    return true;
}

std::uint32_t clientTransaction(const Request& r) {
    // Worked out once and kept in the request, although that is const here. A missing or malformed
    // number is stored as 0.
    if (!r.transaction) {
        const std::string* text = parameter(r, "ClientTransactionID");
        std::uint32_t n = 0;
        r.transaction = text != nullptr && readClientNumber(*text, n) ? n : 0;
    }
    return *r.transaction;
}

namespace {

[[gnu::cold]] std::string badNumber(const char* name, const std::string& text) {
    std::string shown = text.substr(0, 40);
    for (char& c : shown) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
        // there, count as below 0x20 and turn into '?'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return std::string(name) + " must be a whole number from 0 to 4294967295, not '" + shown + "'.";
}

}  // namespace

std::string badClientNumbers(const Request& r) {
    // Both looked for in one pass: the first of each counts.
    const char* const names[2] = {"ClientID", "ClientTransactionID"};
    const std::string* texts[2] = {nullptr, nullptr};
    const bool get = r.isGet();
    for (const auto& [key, value] : get ? r.query : r.form) {
        for (int i = 0; i < 2; ++i) {
            if (texts[i] == nullptr &&
                (get ? sameText(key, names[i]) : std::string_view(key) == names[i])) {
                texts[i] = &value;
            }
        }
    }
    for (int i = 0; i < 2; ++i) {
        std::uint32_t n = 0;
        // An absent parameter is no error and leaves n at 0, which is then stored as the
        // transaction. A bad ClientID returns before that, so the transaction is left for
        // clientTransaction to read.
        if (texts[i] != nullptr && !readClientNumber(*texts[i], n)) {
            return badNumber(names[i], *texts[i]);
        }
        if (i == 1) {
            r.transaction = n;  // which every envelope of the request says
        }
    }
    return "";
}

Answer decidedAnswer(const Request& r, const service::Decision& d, std::uint32_t server) {
    using Reason = service::Decision::Reason;
    // Undecided comes first, so that a wait that ran out can't pass the test below as a success.
    // The message separates a withdrawn request, which sent nothing, from one that may still take
    // effect.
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
    // Refusals that come from the link are reported as not connected, the rest as an invalid
    // operation.
    const bool link = d.reason == Reason::NotLinked || d.reason == Reason::Unlinked ||
                      d.reason == Reason::LinkFailed;
    return failure(r, server, link ? err::kNotConnected : err::kInvalidOperation,
                   service::decisionSentence(d, "AbortSlew"));
}

}  // namespace talvora::alpaca
