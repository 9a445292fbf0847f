#include "keptanswer.h"

#include <charconv>
#include <string_view>

#include "asciitext.h"
#include "envelope.h"

namespace talvora::alpaca {

namespace {

constexpr std::string_view kHead = "{\"ClientTransactionID\":";
constexpr std::string_view kServer = ",\"ServerTransactionID\":";
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct Kept {
    std::uint64_t made = 0;  // 0: nothing kept
    std::string path;
    Parameters query;
    // Where the first ClientID and the first ClientTransactionID stand in the query, whose
    // values may differ from one request to the next.
    std::size_t clientAt[2] = {kNone, kNone};
    // The body around the two numbers: after the ClientTransactionID, after the server's.
    std::string middle;
    std::string tail;
};

thread_local Kept kept;

// Members whose answer is made of the roof's view alone, not of the clock: the reading's age
// (IsSafe) or its time (DeviceState) are not among them.
bool viewAlone(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view member = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    return startsWith(path, "/api/v1/") &&
           (sameText(member, "shutterstatus") || sameText(member, "slewing") ||
            sameText(member, "connected"));
}

void append(std::string& to, std::uint32_t n) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    to.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

bool reuseAnswer(const Request& r, std::uint64_t made, std::uint32_t server, Answer& out) {
    if (made == 0 || made != kept.made || r.path != kept.path ||
        r.query.size() != kept.query.size()) {
        return false;
    }
    for (std::size_t i = 0; i < r.query.size(); ++i) {
        const bool client = i == kept.clientAt[0] || i == kept.clientAt[1];
        if (r.query[i].first != kept.query[i].first ||
            (!client && r.query[i].second != kept.query[i].second)) {
            return false;
        }
    }
    if (!badClientNumbers(r).empty()) {
        return false;  // the whole way says why
    }
    std::string body = takeRoom();
    body.append(kHead);
    append(body, clientTransaction(r));
    body.append(kept.middle);
    append(body, server);
    body.append(kept.tail);
    out = {200, "application/json", std::move(body)};
    return true;
}

void keepAnswer(const Request& r, std::uint64_t made, std::uint32_t server, const Answer& a) {
    kept.made = 0;
    if (made == 0 || a.status != 200 || a.contentType != "application/json" || !a.nonce.empty() ||
        a.askLogin || !r.isGet() || !viewAlone(r.path)) {
        return;
    }
    // The body as the envelope writes it: its client's number first, the server's after the
    // error. A message holds no quote that is not escaped, so the server's name is found once.
    std::string head(kHead);
    append(head, clientTransaction(r));
    std::string number;
    append(number, server);
    const std::string_view body = a.body;
    if (!startsWith(body, head) || body.size() == head.size() || body[head.size()] != ',') {
        return;
    }
    const auto at = body.find(kServer, head.size());
    if (at == std::string_view::npos ||
        body.compare(at + kServer.size(), number.size(), number) != 0) {
        return;
    }
    kept.middle.assign(body.substr(head.size(), at + kServer.size() - head.size()));
    kept.tail.assign(body.substr(at + kServer.size() + number.size()));
    kept.path = r.path;
    kept.query = r.query;
    const char* const names[2] = {"ClientID", "ClientTransactionID"};
    for (int n = 0; n < 2; ++n) {
        kept.clientAt[n] = kNone;
        for (std::size_t i = 0; i < r.query.size(); ++i) {
            if (sameText(r.query[i].first, names[n])) {
                kept.clientAt[n] = i;
                break;
            }
        }
    }
    kept.made = made;
}

}  // namespace talvora::alpaca
