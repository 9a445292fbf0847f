/*
 * Keeps settings as section, key and value text in memory, loaded once from an INI file and
 * written back whole after a stored change. The typed reads look values up through find and fall
 * back to the caller's default; the typed writes make text of their value and hand it to store,
 * which updates the list and saves it. Values set for this run lie in a separate map that find
 * consults first and store leaves alone, so they never reach the file.
 */
#include "inisettings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace talvora::host {

namespace {

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The shortest text that reads back as the same double, so 0.75 is stored as "0.75".
std::string formatDouble(double value) {
    std::string text;
    // 0.75 at one digit prints as 0.8, which reads back differently, so the loop goes on to two
    // digits and stops. Seventeen significant digits are enough for every finite double. The
    // classic locale keeps the decimal sign a point, as readDouble expects.
    for (int precision = 1; precision <= 17; ++precision) {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out.precision(precision);
        out << value;
        text = out.str();
        std::istringstream back(text);
        back.imbue(std::locale::classic());
        double read = 0;
        if ((back >> read) && read == value) {
            break;
        }
    }
    return text;
}

}  // namespace

IniSettings::IniSettings(std::string path) : path_(std::move(path)) {
    std::ifstream file(path_);
    std::string line;
    while (std::getline(file, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line.front() == '[' && line.back() == ']') {
            sections_.push_back({trim(line.substr(1, line.size() - 2)), {}});
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos || sections_.empty()) {
            continue;
        }
        // Only the first equals sign splits the line: 'a = b=c' gives key 'a' and value 'b=c'.
        sections_.back().second.push_back(
            {trim(line.substr(0, equals)), trim(line.substr(equals + 1))});
    }
}

// The pointer leads into the store's own strings, so use it before the next store or overrideValue
// call. With repeated sections or keys, the first match in file order wins.
const std::string* IniSettings::find(const std::string& section, const std::string& key) const {
    if (auto o = overrides_.find(section + "/" + key); o != overrides_.end()) {
        return &o->second;
    }
    for (const auto& [name, entries] : sections_) {
        if (name != section) {
            continue;
        }
        for (const auto& [k, v] : entries) {
            if (k == key) {
                return &v;
            }
        }
    }
    return nullptr;
}

bool IniSettings::store(const std::string& section, const std::string& key,
                        const std::string& value) {
    if (overrides_.count(section + "/" + key) > 0) {
        return true;  // a value given for this run only is never written
    }
    auto s = sections_.begin();
    while (s != sections_.end() && s->first != section) {
        ++s;
    }
    if (s == sections_.end()) {
        sections_.push_back({section, {}});
        s = sections_.end() - 1;
    }
    bool found = false;
    for (auto& [k, v] : s->second) {
        if (k == key) {
            v = value;
            found = true;
        }
    }
    if (!found) {
        s->second.push_back({key, value});
    }
    // The change stays in memory even when the save fails.
    return save();
}

bool IniSettings::save() const {
    // A folder that can't be made is not reported here: the stream then fails to open, and the
    // flush check below returns false.
    std::error_code ignored;
    const auto folder = std::filesystem::path(path_).parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ignored);
    }
    // The new file lies beside the old one, since rename can't cross file systems; the block below
    // closes it before the rename.
    const std::string temporary = path_ + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& [name, entries] : sections_) {
            out << "[" << name << "]\n";
            for (const auto& [k, v] : entries) {
                out << k << "=" << v << "\n";
            }
        }
        if (!out.flush()) {
            return false;
        }
    }
    // Replace in one step, so a crash never leaves half a file.
    return std::rename(temporary.c_str(), path_.c_str()) == 0;
}

void IniSettings::overrideValue(const std::string& section, const std::string& key,
                                std::string value) {
    overrides_[section + "/" + key] = std::move(value);
}

int IniSettings::readInt(const char* section, const char* key, const int& defaultValue) {
    const std::string* text = find(section, key);
    if (text == nullptr) {
        return defaultValue;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text->c_str(), &end, 10);
    // No digits, or a number outside int, gives the default; strtol tells of overflow through
    // errno, hence the reset. Text after the digits is ignored, so '12 s' reads as 12.
    if (end == text->c_str() || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
        return defaultValue;
    }
    return static_cast<int>(value);
}

int IniSettings::writeInt(const char* section, const char* key, const int& value) {
    return store(section, key, std::to_string(value)) ? 0 : 1;
}

double IniSettings::readDouble(const char* section, const char* key, const double& defaultValue) {
    const std::string* text = find(section, key);
    if (text == nullptr) {
        return defaultValue;
    }
    std::istringstream in(*text);
    in.imbue(std::locale::classic());
    double value = 0;
    return (in >> value) ? value : defaultValue;
}

int IniSettings::writeDouble(const char* section, const char* key, const double& value) {
    return store(section, key, formatDouble(value)) ? 0 : 1;
}

int IniSettings::readString(const char* section, const char* key, const char* defaultValue,
                            char* buffer, int length) {
    if (buffer == nullptr || length <= 0) {
        return 1;
    }
    const std::string* text = find(section, key);
    const char* value = text != nullptr ? text->c_str() : defaultValue;
    // strncpy adds no terminator when the text fills its count, so the last byte is set by hand:
    // with length 5, 'abcdef' arrives as 'abcd'.
    std::strncpy(buffer, value, static_cast<std::size_t>(length) - 1);
    buffer[length - 1] = '\0';
    return 0;
}

int IniSettings::writeString(const char* section, const char* key, const char* value) {
    return store(section, key, value) ? 0 : 1;
}

std::string defaultSettingsPath() {
    // An empty XDG_CONFIG_HOME counts as unset; with no HOME either, the path is relative to the
    // working directory.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config) {
        return std::string(config) + "/talvora/settings.ini";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.config/talvora/settings.ini";
}

}  // namespace talvora::host
