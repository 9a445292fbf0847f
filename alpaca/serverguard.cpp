// Each roof's guard, as the server runs it: made and ended with its settings, its view and
// its notes taken in, and set aside when a client asks.

#include <cstdio>

#include "alpacapeer.h"
#include "devicenames.h"
#include "envelope.h"
#include "guardoverride.h"
#include "numbertext.h"
#include "observatory.h"
#include "server.h"
#include "timetext.h"

namespace talvora::alpaca {

namespace {

// Raw steady-clock ticks, so that a moment fits the integer in lastClientRequest; startGuard's
// hook turns the same ticks back into a time_point.
std::int64_t ticksNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// A request counts as the client's latest to within this: most requests only read it.
constexpr std::int64_t kRequestGrain =
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1))
        .count();

// What the guard of `g` watches, as the log says it.
std::string watchedSources(const guard::GuardConfig& g) {
    // Each source that is set adds its phrase and `add` puts ", " before all but the first; with
    // none set the text is empty.
    std::string sources;
    const auto add = [&](const std::string& what) {
        sources += (sources.empty() ? "" : ", ") + what;
    };
    if (!g.weatherFile.empty()) {
        add("the weather file " + g.weatherFile + " (unsafe on " +
            guard::conditionsText(g.weatherUnsafe) + ")");
    }
    if (!g.safetyMonitorUrl.empty()) {
        add("the safety monitor " + g.safetyMonitorUrl);
    }
    if (!g.weatherUrl.empty()) {
        // The page's own safe=0 counts whatever is chosen, so the condition names follow it only
        // when there are some.
        const std::string names = guard::conditionNames(g.weatherUnsafe);
        add("the weather page " + g.weatherUrl + " (unsafe on safe=0" +
            (names.empty() ? "" : ", " + names) + ")");
    }
    if (!g.observingConditionsUrl.empty()) {
        add("the observing conditions " + g.observingConditionsUrl +
            " (unsafe on rain, cloud cover over " + formatPlain(g.limits.cloudCoverMax) +
            " %, wind over " + formatPlain(g.limits.windMax) + " m/s, gusts over " +
            formatPlain(g.limits.gustMax) + " m/s, humidity over " +
            formatPlain(g.limits.humidityMax) + " %, dew within " +
            formatPlain(g.limits.dewMargin) + " degrees C)");
    }
    if (g.policy.clientSilenceMinutes > 0) {
        add("the clients' silence (" + formatPlain(g.policy.clientSilenceMinutes) + " min)");
    }
    return sources;
}

}  // namespace

// Stores the time only when it is more than a second past the stored one. Requests at 0.0, 0.4 and
// 1.2 s store 0.0 and 1.2, so the silence the guard sees can look up to a second longer than it
// is. An `at` older than the stored time gives a negative difference and changes nothing.
void AlpacaServer::noteClientRequest(Roof& roof, std::chrono::steady_clock::time_point at) {
    const std::int64_t now = at.time_since_epoch().count();
    if (now - roof.lastClientRequest.load(std::memory_order_relaxed) > kRequestGrain) {
        roof.lastClientRequest.store(now, std::memory_order_relaxed);
    }
}

std::string AlpacaServer::asker(const Request& request, const Route& outcome) {
    if (request.peer.empty()) {
        return outcome.page ? "the page" : "Alpaca client";
    }
    return outcome.page ? "the page (" + request.peer + ")" : "Alpaca client " + request.peer;
}

void AlpacaServer::endGuards() {
    std::lock_guard<std::mutex> storing(settingsMutex_);
    for (const RoofPtr& r : roofs()) {
        r->guard.reset();
    }
}

// The order matters: the old guard ends first, then its view is cleared, then a new one starts.
// Cleared earlier, the view could be filled again by the old guard's last show().
void AlpacaServer::restartGuards(const std::vector<std::pair<int, RoofPtr>>& changed) {
    for (const auto& [number, kept] : changed) {
        Roof& roof = *kept;
        roof.guard.reset();  // its thread ends before a new one starts
        RoofConfig config;
        {
            // Taken only after the reset above: the guard's show hook takes this same lock, so
            // waiting for its thread with the lock held could block both. The copied config is
            // then read without it.
            Changing lock(roof);
            config = roof.config;
            roof.guardView = {};
            roof.guardSources = nullptr;
        }
        if (config.guarded) {
            startGuard(number, roof, withoutOwnMonitor(number, config.guard));
        }
    }
}

// Works on its own copy of the settings, so the roof's config keeps the address as it was given.
guard::GuardConfig AlpacaServer::withoutOwnMonitor(int number, guard::GuardConfig g) {
    // Only another program's device is asked: our own would answer what we say.
    if (g.safetyMonitorUrl.empty()) {
        return g;
    }
    std::string host;
    int port = 0;
    guard::urlHostPort(g.safetyMonitorUrl, host, port);
    bool ours = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both must match: with this server on port 8080, a monitor on the same host at port 8081
        // is another program's and stays.
        ours = port == options_.port && allowedHost(host, names_);
    }
    if (ours) {
        guardNote(number, true,
                  "the guard asks no SafetyMonitor of this server's own (" + g.safetyMonitorUrl +
                      "): give the cloud sensor's own device.",
                  nullptr);
        // The guard still starts, with whatever other sources are set.
        g.safetyMonitorUrl.clear();
    }
    return g;
}

void AlpacaServer::startGuard(int number, Roof& roof, const guard::GuardConfig& g) {
    // Silence is counted from the guard's start; an older time left here could make the clients
    // seem silent at once. It is set before the guard exists, since its thread may read it
    // straight away.
    roof.lastClientRequest.store(ticksNow(), std::memory_order_relaxed);
    guard::GuardHooks hooks;
    // The hooks hold the Roof itself by reference, not a copy, so it must outlive the guard it
    // owns.
    hooks.lastClientRequest = [&roof] {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(
            roof.lastClientRequest.load(std::memory_order_relaxed)));
    };
    hooks.show = [this, &roof](const guard::GuardView& v, const nlohmann::json& sources) {
        bool news = false;
        {
            Changing lock(roof);
            // Compared before the view is overwritten. For asideUntil only its presence counts:
            // moving the end from one time to another is stored but wakes nobody.
            news = roof.guardView.unsafe != v.unsafe || roof.guardView.failure != v.failure ||
                   roof.guardView.closing != v.closing ||
                   roof.guardView.asideUntil.has_value() != v.asideUntil.has_value();
            roof.guardView = v;
            roof.guardSources = sources;
        }
        if (news) {
            wakeLogger();  // the status file and the log follow at once
        }
    };
    hooks.note = [this, number](bool error, const std::string& text, const nlohmann::json& values) {
        guardNote(number, error, text, values);
    };
    // An assignment builds the new guard before it destroys the old one, so a running guard has to
    // be reset first, as restartGuards does.
    roof.guard = std::make_unique<guard::RoofGuard>(roof.worker, g, std::move(hooks));
    guardNote(number, false,
              "the guard watches " + watchedSources(g) + "; it closes the roof once unsafe for " +
                  formatPlain(g.policy.unsafeDelaySeconds) + " s" +
                  (g.mountUrl.empty() ? "" : ", parking the mount " + g.mountUrl + " first") + ".",
              nullptr);
}

// Sets the guard aside for o.aside minutes, or back on watch for 0, and words the outcome for
// whoever asked: a note for the page, an Alpaca value or error for a client. o.aside must hold a
// value, since it is read unchecked.
Answer AlpacaServer::asideAnswer(const Request& request, const Route& o, int number, Roof& roof,
                                 std::uint32_t transaction) {
    std::string address;
    {
        Looking lock(roof);
        address = roof.config.guard.address;
    }
    const double minutes = *o.aside;
    std::string problem;
    const bool ok = setGuardAside(address, minutes, asker(request, o), problem);
    std::string said;
    if (!ok) {
        said = "the guard was not set aside: " + problem;
    } else if (minutes == 0) {
        said = "the guard watches again.";
    } else {
        // Minutes become whole seconds for the text: 1.5 gives 90.
        said = "the guard is set aside for " + waitText(std::lround(minutes * 60)) +
               ": it closes nothing and holds nothing until then.";
    }
    if (!ok) {
        // Only a refusal is reported here, under the asker's name.
        report(number, roofs().size() > 1, true, asker(request, o), said, nullptr);
    }
    if (o.page) {
        return pageNote(ok, said);
    }
    return ok ? value(request, transaction, said)
              : failure(request, transaction, err::kInvalidOperation, said);
}

void AlpacaServer::guardNote(int number, bool error, const std::string& text,
                             const nlohmann::json& values) {
    // With more than one roof the log line starts with "Dome" and the number; the journal entry
    // carries the number either way.
    report(number, roofs().size() > 1, error, guard::kGuardName, text, values);
    std::fflush(stderr);
}

}  // namespace talvora::alpaca
