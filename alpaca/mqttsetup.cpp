// The server's setup page's part for the site's MQTT broker: the settings as the file holds
// them, the link's state, and the form that stores them. The password file and the CA file are
// only shown: a page that anyone who reaches the server can post may not name a file for the
// server to read, nor, without a login, send the broker's password to another broker.

#include "htmlpages.h"
#include "mqttsettings.h"
#include "setuppages.h"

namespace talvora::alpaca {

namespace {

struct MqttField {
    const char* key;
    const char* label;
};
const MqttField kMqttFields[] = {
    {"MqttBroker", "Broker (mqtt://HOST:PORT or mqtts://HOST:PORT; empty: no MQTT)"},
    {"MqttUser", "User name (empty: no login)"},
    {"MqttTopic", "The base of every topic"},
    {"MqttDiscovery", "Home Assistant's discovery prefix (empty: no discovery)"},
};

const std::string& shown(const View& v, const std::string& key) {
    static const std::string kNone;
    for (const auto& [name, value] : v.mqttSettings) {
        if (name == key) {
            return value;
        }
    }
    return kNone;
}

}  // namespace

std::string mqttSetupPart(const View& v) {
    std::string body =
        "<form method=\"post\" action=\"/setup\">\n" + hiddenToken(v) +
        "<fieldset><legend>The site's MQTT broker: each roof's state, safety and guard for Home "
        "Assistant and dashboards</legend>\n<p>" +
        html(v.mqtt.empty() ? std::string("MQTT is off.") : v.mqtt + ".") + "</p>\n";
    for (const MqttField& f : kMqttFields) {
        body += std::string("<label for=\"") + f.key + "\">" + html(f.label) +
                "</label><input id=\"" + f.key + "\" name=\"" + f.key + "\" value=\"" +
                html(shown(v, f.key)) + "\">\n";
    }
    body += std::string("<label><input type=\"checkbox\" name=\"MqttCommands\" value=\"on\"") +
            (shown(v, "MqttCommands") == "on" ? " checked" : "") +
            "> OPEN, CLOSE and STOP from the broker move the roof (each decided as any other "
            "request)</label>\n";
    for (const char* key : {"MqttPasswordFile", "MqttCaFile"}) {
        const std::string& path = shown(v, key);
        body += std::string("<p>") + key + ": " + html(path.empty() ? std::string("none") : path) +
                " (set it with talvora-host set " + key + " PATH, or in the settings file)</p>\n";
    }
    body += "</fieldset>\n<p class=\"store\"><button type=\"submit\">Store</button></p>\n</form>";
    return body;
}

std::optional<Answer> mqttFormValues(const Request& r, const View& v, Parameters& store) {
    const auto field = [&](const std::string& name) { return formField(r, name); };
    const std::string* token = field("token");
    if (token == nullptr || v.setupToken.empty() || *token != v.setupToken) {
        return serverSetupPage(v,
                               "This form is out of date or did not come from this server: "
                               "nothing was stored.",
                               403);
    }
    std::string problem;
    for (const MqttField& f : kMqttFields) {
        const std::string* given = field(f.key);
        if (given == nullptr) {
            problem = std::string(f.key) + " is missing.";
        }
        if (given == nullptr || !checkMqttSetting(f.key, *given, problem)) {
            store.clear();
            return serverSetupPage(v, "Nothing was stored: " + problem, 400);
        }
        store.emplace_back(f.key, *given);
    }
    store.emplace_back("MqttCommands", field("MqttCommands") != nullptr ? "on" : "off");
    // The password goes wherever the broker and the user name say: without a login, only
    // talvora-host (on this machine) may change them while a password file is set.
    const bool redirected =
        store[0].second != shown(v, "MqttBroker") || store[1].second != shown(v, "MqttUser");
    if (redirected && !shown(v, "MqttPasswordFile").empty() && !v.loginAsked) {
        store.clear();
        return serverSetupPage(
            v,
            "Nothing was stored: with a password file set, the broker and the user name are "
            "changed with talvora-host set (or here once the server asks for a login, Users=), "
            "so that no form can send the broker's password to another broker.",
            403);
    }
    return std::nullopt;
}

}  // namespace talvora::alpaca
