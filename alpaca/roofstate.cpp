#include "roofstate.h"

#include "answers.h"
#include "roofsentences.h"

namespace talvora::alpaca {

using motion::Direction;

bool slewing(const View& v) {
    return v.roof.moving;
}

Direction slewDirection(const View& v) {
    return v.roof.direction;
}

bool workerRequest(Action action, service::Request& request) {
    switch (action) {
        case Action::Link:
        case Action::LinkAndWait:
            request = service::Request::Link;
            return true;
        case Action::Unlink:
            request = service::Request::Unlink;
            return true;
        case Action::Open:
            request = service::Request::Open;
            return true;
        case Action::Close:
            request = service::Request::Close;
            return true;
        case Action::Abort:
            request = service::Request::Abort;
            return true;
        case Action::None:
        case Action::StoreSettings:
        case Action::RemoveRoof:
            break;
    }
    return false;
}

Hindrance hindrance(const View& v, Direction d) {
    Hindrance h;
    if (slewing(v)) {
        h.kind = Hindrance::Kind::Moving;
        h.moving = slewDirection(v);
    } else if (v.roof.limits.at(d)) {
        h.kind = Hindrance::Kind::AlreadyThere;
    } else {
        for (int i = 0; i < 2; ++i) {
            const service::InterlockReading reading = v.roof.interlocks[i];
            if (reading == service::InterlockReading::Refuses ||
                reading == service::InterlockReading::Failed) {
                h.kind = Hindrance::Kind::Interlock;
                h.interlock = static_cast<motion::Interlock>(i);
                h.answered = reading == service::InterlockReading::Refuses;
                break;
            }
        }
    }
    return h;
}

Shutter shutterStatus(const View& v) {
    if (slewing(v)) {
        return slewDirection(v) == Direction::Open ? Shutter::Opening : Shutter::Closing;
    }
    if (v.roof.closeGivenUp) {
        // CloseShutter was answered at once; that the close was given up shows here.
        return Shutter::Error;
    }
    const motion::LimitReading& l = v.roof.limits;
    if (l.at(Direction::Open)) {
        return Shutter::Open;
    }
    if (l.at(Direction::Close)) {
        return Shutter::Closed;
    }
    // Both limits on, no reading, or standing part-way: never Open before it is open.
    return Shutter::Error;
}

Answer decidedAnswer(const Request& r, Action, const service::Decision& d, std::uint32_t server) {
    using Outcome = service::Decision::Outcome;
    using Reason = service::Decision::Reason;
    if (!d.decided()) {
        return failure(
            r, server, err::kDriverError,
            "the roof's worker did not decide within " + std::to_string(kDecisionWaitSeconds) +
                " s (is the controller slow?); " +
                (d.reason == Reason::Withdrawn ? "the request was withdrawn and nothing was sent."
                                               : "it may still act on it: read ShutterStatus."));
    }
    if (d.outcome != Outcome::Refused) {
        return done(r, server);
    }
    const bool link = d.reason == Reason::NotLinked || d.reason == Reason::Unlinked ||
                      d.reason == Reason::LinkFailed;
    return failure(r, server, link ? err::kNotConnected : err::kInvalidOperation,
                   service::decisionSentence(d, "AbortSlew"));
}

std::string deviceName(int number, Device device) {
    const std::string roof =
        number == 0 ? "Talvora Roof" : "Talvora Roof " + std::to_string(number);
    return device == Device::Dome ? roof : roof + " Safety";
}

Safety safety(const View& v) {
    const auto unsafe = [](std::string why) { return Safety{false, std::move(why)}; };
    if (!v.roof.linked) {
        return unsafe(v.linkPending ? "the roof is being linked to the controller"
                                    : "the roof is not linked to the controller");
    }
    // Two polls: one reading late is no news yet; two are.
    if (v.readingAgeSeconds < 0 || v.readingAgeSeconds > 2 * v.pollSeconds + 0.25 ||
        !v.roof.limits.ok) {
        return unsafe("the controller gives no fresh reading of the roof");
    }
    if (slewing(v)) {
        return unsafe(slewDirection(v) == Direction::Open ? "the roof is opening"
                                                          : "the roof is closing");
    }
    if (!v.holder.empty()) {
        return unsafe(v.holder + " moves the roof");
    }
    const motion::LimitReading& l = v.roof.limits;
    if (l.both()) {
        return unsafe("both limit switches read on");
    }
    if (l.at(Direction::Close)) {
        return unsafe("the roof is closed");
    }
    if (!l.at(Direction::Open)) {
        return unsafe("the roof stands between its limits");
    }
    for (int i = 0; i < 2; ++i) {
        const service::InterlockReading reading = v.roof.interlocks[i];
        if (reading == service::InterlockReading::Off ||
            reading == service::InterlockReading::Allows) {
            continue;
        }
        const std::string name = motion::interlockName(static_cast<motion::Interlock>(i));
        return unsafe("the " + name +
                      (reading == service::InterlockReading::Refuses  ? " refuses"
                       : reading == service::InterlockReading::Failed ? " gives no reading"
                                                                      : " is not read yet"));
    }
    return {true, ""};
}

std::string safetySentence(const Safety& s) {
    return s.safe ? "Safe for imaging" : "Not safe for imaging: " + s.reason;
}

int addressedRoof(const Request& r) {
    const std::string& p = r.path;
    std::string rest;
    for (const char* prefix :
         {"/api/v1/dome/", "/api/v1/safetymonitor/", "/setup/v1/dome/", "/roof/"}) {
        if (p.rfind(prefix, 0) == 0) {
            rest = p.substr(std::char_traits<char>::length(prefix));
            break;
        }
    }
    const std::size_t slash = rest.find('/');
    const std::string digits = rest.substr(0, slash);
    // The number as it is written: a client that asks for "01" or "+1" asks for no device.
    if (slash == std::string::npos || digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0')) {
        return -1;
    }
    return std::stoi(digits);
}

}  // namespace talvora::alpaca
