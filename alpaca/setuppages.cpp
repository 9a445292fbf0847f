/*
 * Builds the HTML setup pages and turns a request for one into a Route: either an answer ready to
 * send, or a change for the caller to carry out, with the values to store. The functions work only
 * on the Request and the View they are given, and themselves store and remove nothing. A roof's
 * posted form passes through refusedPost and then formValues, and the first refusal becomes the
 * answer. The pages at the end are for after a change was tried; where they take a problem text,
 * an empty one means that it succeeded.
 */
#include "setuppages.h"

#include "devicenames.h"
#include "envelope.h"
#include "htmlpages.h"
#include "inputcheck.h"
#include "roofstate.h"

namespace talvora::alpaca {

namespace {

// The guard's fields, as the form shows them.
struct GuardField {
    // One string with several uses: the input's id and name on the page, the key guardValue looks
    // up, and the name the posted value is checked and stored under. It is put into the HTML as it
    // stands, so it must hold no markup characters.
    const char* key;
    // Goes through html() on its way to the page, unlike the key, so it is written as plain text.
    const char* label;
};
// The order is that of the fields on the form and of the checks on a post: with several bad
// values, the earliest entry is the one reported. A new entry is shown and read back by the loops
// below, but guardValue and checkNewSetting must know its key.
const GuardField kGuardFields[] = {
    {"WeatherFile",
     "Weather data file (a cloud sensor's Boltwood II one-line file, its whole path; empty for "
     "none)"},
    {"WeatherUnsafe",
     "Unsafe also on (apart by commas: rain, wet, cloudy, verycloudy, windy, verywindy, light, "
     "verylight; the roof-close and alert flags always; empty: rain,wet; none: the flags "
     "alone)"},
    {"WeatherMaxAge", "The weather file's data may be this old (seconds, 10 to 86400)"},
    {"WeatherSettle",
     "A read of the weather file that finds it empty or cut short counts once it lasts "
     "(seconds, 0 to 300: its program may be writing it)"},
    {"SafetyMonitorUrl",
     "Another program's Alpaca SafetyMonitor (http://HOST:PORT/api/v1/safetymonitor/N; empty "
     "for none)"},
    {"WeatherUrl",
     "A weather station's page of key=value lines (http://HOST/PATH, the Solo's "
     "/cgi-bin/cgiLastData; empty for none)"},
    {"ObservingConditionsUrl",
     "Another program's Alpaca ObservingConditions "
     "(http://HOST:PORT/api/v1/observingconditions/N; empty for none)"},
    {"CloudCoverMax", "Unsafe above this cloud cover (%, of the ObservingConditions)"},
    {"WindMax", "Unsafe above this wind speed (m/s)"},
    {"GustMax", "Unsafe above these gusts (m/s)"},
    {"HumidityMax", "Unsafe above this humidity (%)"},
    {"DewMargin", "Unsafe when the temperature is within this of the dew point (degrees C)"},
    {"ClientSilence",
     "Close an open roof when no Alpaca client has asked anything for (minutes; 0: never)"},
    {"UnsafeDelay", "Unsafe must last (seconds, 0 to 3600) before the guard closes the roof"},
    {"ReopenHold", "After unsafe, opens are refused until it has been safe for (minutes)"},
    {"MountUrl",
     "Park this Alpaca Telescope before the guard closes (http://HOST:PORT/api/v1/telescope/N; "
     "empty for none)"},
};

// The fields show the view's settings, not what was just posted, so a refused form comes back with
// the values from before. The answer has status 200; a caller that shows the form after a refusal
// sets another. `note` is plain text, escaped here, and an empty one leaves its paragraph out.
Answer setupForm(const View& v, const std::string& note) {
    const SettingsView& s = v.settings;
    const std::string number = std::to_string(v.number);
    std::string body = note.empty() ? "" : "<p>" + html(note) + "</p>\n";
    if (v.added) {
        body += "<p>A new roof: Store adds it as device " + number + ", " +
                html(deviceName(v.number)) + " (Dome), beside the others.</p>\n";
    } else {
        body += "<p>Device " + number + ": " + html(deviceName(v.number)) + " (Dome), UniqueID " +
                html(v.uniqueId) + ", and " + html(deviceName(v.number, Device::SafetyMonitor)) +
                " (SafetyMonitor), UniqueID " + html(v.monitorUniqueId) + ". talvora-alpaca " +
                html(v.version) + ".</p>\n";
    }
    // While a client holds the roof its settings are shown, not offered.
    const std::string fixed = v.inUse ? " disabled" : "";
    // The disabled fields help only on a page made while the roof is in use. One opened earlier
    // still has live fields, so refusedPost looks at inUse again when the form arrives.
    if (v.inUse) {
        body += "<p>The roof is connected: disconnect it first to change these.</p>\n";
    }
    // The input names are the keys formValues looks up, and must match them letter for letter. The
    // 3 and 8 in the checkbox names belong to those keys; the labels number the same inputs 2 and
    // 7. Without the hidden token the post would be answered with 403.
    body +=
        "<form method=\"post\" action=\"" + setupPath(v.number) + "\">\n" + hiddenToken(v) +
        "<label for=\"IpAddress\">Controller address (host name or IPv4 address; port "
        "10000)</label><input id=\"IpAddress\" name=\"IpAddress\"" +
        fixed + " value=\"" + html(s.address) +
        "\">\n"
        "<label for=\"RelayPulseTime\">Relay pulse (seconds, 0.05 to 30)</label>"
        "<input id=\"RelayPulseTime\" name=\"RelayPulseTime\"" +
        fixed + " value=\"" + html(s.pulseSeconds) +
        "\">\n"
        "<label><input type=\"checkbox\"" +
        fixed + " name=\"checkSafeInput3\" value=\"1\"" + (s.checkSafe ? " checked" : "") +
        "> The roof moves only while the safe-to-move input (2) reads 0</label>\n"
        "<label><input type=\"checkbox\"" +
        fixed + " name=\"checkSafeInput8\" value=\"1\"" + (s.checkMountParked ? " checked" : "") +
        "> The roof moves only while the mount-parked input (7) reads 0</label>\n"
        "<label for=\"TravelTimeout\">Travel time-out (seconds, 1 to 86400)</label>"
        "<input id=\"TravelTimeout\" name=\"TravelTimeout\"" +
        fixed + " value=\"" + html(s.travelTimeout) +
        "\">\n"
        "<label for=\"MountParkWait\">A close waits for the mount to park (seconds, 0 to "
        "86400; 0 refuses at once)</label><input id=\"MountParkWait\" name=\"MountParkWait\"" +
        fixed + " value=\"" + html(s.mountParkWait) +
        "\">\n"
        "<label for=\"StatusFile\">Roof status file (a file name in the status folder, "
        "empty for none; \"Roof Status: OPEN\" while safe for imaging, else CLOSED)</label>"
        "<input id=\"StatusFile\" name=\"StatusFile\"" +
        fixed + " value=\"" + html(s.statusFile) + "\">\n" +
        (v.statusPath.empty() ? std::string() : "<p>Written to " + html(v.statusPath) + ".</p>\n");
    body +=
        "<fieldset><legend>The guard: it closes the roof when the sky turns unsafe or the "
        "clients fall silent, and never opens it (off while no source is set)</legend>\n";
    for (const GuardField& f : kGuardFields) {
        // The string is made first because the literal and f.key are both char pointers, which
        // cannot be added.
        body += std::string("<label for=\"") + f.key + "\">" + html(f.label) +
                "</label><input id=\"" + f.key + "\" name=\"" + f.key + "\"" + fixed + " value=\"" +
                html(s.guardValue(f.key)) + "\">\n";
    }
    body +=
        "<p>The guard's own view and its setting-aside are the SafetyMonitor's actions: "
        "<code>GuardView</code> answers what it sees of each source as JSON, "
        "<code>GuardOverride</code> with <code>Parameters</code> the minutes (at most 720; 0 "
        "ends it) sets it aside: it then closes nothing and holds nothing, and the "
        "SafetyMonitor says unsafe.</p>\n";
    body += "</fieldset>\n" + std::string("<p class=\"store\"><button type=\"submit\"" + fixed +
                                          ">Store</button></p>\n</form>");
    // A form of its own, so that the button sends the token and `remove` but none of the settings.
    // It is not disabled while the roof is in use: refusedPost turns the post down then.
    if (!v.added && v.number > 0 && v.number + 1 == static_cast<int>(v.site.size())) {
        // Only the last: the others keep their numbers, which clients know them by.
        body += "\n<form method=\"post\" action=\"" + setupPath(v.number) + "\">\n" +
                hiddenToken(v) +
                "<input type=\"hidden\" name=\"remove\" value=\"1\">\n"
                "<button type=\"submit\">Remove this roof from the server</button>\n</form>";
    }
    body += "\n<p><a href=\"/setup\">Every roof of this server</a></p>";
    return htmlAnswer(v, 200, deviceName(v.number) + ": setup", body);
}

// The page of every roof of this server, with the link that adds one.
}  // namespace

// Null means the field was not sent, which differs from one sent empty; formValues relies on that
// to leave settings alone. The first of several fields with the same name counts. The pointer
// leads into the request's form, so it is good only while that stays alive and unchanged.
const std::string* formField(const Request& r, const std::string& name) {
    for (const auto& [key, value] : r.form) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

// A roof's position in v.site is its device number. `note` and `status` let the same page carry
// the outcome of a post.
Answer serverSetupPage(const View& v, const std::string& note, int status) {
    std::string body = note.empty() ? "" : "<p>" + html(note) + "</p>\n";
    body += "<p>Server talvora-alpaca " + html(v.version) + ", Alpaca port " +
            std::to_string(v.alpacaPort) + ".</p>\n";
    for (std::size_t n = 0; n < v.site.size(); ++n) {
        const int number = static_cast<int>(n);
        body += "<p>Device " + std::to_string(n) + ": <a href=\"" + setupPath(number) + "\">" +
                html(deviceName(number)) + " (Dome)</a>, " +
                (v.site[n].address.empty() ? std::string("no controller address")
                                           : "controller " + html(v.site[n].address)) +
                ", UniqueID " + html(v.site[n].uniqueId) + ".</p>\n";
    }
    // One past the last roof: with devices 0 and 1 the link leads to device 2, for which view()
    // finds no roof and sets `added`, so that setupForm offers a new one.
    const int next = static_cast<int>(v.site.size());
    body += "<p><a href=\"" + setupPath(next) + "\">Add a roof (device " + std::to_string(next) +
            ")</a></p>\n<p><a href=\"/\">The roofs</a></p>\n" + mqttSetupPart(v);
    return htmlAnswer(v, status, "talvora-alpaca", body);
}

namespace {

// A field of the posted form, or null.
class Form {
public:
    explicit Form(const Request& r) : r_(r) {}
    const std::string* operator()(const std::string& name) const { return formField(r_, name); }

private:
    // A reference, not a copy: the request must outlive the Form, and the pointers it hands out.
    const Request& r_;
};

// Why a post of the form may change nothing now, whatever its values: its answer.
std::optional<Answer> refusedPost(const Form& field, const View& v) {
    // A page of another site can post here from the user's browser; only this server's own
    // form carries the token.
    const std::string* token = field("token");
    const std::string title = deviceName(v.number) + ": setup";
    // Tested first, so a post without the token gets this answer whatever state the roof is in.
    // siteParts fills setupToken only for a view made for a page; in any other view it stays
    // empty, and the middle test keeps an empty posted token from matching it.
    if (token == nullptr || v.setupToken.empty() || *token != v.setupToken) {
        return htmlAnswer(v, 403, title,
                          "<p>This form is out of date or did not come from this server: "
                          "nothing was stored. <a href=\"" +
                              setupPath(v.number) + "\">Open the setup page again</a>.</p>");
    }
    // inUse is true as soon as either device is wanted, even while the link is still pending, so
    // this refuses before a client is shown as connected.
    if (v.inUse) {
        return htmlAnswer(v, 409, title,
                          "<p>The roof is connected: nothing was stored. Disconnect it "
                          "first.</p>");
    }
    // busy covers more than movement: a roof waiting for the mount, and a move the worker has not
    // handled yet. With lastMove 8 and handled 7 the roof stands still but is busy.
    if (v.busy) {
        return htmlAnswer(v, 409, title,
                          "<p>The roof is moving: nothing was stored, and nothing was "
                          "removed. Wait until it stands, or stop it.</p>");
    }
    // With three roofs only number 2 passes: 0, 1 and the new roof's 3 are refused. The form
    // offers the button by the same rule, but a page left open while roofs came or went can post a
    // number that is no longer the last. Device 0 is refused even when it is the only roof.
    if (field("remove") != nullptr &&
        (v.added || v.number == 0 || v.number + 1 != static_cast<int>(v.site.size()))) {
        return htmlAnswer(
            v, 400, title,
            "<p>Nothing was removed: only the last roof (device " +
                std::to_string(v.site.size() - 1) +
                ", not device 0) can be removed, so that every other roof keeps the number "
                "its clients know it by. Change this roof's settings instead.</p>");
    }
    return std::nullopt;
}

// The form's values, each checked, into `store`; false with `problem` at the first refused.
bool formValues(const Form& field, const View& v, Parameters& store, std::string& problem) {
    // These three must be sent. IpAddress has to stay first, and `store` has to come in empty,
    // because the address is read back below as store.front(). On a refusal `store` keeps what was
    // accepted so far, and the caller clears it.
    for (const char* key : {"IpAddress", "RelayPulseTime", "TravelTimeout"}) {
        const std::string* given = field(key);
        if (given == nullptr) {
            problem = std::string(key) + " is missing.";
            return false;
        }
        if (!checkNewSetting(key, *given, problem)) {
            return false;
        }
        store.emplace_back(key, *given);
    }
    // One roof per controller: two would be two movers of one roof.
    const std::string& address = store.front().second;
    // The roof's own entry is skipped, or storing it with its address unchanged would be refused.
    // A new roof's number is past the end of the list, so it is compared with every roof. An empty
    // address matches none: several roofs may be without a controller.
    for (std::size_t n = 0; n < v.site.size(); ++n) {
        if (static_cast<int>(n) != v.number && !address.empty() &&
            sameText(v.site[n].address, address)) {
            problem = address + " is already the controller of " + deviceName(static_cast<int>(n)) +
                      " (device " + std::to_string(n) + ").";
            return false;
        }
    }
    // A form of before, or a script, may leave the wait out: it stays as it is.
    if (const std::string* wait = field("MountParkWait"); wait != nullptr) {
        if (!checkNewSetting("MountParkWait", *wait, problem)) {
            return false;
        }
        store.emplace_back("MountParkWait", *wait);
    }
    // For these two a missing field means 0, not "as it is" as for the wait and the guard: a
    // script that leaves them out turns both checks off.
    for (const char* key : {"checkSafeInput3", "checkSafeInput8"}) {
        const std::string* given = field(key);
        // A checkbox that is not ticked is not sent.
        const std::string text = given == nullptr ? "0" : *given;
        if (!checkSetting(key, text, problem)) {
            return false;
        }
        store.emplace_back(key, text);
    }
    // A form of before, or a script, may leave out the guard's fields: they stay as they are.
    for (const GuardField& f : kGuardFields) {
        // A field sent empty is not one left out: it goes to the check and, if accepted, replaces
        // the setting. That is how a source is cleared.
        const std::string* given = field(f.key);
        if (given == nullptr) {
            continue;
        }
        if (!checkNewSetting(f.key, *given, problem)) {
            return false;
        }
        store.emplace_back(f.key, *given);
    }
    // A form of before, or a script, may leave the status file out: it stays as it is. A path
    // set in the file by hand comes back as it was shown.
    if (const std::string* given = field("StatusFile");
        given != nullptr && *given != v.settings.statusFile) {
        // Reached only when the text differs from the one shown. An unchanged name is neither
        // checked nor stored, so a path this check might refuse does not stop the other settings
        // from being stored.
        if (!checkStatusFile(*given, true, problem)) {
            return false;
        }
        store.emplace_back("StatusFile", *given);
    }
    // `store` now holds at least five pairs, the three required and the two checkboxes; the others
    // are there only if they were sent, and the status file only if it also differs.
    return true;
}

}  // namespace

// Decides and changes nothing itself: on return either `answer` is set, or `change` says what the
// caller is to do with `store`. `v` is a copy of the state, and the roofs may change before the
// caller acts; roofsChangedPage is the answer for that.
Route setupRequest(const Request& r, const View& v, bool devicePage) {
    Route o;
    if (!devicePage) {
        if (r.method == "POST") {
            // refusedPost is not called on this path, so any check of the post, the token's
            // included, belongs in mqttFormValues. An answer from it ends the request; none means
            // that the values in o.store are to be stored.
            o.answer = mqttFormValues(r, v, o.store);
            if (!o.answer) {
                o.change = Route::Change::StoreServer;
            }
            return o;
        }
        o.answer = r.method == "GET" ? serverSetupPage(v)
                                     : plain(405, "The setup page answers GET and POST.");
        return o;
    }
    if (r.method == "GET") {
        o.answer = setupForm(v, "");
        return o;
    }
    if (r.method != "POST") {
        o.answer = plain(405, "The setup form answers GET and POST.");
        return o;
    }
    const Form field(r);
    // Comes before the test for `remove`, since a removal needs the token and a free, standing
    // roof as much as storing does.
    if (std::optional<Answer> refused = refusedPost(field, v)) {
        o.answer = std::move(refused);
        return o;
    }
    // Only the field's presence counts, not its value. No settings are read, and o.store stays
    // empty.
    if (field("remove") != nullptr) {
        o.change = Route::Change::Remove;
        return o;
    }
    std::string problem;
    if (!formValues(field, v, o.store, problem)) {
        // Drops the values accepted before the refused one: a good address and relay pulse
        // followed by a bad travel time-out would otherwise leave two pairs behind.
        o.store.clear();
        o.answer = setupForm(v, "Nothing was stored: " + problem);
        o.answer->status = 400;
        return o;
    }
    o.change = Route::Change::Store;
    return o;  // the server shows the page again once the values are stored, or says why not
}

// The values have passed formValues by now, so a problem here is a failure to store them: status
// 500, where a refused value gives 400.
Answer setupStoredPage(const View& v, const std::string& problem) {
    if (!problem.empty()) {
        Answer a = setupForm(v, "Nothing was stored: " + problem);
        a.status = 500;
        return a;
    }
    return setupForm(v, v.added ? "Stored: the roof is added."
                                : "Stored. The new settings take effect at the next connection.");
}

// Names no roof and links to the list instead of the form, because the number posted may by now
// belong to another roof or to none.
Answer roofsChangedPage(const View& v) {
    return htmlAnswer(v, 409, "talvora-alpaca",
                      "<p>The roofs changed while this form was sent: nothing was stored, and "
                      "nothing was removed.</p>\n<p><a href=\"/setup\">Every roof of this "
                      "server</a></p>");
}

// The number comes apart from the view, and the name is made from it alone, so the roof can still
// be named when the view no longer lists it.
Answer roofRemovedPage(const View& v, int number, const std::string& problem) {
    const std::string said = problem.empty()
                                 ? deviceName(number) + " (device " + std::to_string(number) +
                                       ") is removed from this server."
                                 : "Nothing was removed: " + problem;
    return htmlAnswer(
        v, problem.empty() ? 200 : 500, "talvora-alpaca",
        "<p>" + html(said) + "</p>\n<p><a href=\"/setup\">Every roof of this " + "server</a></p>");
}

}  // namespace talvora::alpaca
