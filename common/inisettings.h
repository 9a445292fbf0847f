#pragma once

// The host's settings store for the command-line host: an INI file. It is read when opened;
// every change is a locked read-modify-write of the file as it is on disk then, written to a
// fresh temporary file beside it, flushed and renamed over it, so that runs at once lose
// nothing and a crash never leaves half a file. Everything outside the lines it changes (other
// sections, comments, lines before the first section, a byte-order mark, line ends) is kept
// byte for byte. A file that exists but cannot be read or parsed is never written over.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "basiciniutilinterface.h"

namespace talvora {

// The lines of an INI text and the settings they hold.
class IniText {
public:
    // False with `problem` (naming the line) when the text is not an INI file: a line that is
    // neither blank, a comment, a [section] nor key=value, or a NUL byte.
    bool parse(const std::string& text, std::string& problem);
    std::string text() const;

    const std::string* find(const std::string& section, const std::string& key) const;
    // Replaces the key's line, or adds one at the end of its section (the section at the end
    // of the text when there is none).
    void set(const std::string& section, const std::string& key, const std::string& value);
    // Removes the section's header and every line under it, comments too.
    void removeSection(const std::string& section);
    // Removes the key's line; the section and its other lines stay.
    void removeKey(const std::string& section, const std::string& key);
    // The sections' names, in the order they first appear.
    std::vector<std::string> sections() const;

private:
    struct Line {
        std::string raw;      // as in the file, without its '\n'
        std::string section;  // the section it belongs to ("" before the first)
        std::string key;      // empty unless it is a key=value line in a section
        std::string value;
    };
    std::string byteOrderMark_;
    std::vector<Line> lines_;
    bool finalNewline_ = true;
};

class IniSettings : public BasicIniUtilInterface {
public:
    // Reads `path` if it exists; a missing file is an empty store. See problem().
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
    // Stores and saves. False with lastError() saying why, the system's reason included; the
    // file is then as it was.
    bool store(const std::string& section, const std::string& key, const std::string& value);
    // Several settings at once, in one read-modify-write: all are stored, or none.
    struct Change {
        std::string section;
        std::string key;
        std::string value;
    };
    bool storeAll(const std::vector<Change>& changes);
    // Removes a whole section, or one key, as store() changes a line.
    bool removeSection(const std::string& section);
    bool removeKey(const std::string& section, const std::string& key);
    std::vector<std::string> sections() const { return text_.sections(); }
    const std::string& path() const { return path_; }

    // Whether the file existed when opened, and why it could not be used (empty when it
    // could, or when there is none).
    bool exists() const { return exists_; }
    const std::string& problem() const { return problem_; }
    const std::string& lastError() const { return lastError_; }

private:
    // Reads and parses the file into `text`: false with `why` when it exists but cannot be
    // read or parsed. `found` says whether it exists.
    bool load(IniText& text, bool& found, std::string& why) const;
    // The locked read-modify-write of the file as it is on disk now.
    bool rewrite(const std::function<void(IniText&)>& change);

    std::string path_;
    IniText text_;
    bool exists_ = false;
    std::string problem_;
    std::string lastError_;
    std::map<std::string, std::string> overrides_;
};

// Where the settings live when no path is given: $XDG_CONFIG_HOME/talvora/settings.ini, or
// ~/.config/talvora/settings.ini.
std::string defaultSettingsPath();

// The shortest text that reads back as the same double, so 0.75 is stored as "0.75".
std::string formatDouble(double value);

}  // namespace talvora
