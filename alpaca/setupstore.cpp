// The setup form's change of the settings file: a roof stored, added or removed, each
// checked again against the roofs as they are when it is written, and said in the log.

#include <cstdio>

#include "devicenames.h"
#include "inisettings.h"
#include "mqttsettings.h"
#include "server.h"
#include "setuppages.h"
#include "site.h"

namespace talvora::alpaca {

Answer AlpacaServer::storeFromForm(const Request& request, const Route& o, int number,
                                   const RoofPtr& target, std::uint32_t transaction) {
    // One change of the file at a time, each checked against the roofs as they are then.
    std::lock_guard<std::mutex> storing(settingsMutex_);
    if (o.change == Route::Change::StoreServer) {
        return storeServerSettings(o.store);
    }
    const View now = view(number, roof(number));
    const bool added = target == nullptr;
    if (now.inUse || now.busy || now.added != added ||
        (o.change == Route::Change::Remove && number + 1 != static_cast<int>(now.site.size()))) {
        // What the form finds now, its refusal; or, when the roofs changed under it (another
        // form added one), that nothing was done.
        const Route again = answer(request, now, transaction);
        if (again.answer && again.asksNothing()) {
            return *again.answer;
        }
        return roofsChangedPage(now);
    }
    std::string problem = o.change == Route::Change::Store
                              ? storeRoof(options_.settingsPath, number, o.store, added)
                              : removeRoof(options_.settingsPath, number);
    std::string reloaded;
    if (!loadSettings(reloaded) && problem.empty()) {
        problem = reloaded;
    }
    // What the setup pages changed is said in the log, as everything the server does.
    const std::string what = o.change == Route::Change::Remove ? "removed"
                             : added                           ? "added"
                                                               : "set up anew";
    if (problem.empty()) {
        std::fprintf(stderr, "talvora-alpaca: roof %d (%s) %s on the setup pages.\n", number,
                     deviceName(number).c_str(), what.c_str());
    } else {
        std::fprintf(stderr, "talvora-alpaca: error: roof %d was not %s: %s\n", number,
                     what.c_str(), problem.c_str());
    }
    if (o.change == Route::Change::Remove) {
        return roofRemovedPage(view(0, roof(0)), number, problem);
    }
    View after = view(number, roof(number));
    after.added = added;
    return setupStoredPage(after, problem);
}

Answer AlpacaServer::storeServerSettings(const Parameters& values) {
    IniSettings ini(options_.settingsPath);
    std::vector<IniSettings::Change> changes;
    for (const auto& [key, value] : values) {
        changes.push_back({kServerSection, key, value});
    }
    std::string problem = ini.storeAll(changes) ? "" : ini.lastError();
    std::string reloaded;
    if (problem.empty() && !loadSettings(reloaded)) {
        problem = reloaded;
    }
    if (problem.empty()) {
        std::fprintf(stderr,
                     "talvora-alpaca: the MQTT settings were set anew on the setup page.\n");
    } else {
        std::fprintf(stderr, "talvora-alpaca: error: the MQTT settings were not stored: %s\n",
                     problem.c_str());
    }
    const View after = view(0, roof(0));
    return problem.empty() ? serverSetupPage(after, "Stored.")
                           : serverSetupPage(after, "Nothing was stored: " + problem, 500);
}

}  // namespace talvora::alpaca
