/*
 * Prints the settings in effect and stores a new value for one of them. For each key, reading
 * starts from the built-in default and replaces it with the stored text only when that text passes
 * checkSetting, so a refused entry is mentioned but not given as the value. Writing goes through
 * checkNewSetting before the settings file is touched. Both commands work on settings_, which must
 * be set before they run.
 */
#include <nlohmann/json.hpp>

#include "inputcheck.h"
#include "session.h"

namespace talvora::host {

namespace {

// Every setting the tools show: the roof's, then the guard's and the MQTT link's, which
// talvora-alpaca runs.
std::vector<SettingDefault> allKeys() {
    std::vector<SettingDefault> keys(std::begin(kRoofSettings), std::end(kRoofSettings));
    keys.insert(keys.end(), std::begin(kGuardSettings), std::end(kGuardSettings));
    keys.insert(keys.end(), std::begin(kMqttSettings), std::end(kMqttSettings));
    return keys;
}

}  // namespace

// An optional second word narrows the output to the key of exactly that name; without it, keys
// come out in the order allKeys joins them. In JSON mode the loop only gathers entries, and the
// document is written once at the end.
int Session::get(const std::vector<std::string>& command) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const SettingDefault& key : allKeys()) {
        if (command.size() > 1 && command[1] != key.key) {
            continue;
        }
        // The value the plug-in takes, as it reads it.
        const std::string* stored = settings_->find(settingSection(key.key), key.key);
        std::string value = key.defaultText;
        // True for a key whose default text is empty. `note` ends up empty only when a stored
        // value passes the check, and the JSON fields below rely on that.
        const bool none = *key.defaultText == '\0';
        std::string note = stored == nullptr ? (none ? "not set" : "default") : "";
        if (stored != nullptr) {
            std::string problem;
            if (checkSetting(key.key, *stored, problem)) {
                value = *stored;
            } else {
                note = "stored value '" + *stored + "' is refused; " +
                       (none ? "none is in effect" : "the default is in effect");
            }
        }
        if (!options_.json && none && value.empty() && std::string(key.key) == "IpAddress") {
            out_ << key.key << "= (" << note
                 << ": give --address, or store one with 'talvora-host set IpAddress ADDRESS')\n";
            continue;
        }
        if (!options_.json && none && value.empty()) {
            out_ << key.key << "= (" << note << ")\n";
            continue;
        }
        if (!options_.json) {
            out_ << key.key << "=" << value << (note.empty() ? "" : " (" + note + ")") << "\n";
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
        // The interlocks are switches; a setting whose default is a number is a number.
        const std::string name = key.key;
        if (name == "checkSafeInput3" || name == "checkSafeInput8") {
            typed = value == "1";
        } else if (readNumber(key.defaultText, number, ignored) &&
                   readNumber(value, number, ignored)) {
            // `number` holds `value` here, because the default was read first and then
            // overwritten. Both texts must be numeric, so a value that merely looks like a number
            // stays a string when its default is not one.
            typed = number;
        }
        // A refused text gives default true and is kept under "refused"; a key with nothing stored
        // gives default true and refused null.
        nlohmann::ordered_json entry = {{"value", typed}, {"default", !note.empty()}};
        entry["refused"] = stored != nullptr && !note.empty() ? nlohmann::ordered_json(*stored)
                                                              : nlohmann::ordered_json(nullptr);
        doc[key.key] = entry;
    }
    if (options_.json) {
        // Bytes that are not valid UTF-8 are replaced; the library's default handler would throw
        // on them.
        out_ << doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return kExitOk;
}

// Needs at least three words in `command`: the key is the second, the value the third.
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
