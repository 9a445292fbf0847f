/*
 * Turns snapshots of roofs, the Views, into JSON status, and the page's requests into answers or
 * requests for the roof's worker. The helpers put one View into words, statusOf gathers these in
 * an object, and statusJson and roofsJson print it. observatory routes by path: it fills the Route
 * with a finished answer, or with a request to be decided elsewhere, and returns false for a path
 * it does not serve. Once there is a decision, pageAnswer and decisionWords put it into a
 * sentence. Nothing is kept between calls, so the same View gives the same status.
 */
#include "observatory.h"

#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "devicenames.h"
#include "envelope.h"
#include "guardoverride.h"
#include "htmlpages.h"
#include "roofsentences.h"
#include "roofstate.h"

namespace talvora::alpaca {

namespace {

using motion::Direction;
using nlohmann::json;
using service::InterlockReading;

// NotYetRead leaves the switch for the last return, which also catches a value outside the
// enumeration.
const char* interlockWord(InterlockReading r) {
    switch (r) {
        case InterlockReading::Off:
            return "off";
        case InterlockReading::Allows:
            return "allows";
        case InterlockReading::Refuses:
            return "refuses";
        case InterlockReading::Failed:
            return "no reading";
        case InterlockReading::NotYetRead:
            break;
    }
    return "not read yet";
}

// The roof in one word, and in a sentence.
std::pair<std::string, std::string> state(const View& v) {
    // The first match wins, so the order is the rule: link, wait for the mount, own movement,
    // another's movement, then the switches. A roof just leaving its closed limit, with that
    // switch still on, therefore reads "opening" and not "closed".
    if (!v.roof.linked) {
        return {"unknown", v.linkPending ? "Connecting to the controller…"
                                         : "Not connected: the roof is not watched."};
    }
    if (v.roof.waitingForMount) {
        return {"closing", "Closing: waiting for the mount to park; nothing has moved yet."};
    }
    // Must come before the next test, which would name a direction that is not known yet.
    if (slewing(v) && !v.roof.directionKnown) {
        // A one-button drive started part-way may run either way, as talvora-host says too.
        return {"moving",
                "Moving: started between its limits, it may run either way; the way shows once "
                "it turns or reaches a limit."};
    }
    if (slewing(v)) {
        return slewDirection(v) == Direction::Open
                   ? std::pair{"opening", "On its way to the open limit."}
                   : std::pair{"closing", "On its way to the closed limit."};
    }
    // Reached only when this server is not slewing the roof itself. The direction of another's
    // movement is not known here, so the word stays "moving".
    if (!v.holder.empty()) {
        return {"moving", "Moving: " + v.holder + " moves the roof."};
    }
    const motion::LimitReading& l = v.roof.limits;
    // Asked before ok, so that two switches on at once get their own warning however ok stands.
    if (l.both()) {
        return {"unknown", "Both limit switches read on, which cannot be: check them."};
    }
    if (!l.ok) {
        return {"unknown", "No valid reading of the limit switches."};
    }
    if (l.at(Direction::Open)) {
        return {"open", "At its open limit."};
    }
    if (l.at(Direction::Close)) {
        return {"closed", "At its closed limit."};
    }
    // Nothing here moves it, but its own button, another program or one stopped part-way
    // through may have left it moving: the limits cannot tell.
    return {"part-way", "Between its limits; it may be moving."};
}

// Why the roof may not be moved `d` now; empty when it may.
std::string cannotMove(const View& v, Direction d) {
    // The text serves twice in statusOf: as the reason shown, and, by being empty or not, as
    // whether the button is enabled.
    if (!v.roof.linked) {
        return "not linked to the controller";
    }
    // During this server's own slew a holder is passed over, and the hindrance below gives the
    // more useful answer, to press Stop first.
    if (!v.holder.empty() && !slewing(v)) {
        return v.holder + " moves the roof";
    }
    const Hindrance h = hindrance(v, d);
    switch (h.kind) {
        case Hindrance::Kind::Moving:
            return std::string("the roof is ") +
                   (h.moving == Direction::Open ? "opening" : "closing") + ": press Stop first";
        case Hindrance::Kind::AlreadyThere:
            return d == Direction::Open ? "already open" : "already closed";
        // An interlock without an answer hinders as much as one that refuses; only the words
        // differ.
        case Hindrance::Kind::Interlock:
            return std::string("the ") + motion::interlockName(h.interlock) +
                   (h.answered ? " refuses" : " did not answer");
        case Hindrance::Kind::None:
            break;
    }
    return "";
}

// Rounds to a tenth: 12.34 becomes 123.4, then 123, then 12.3. Zero, negative, infinite and NaN
// values become null, since NaN > 0 is false. A small positive value such as 0.04 still gives 0,
// not null.
json number(double value) {
    return value > 0 && std::isfinite(value) ? json(std::round(value * 10) / 10) : json(nullptr);
}

}  // namespace

json statusOf(const View& v) {
    const auto [word, sentence] = state(v);
    // Worked out once for each direction, so that "can" and "why" below cannot disagree.
    const std::string openWhy = cannotMove(v, Direction::Open);
    const std::string closeWhy = cannotMove(v, Direction::Close);
    // Wider than "direction" and "elapsedSeconds", which are filled only for this server's own
    // slew: a roof moved by another holder is moving with both null.
    const bool moving = slewing(v) || !v.holder.empty();
    json j;
    j["number"] = v.number;
    j["name"] = deviceName(v.number);
    j["linked"] = v.roof.linked;
    j["connecting"] = v.linkPending;
    // Whether an Alpaca client has connected each device: not the same as the link above.
    j["clients"] = {{"dome", v.connected[static_cast<int>(Device::Dome)]},
                    {"safetyMonitor", v.connected[static_cast<int>(Device::SafetyMonitor)]}};
    j["address"] = v.settings.address;
    j["firmware"] = v.roof.firmware;
    j["state"] = word;
    j["stateText"] = sentence;
    j["moving"] = moving;
    j["direction"] = slewing(v) && v.roof.directionKnown
                         ? json(slewDirection(v) == Direction::Open ? "open" : "close")
                         : json(nullptr);
    j["elapsedSeconds"] = slewing(v) ? number(v.elapsedSeconds) : json(nullptr);
    j["expectedTravelSeconds"] = number(v.expectedTravelSeconds);
    // Without a valid reading both switches are given as false, so a false means "off" only where
    // "reading" is true.
    j["limits"] = {{"reading", v.roof.linked && v.roof.limits.ok},
                   {"open", v.roof.limits.ok && v.roof.limits.open},
                   {"closed", v.roof.limits.ok && v.roof.limits.closed}};
    j["interlocks"] = {{"safeToMove", interlockWord(v.roof.interlocks[0])},
                       {"mountParked", interlockWord(v.roof.interlocks[1])}};
    // Named only when someone else moves the roof: null during this server's own slew, even if a
    // holder is set.
    j["holder"] = v.holder.empty() || slewing(v) ? json(nullptr) : json(v.holder);
    const Safety safe = safety(v);
    j["safe"] = safe.safe;
    j["safety"] = safetySentence(safe);
    // Null tells a roof without a guard from one whose guard is content. Sources that are not an
    // array become an empty one, so a reader can always loop over them.
    j["guard"] = v.guarded
                     ? json{{"unsafe", v.guardUnsafe},
                            {"aside", v.guardAside},
                            {"says", v.guardSays},
                            {"sources", v.guardSources.is_array() ? v.guardSources : json::array()}}
                     : json(nullptr);
    j["mqtt"] = v.mqtt.empty() ? json(nullptr) : json(v.mqtt);
    j["lastMessage"] = v.roof.lastMessage;
    j["lastError"] = v.roof.lastError;
    // When each was said, in milliseconds since 1970 (the page shows the browser's local time).
    const auto millis = [](std::chrono::system_clock::time_point at) {
        // A time still at the epoch was never set and becomes null, not a date in 1970.
        return at.time_since_epoch().count() == 0
                   ? json(nullptr)
                   : json(std::chrono::duration_cast<std::chrono::milliseconds>(
                              at.time_since_epoch())
                              .count());
    };
    // Without a text the time is null as well, even if one is left from before.
    j["lastMessageAt"] = v.roof.lastMessage.empty() ? json(nullptr) : millis(v.roof.lastMessageAt);
    j["lastErrorAt"] = v.roof.lastError.empty() ? json(nullptr) : millis(v.roof.lastErrorAt);
    // Stop is offered even without a link or a known movement, because the roof may be moving
    // unseen. Connect needs all three: no link, none pending and an address.
    j["can"] = {{"open", openWhy.empty()},
                {"close", closeWhy.empty()},
                {"stop", true},
                {"connect", !v.roof.linked && !v.linkPending && !v.settings.address.empty()},
                {"disconnect", v.roof.linked}};
    // The reason for connect tests the same three conditions as "can" above, so it is empty
    // exactly when connecting is possible.
    j["why"] = {
        {"open", openWhy},
        {"close", closeWhy},
        {"connect", v.roof.linked                ? "linked"
                    : v.linkPending              ? "linking"
                    : v.settings.address.empty() ? "no controller address: see the setup page"
                                                 : ""}};
    return j;
}

std::string statusJson(const View& v) {
    // Compact, on one line. With the replace handler, bytes that are not valid UTF-8, in a message
    // for instance, become the replacement character; by default dump would throw on them.
    return statusOf(v).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string roofsJson(const std::vector<View>& views) {
    // Made an array from the start, so that no views give an empty list and not null.
    json roofs = json::array();
    for (const View& v : views) {
        roofs.push_back(statusOf(v));
    }
    return json{{"roofs", roofs}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

Answer actionAnswer(int status, bool ok, const std::string& message) {
    return {status, "application/json",
            json{{"ok", ok}, {"message", message}}.dump(-1, ' ', false,
                                                        json::error_handler_t::replace)};
}

// A refusal is still HTTP 200, because the request itself was handled: the outcome is in "ok".
Answer pageNote(bool ok, const std::string& message) {
    return actionAnswer(200, ok, message);
}

// True for the one request whose answer spans several Views. Other methods on that path are left
// to observatory, which answers 405.
bool everyRoof(const Request& r) {
    return std::string_view(r.path) == "/roofs.json" && r.isGet();
}

// True means the path was dealt with here, with either an answer in the Route or a request for the
// caller to pass on.
bool observatory(const Request& r, const View& v, Route& o) {
    if (r.path == "/") {
        // The nonce goes into the page and also beside it in the Answer, so that both carry the
        // same one.
        o.answer = r.method == "GET"
                       ? Answer{200, "text/html; charset=utf-8",
                                observatoryPage(v.setupToken, v.nonce), v.nonce}
                       : Answer{405, "text/plain; charset=utf-8", "The page answers GET only."};
        return true;
    }
    if (r.path == "/roofs.json" && r.method != "GET") {
        o.answer = {405, "text/plain; charset=utf-8", "The status answers GET only."};
        return true;
    }
    if (r.path == "/roofs.json") {
        // The single View is wrapped in a list, so the answer has the same shape for one roof as
        // for many.
        o.answer = {200, "application/json", roofsJson({v})};
        return true;
    }
    if (r.path == "/status.json") {
        o.answer = r.method == "GET"
                       ? Answer{200, "application/json", statusJson(v)}
                       : Answer{405, "text/plain; charset=utf-8", "The status answers GET only."};
        return true;
    }
    // Matches only at the start of the path. It comes before the method test, so that other
    // handlers' paths are not answered with 405.
    if (r.path.rfind("/roof/", 0) != 0) {
        return false;
    }
    if (r.method != "POST") {
        o.answer = {405, "text/plain; charset=utf-8", "The roof's buttons answer POST only."};
        return true;
    }
    // Only this server's own page may press the buttons.
    const std::string* token = header(r, "x-talvora-token");
    const std::string* origin = header(r, "origin");
    const std::string* host = header(r, "host");
    if (token == nullptr || v.setupToken.empty() || *token != v.setupToken ||
        (origin != nullptr && (host == nullptr || *origin != "http://" + *host))) {
        o.answer = actionAnswer(403, false,
                                "This request did not come from the roof's own page: nothing "
                                "was sent. Reload the page.");
        return true;
    }
    // /roof/{verb} is roof 0's, /roof/{number}/{verb} any roof's.
    std::string verb = r.path.substr(6);
    if (addressedRoof(r) >= 0) {
        // Answered before the verb is looked at, so no request is ever set for a roof outside the
        // site.
        if (v.added || v.number >= static_cast<int>(v.site.size())) {
            o.answer = {404, "text/plain; charset=utf-8",
                        "No such roof: " + std::to_string(v.number) + "."};
            return true;
        }
        // "2/open" loses everything up to its slash and leaves "open". Without a slash, find gives
        // npos, adding 1 wraps to 0 and nothing is erased, so the number falls through to "No such
        // button".
        verb.erase(0, verb.find('/') + 1);
    }
    if (verb == "open" || verb == "close" || verb == "stop") {
        // Pressed, the button asks the worker, which decides on its own fresh reading; what the
        // page shows of the snapshot only explains a disabled button.
        o.page = true;
        // No answer is set here: it waits for the worker's decision.
        o.ask = verb == "open"    ? service::Request::Open
                : verb == "close" ? service::Request::Close
                                  : service::Request::Abort;
    } else if (verb == "connect") {
        // Connect is answered at once, without waiting for the link to stand. An already linked
        // roof gets the same words, but no request is made.
        if (v.settings.address.empty()) {
            o.answer = actionAnswer(200, false,
                                    "No controller address: enter it on the setup page first.");
        } else {
            if (!v.roof.linked) {
                o.ask = service::Request::Link;
            }
            o.answer = actionAnswer(200, true, "Connecting to " + v.settings.address + ".");
        }
    } else if (verb == "aside" || verb == "watch") {
        if (!v.guarded) {
            o.answer = pageNote(false, "This roof has no guard: no weather source is set for it.");
        } else {
            o.page = true;
            // "watch" passes on 0 minutes. No request is set in either case, so these buttons do
            // not move the roof.
            o.aside = verb == "aside" ? kDefaultAsideMinutes : 0;
        }
    } else if (verb == "disconnect") {
        // Asked whatever the snapshot says of the link, unlike connect.
        o.page = true;
        o.ask = service::Request::Unlink;
    } else {
        o.answer = {404, "text/plain; charset=utf-8", "No such button: " + verb};
    }
    return true;
}

Answer pageAnswer(const service::Decision& d) {
    const auto [ok, sentence] = decisionWords(d);
    return actionAnswer(200, ok, sentence);
}

std::pair<bool, std::string> decisionWords(const service::Decision& d) {
    // No decision in time is not the same as no action. Only a withdrawn request is sure to have
    // sent nothing; otherwise the worker may still take it up, and the sentence must say so.
    if (!d.decided()) {
        return {false,
                "The roof's worker did not decide within " + std::to_string(kDecisionWaitSeconds) +
                    " s (is the controller slow?); " +
                    (d.reason == service::Decision::Reason::Withdrawn ? "nothing was sent."
                                                                      : "it may still act on it.")};
    }
    std::string sentence = service::decisionSentence(d, "Stop");
    // A Stop that found nothing to stop gets its own sentence, in small letters like the others,
    // because the capital is put on below.
    if (d.request == service::Request::Abort && d.outcome == service::Decision::Outcome::Nothing) {
        sentence = "no movement is under way; nothing was sent.";
    }
    // The test keeps sentence[0] from an empty string. The cast to unsigned char is needed because
    // std::toupper is undefined for negative values, which a char beyond ASCII can have.
    if (!sentence.empty()) {
        sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
    }
    return {!d.refused(), sentence};
}

}  // namespace talvora::alpaca
