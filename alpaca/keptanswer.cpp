#include "keptanswer.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "asciitext.h"
#include "envelope.h"

namespace talvora::alpaca {

namespace {

constexpr std::string_view kHead = "{\"ClientTransactionID\":";
constexpr std::string_view kServer = ",\"ServerTransactionID\":";
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The longest parts of a body kept around the two numbers (an error's message is in the
// middle): a longer answer is not kept. The tail is copied whole into the answer, its unused
// end overwritten by what follows.
constexpr std::size_t kMiddleKept = 512;
constexpr std::size_t kTailKept = 32;

struct Kept {
    std::uint64_t made = 0;  // 0: nothing kept
    std::string path;
    Parameters query;
    // Where the first ClientID and the first ClientTransactionID stand in the query, whose
    // values may differ from one request to the next.
    std::size_t clientAt[2] = {kNone, kNone};
    // The body around the two numbers: after the ClientTransactionID, after the server's.
    char middle[kMiddleKept] = {};
    std::size_t middleSize = 0;
    char tail[kTailKept] = {};
    std::size_t tailSize = 0;
};

thread_local Kept lastKept;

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
    Kept& k = lastKept;
    if (made == 0 || made != k.made || r.path != k.path || r.query.size() != k.query.size()) {
        return false;
    }
    for (std::size_t i = 0; i < r.query.size(); ++i) {
        const bool client = i == k.clientAt[0] || i == k.clientAt[1];
        if (r.query[i].first != k.query[i].first ||
            (!client && r.query[i].second != k.query[i].second)) {
            return false;
        }
    }
    // The client's numbers where the kept request had them, read as the whole way reads them:
    // one that is not good is answered the whole way, which says why.
    std::uint32_t numbers[2] = {0, 0};
    for (int n = 0; n < 2; ++n) {
        if (k.clientAt[n] != kNone &&
            !readClientNumber(r.query[k.clientAt[n]].second, numbers[n])) {
            return false;
        }
    }
    r.transaction = numbers[1];
    char text[kHead.size() + 10 + kMiddleKept + 10 + kTailKept];
    std::memcpy(text, kHead.data(), kHead.size());
    char* at = std::to_chars(text + kHead.size(), text + sizeof text, numbers[1]).ptr;
    std::memcpy(at, k.middle, k.middleSize);
    at = std::to_chars(at + k.middleSize, text + sizeof text, server).ptr;
    std::memcpy(at, k.tail, kTailKept);
    out.status = 200;
    out.contentType = "application/json";
    out.body = takeRoom();
    out.body.assign(text, static_cast<std::size_t>(at + k.tailSize - text));
    return true;
}

void keepAnswer(const Request& r, std::uint64_t made, std::uint32_t server, const Answer& a) {
    Kept& kept = lastKept;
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
    const std::string_view middle = body.substr(head.size(), at + kServer.size() - head.size());
    const std::string_view tail = body.substr(at + kServer.size() + number.size());
    if (middle.size() > kMiddleKept || tail.size() > kTailKept) {
        return;
    }
    std::memcpy(kept.middle, middle.data(), middle.size());
    kept.middleSize = middle.size();
    std::memcpy(kept.tail, tail.data(), tail.size());
    kept.tailSize = tail.size();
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
