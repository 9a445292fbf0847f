#include <nlohmann/json.hpp>

#include "inputcheck.h"
#include "session.h"

namespace talvora::host {

namespace {

struct Key {
    enum class Kind { Text, Seconds, Switch };
    const char* name;
    const char* defaultText;
    Kind kind;
};
// The tools use no address they were not given: the plug-in's own default is the host's
// business, and a roof is never looked for where nobody said it is.
const Key kKeys[] = {{"IpAddress", "", Key::Kind::Text},
                     {"RelayPulseTime", "1", Key::Kind::Seconds},
                     {"checkSafeInput3", "0", Key::Kind::Switch},
                     {"checkSafeInput8", "0", Key::Kind::Switch},
                     {"TravelTimeout", "120", Key::Kind::Seconds},
                     {"MountParkWait", "120", Key::Kind::Seconds},
                     // The guard's, which talvora-alpaca runs.
                     {"WeatherFile", "", Key::Kind::Text},
                     {"WeatherUnsafe", "rain,wet", Key::Kind::Text},
                     {"WeatherMaxAge", "120", Key::Kind::Seconds},
                     {"WeatherSettle", "5", Key::Kind::Seconds},
                     {"SafetyMonitorUrl", "", Key::Kind::Text},
                     {"WeatherUrl", "", Key::Kind::Text},
                     {"ObservingConditionsUrl", "", Key::Kind::Text},
                     {"CloudCoverMax", "50", Key::Kind::Seconds},
                     {"WindMax", "12", Key::Kind::Seconds},
                     {"GustMax", "18", Key::Kind::Seconds},
                     {"HumidityMax", "95", Key::Kind::Seconds},
                     {"DewMargin", "1", Key::Kind::Seconds},
                     {"ClientSilence", "0", Key::Kind::Seconds},
                     {"UnsafeDelay", "60", Key::Kind::Seconds},
                     {"ReopenHold", "30", Key::Kind::Seconds},
                     {"MountUrl", "", Key::Kind::Text}};

}  // namespace

int Session::get(const std::vector<std::string>& command) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const Key& key : kKeys) {
        if (command.size() > 1 && command[1] != key.name) {
            continue;
        }
        // The value the plug-in takes, as it reads it.
        const std::string* stored = settings_->find(settingSection(key.name), key.name);
        std::string value = key.defaultText;
        const bool none = *key.defaultText == '\0';
        std::string note = stored == nullptr ? (none ? "not set" : "default") : "";
        if (stored != nullptr) {
            std::string problem;
            if (checkSetting(key.name, *stored, problem)) {
                value = *stored;
            } else {
                note = "stored value '" + *stored + "' is refused; " +
                       (none ? "none is in effect" : "the default is in effect");
            }
        }
        if (!options_.json && none && value.empty() && std::string(key.name) == "IpAddress") {
            out_ << key.name << "= (" << note
                 << ": give --address, or store one with 'talvora-host set IpAddress ADDRESS')\n";
            continue;
        }
        if (!options_.json && none && value.empty()) {
            out_ << key.name << "= (" << note << ")\n";
            continue;
        }
        if (!options_.json) {
            out_ << key.name << "=" << value << (note.empty() ? "" : " (" + note + ")") << "\n";
            continue;
        }
        // Typed as scripts want them: the address a string, the interlocks booleans, the
        // times numbers of seconds.
        nlohmann::ordered_json typed = value;
        if (none && value.empty()) {
            typed = nullptr;
        }
        double number = 0;
        std::string ignored;
        if (key.kind == Key::Kind::Switch) {
            typed = value == "1";
        } else if (key.kind == Key::Kind::Seconds && readNumber(value, number, ignored)) {
            typed = number;
        }
        nlohmann::ordered_json entry = {{"value", typed}, {"default", !note.empty()}};
        entry["refused"] = stored != nullptr && !note.empty() ? nlohmann::ordered_json(*stored)
                                                              : nlohmann::ordered_json(nullptr);
        doc[key.name] = entry;
    }
    if (options_.json) {
        out_ << doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return kExitOk;
}

int Session::set(const std::vector<std::string>& command) {
    const std::string& key = command[1];
    const std::string& value = command[2];
    std::string problem;
    if (!checkNewSetting(key, value, problem)) {
        return fail(problem);
    }
    if (!settings_->store(settingSection(key), key, value)) {
        return fail(settings_->lastError());
    }
    out_ << key << "=" << value << "\n";
    return kExitOk;
}

}  // namespace talvora::host
