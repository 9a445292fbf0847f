#pragma once

// The host's settings store for the command-line host: an INI file, read when opened and
// written back after every change. Other sections and keys in the file are kept.

#include <map>
#include <string>
#include <vector>

#include "basiciniutilinterface.h"

namespace talvora::host {

class IniSettings : public BasicIniUtilInterface {
public:
    // Reads `path` if it exists; a missing file is an empty store.
    explicit IniSettings(std::string path);

    int readInt(const char* section, const char* key, const int& defaultValue) override;
    int writeInt(const char* section, const char* key, const int& value) override;
    double readDouble(const char* section, const char* key, const double& defaultValue) override;
    int writeDouble(const char* section, const char* key, const double& value) override;
    int readString(const char* section, const char* key, const char* defaultValue, char* buffer,
                   int length) override;
    int writeString(const char* section, const char* key, const char* value) override;

    // A value that reads in place of the stored one for this run and is never written.
    void overrideValue(const std::string& section, const std::string& key, std::string value);

    // The stored text, or nothing.
    const std::string* find(const std::string& section, const std::string& key) const;
    // Stores and saves; false when the file cannot be written.
    bool store(const std::string& section, const std::string& key, const std::string& value);
    const std::string& path() const { return path_; }

private:
    bool save() const;

    std::string path_;
    // Section order and key order as in the file.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections_;
    std::map<std::string, std::string> overrides_;
};

// Where the settings live when no path is given: $XDG_CONFIG_HOME/talvora/settings.ini, or
// ~/.config/talvora/settings.ini.
std::string defaultSettingsPath();

}  // namespace talvora::host
