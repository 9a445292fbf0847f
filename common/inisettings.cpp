/*
 * Keeps settings as the raw lines of an INI text, so that a change touches its own line and the
 * rest is written back unchanged. Reads look at the values given for this run first, then at the
 * text in memory. Stores and removals go through rewrite(), which locks, loads the file afresh,
 * applies the change to that copy, replaces the file by a rename and only then adopts the copy as
 * the text in memory. A file that failed to load sets `problem_`, and from then on rewrite()
 * refuses. The typed readers and writers are thin conversions over find() and store().
 */
#include "inisettings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "descriptor.h"

namespace talvora {

namespace {

constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";

// Counting '\r' as blank lets files with CRLF line ends parse like the others; the '\r' itself
// stays in the line's raw text.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return "";
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Reads errno, so the message must be built before another system call, such as the unlink of a
// temporary file, can change it.
std::string reason() {
    return std::strerror(errno);
}

// A write may take only part of the text, so it goes on from `done` until all is out. On failure
// errno tells why.
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Tries 1 to 17 significant digits and stops at the first text that reads back equal; 17 are
// enough for any finite double. 0.75 gives "0.8" at one digit, which differs, then "0.75" at two.
// NaN equals nothing, so it runs to the end and keeps the last text. The classic locale fixes the
// decimal point whatever the program's locale is.
std::string formatDouble(double value) {
    std::string text;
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

bool IniText::parse(const std::string& text, std::string& problem) {
    lines_.clear();
    byteOrderMark_.clear();
    std::string body = text;
    if (body.rfind(kByteOrderMark, 0) == 0) {
        byteOrderMark_ = kByteOrderMark;
        // Left in place, the three bytes would sit before the first '[' and the header would not
        // be recognised. text() puts them back.
        body.erase(0, 3);
    }
    if (body.find('\0') != std::string::npos) {
        problem = "it holds a NUL byte, so it is not a settings file";
        return false;
    }
    // Remembered because splitting loses it: "a=1" and "a=1\n" give the same single line. An empty
    // text counts as ended, so lines added later get their newline.
    finalNewline_ = body.empty() || body.back() == '\n';
    std::string section;
    std::size_t start = 0;
    int number = 0;
    while (start < body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string::npos) {
            end = body.size();
        }
        ++number;
        Line line{body.substr(start, end - start), section, "", ""};
        start = end + 1;
        const std::string t = trim(line.raw);
        if (t.empty() || t[0] == ';' || t[0] == '#') {
        } else if (t.front() == '[' && t.back() == ']') {
            // The blanks inside go too: "[ a ]" names "a". After "[]" the name is empty, and the
            // settings below are kept but not read, like those before the first section.
            section = trim(t.substr(1, t.size() - 2));
            line.section = section;
        } else if (const auto equals = t.find('='); equals != std::string::npos) {
            // Lines before the first section belong to no section: kept, never read.
            if (!section.empty()) {
                // The first '=' splits, so "a=b=c" is key "a" with value "b=c".
                line.key = trim(t.substr(0, equals));
                line.value = trim(t.substr(equals + 1));
            }
        } else {
            problem = "line " + std::to_string(number) + " is neither a [section], a key=value " +
                      "line nor a comment";
            return false;
        }
        lines_.push_back(std::move(line));
    }
    return true;
}

std::string IniText::text() const {
    std::string out = byteOrderMark_;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        out += lines_[i].raw;
        if (i + 1 < lines_.size() || finalNewline_) {
            out += '\n';
        }
    }
    return out;
}

// The first of several equal keys wins. Lines without a key, such as comments and headers, never
// match, not even an empty `key`. The pointer leads into `lines_` and lasts only until the lines
// change.
const std::string* IniText::find(const std::string& section, const std::string& key) const {
    for (const Line& line : lines_) {
        if (!line.key.empty() && line.section == section && line.key == key) {
            return &line.value;
        }
    }
    return nullptr;
}

void IniText::set(const std::string& section, const std::string& key, const std::string& value) {
    // New lines end as the file's lines do.
    const std::string end =
        !lines_.empty() && !lines_.front().raw.empty() && lines_.front().raw.back() == '\r' ? "\r"
                                                                                            : "";
    // The loop does not stop at the first match: repeated keys all get the new value, and each
    // line keeps its own line end.
    bool found = false;
    for (Line& line : lines_) {
        if (!line.key.empty() && line.section == section && line.key == key) {
            const bool crlf = !line.raw.empty() && line.raw.back() == '\r';
            line.raw = key + "=" + value + (crlf ? "\r" : "");
            line.value = value;
            found = true;
        }
    }
    if (found) {
        return;
    }
    // After the section's last setting, or its header; a new section goes at the end.
    std::size_t at = lines_.size();
    bool haveSection = false;
    // Without a break, the last match decides, so a section that appears twice grows at its later
    // place. For "[a]", "x=1", "", "[b]" a new key in "a" goes to index 2, before the blank line.
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const bool header = lines_[i].section == section && lines_[i].key.empty() &&
                            trim(lines_[i].raw).rfind('[', 0) == 0;
        if (header || (!lines_[i].key.empty() && lines_[i].section == section)) {
            at = i + 1;
            haveSection = true;
        }
    }
    if (!haveSection) {
        finalNewline_ = true;
        lines_.push_back(Line{"[" + section + "]" + end, section, "", ""});
        at = lines_.size();
    }
    // A line added at the very end is closed with a newline even if the text had none there
    // before.
    if (at == lines_.size()) {
        finalNewline_ = true;
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at),
                  Line{key + "=" + value + end, section, key, value});
}

// Every line carries its section's name, so a section split over several places goes entirely. An
// empty name matches the lines before the first header.
void IniText::removeSection(const std::string& section) {
    lines_.erase(std::remove_if(lines_.begin(), lines_.end(),
                                [&](const Line& line) { return line.section == section; }),
                 lines_.end());
}

// `key` must not be empty: an empty one matches the section's header, comments and blank lines.
void IniText::removeKey(const std::string& section, const std::string& key) {
    lines_.erase(std::remove_if(
                     lines_.begin(), lines_.end(),
                     [&](const Line& line) { return line.section == section && line.key == key; }),
                 lines_.end());
}

// Header lines carry their section too, so a section without settings is listed.
std::vector<std::string> IniText::sections() const {
    std::vector<std::string> names;
    for (const Line& line : lines_) {
        if (!line.section.empty() &&
            std::find(names.begin(), names.end(), line.section) == names.end()) {
            names.push_back(line.section);
        }
    }
    return names;
}

IniSettings::IniSettings(std::string path) : path_(std::move(path)) {
    std::string why;
    // A failure is only recorded here; the object can still be read, while rewrite() checks
    // `problem_` and refuses to store.
    if (!load(text_, exists_, why)) {
        problem_ = why;
    }
}

bool IniSettings::load(IniText& text, bool& found, std::string& why) const {
    found = false;
    Descriptor fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing file is a success with an empty text. Other failures report the file as found,
        // so that it is not taken for a new store.
        if (errno == ENOENT) {
            text = IniText{};
            return true;
        }
        found = true;
        why = "cannot read the settings file " + path_ + ": " + reason() + ".";
        return false;
    }
    found = true;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            why = "cannot read the settings file " + path_ + ": " + reason() + ".";
            return false;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    std::string problem;
    if (!text.parse(content, problem)) {
        why = "the settings file " + path_ + " cannot be read: " + problem + ".";
        return false;
    }
    return true;
}

// The pointer stays good only until the next change to the settings or to this override.
const std::string* IniSettings::find(const std::string& section, const std::string& key) const {
    if (auto o = overrides_.find(section + "/" + key); o != overrides_.end()) {
        return &o->second;
    }
    return text_.find(section, key);
}

bool IniSettings::store(const std::string& section, const std::string& key,
                        const std::string& value) {
    return storeAll({{section, key, value}});
}

bool IniSettings::storeAll(const std::vector<Change>& changes) {
    std::vector<Change> written;
    for (const Change& c : changes) {
        // A value given for this run only is never written.
        if (overrides_.count(c.section + "/" + c.key) == 0) {
            written.push_back(c);
        }
    }
    // With every change held back by an override there is nothing to save: this succeeds without
    // touching the file.
    if (written.empty()) {
        return true;
    }
    return rewrite([&](IniText& text) {
        for (const Change& c : written) {
            text.set(c.section, c.key, c.value);
        }
    });
}

// Removals do not look at the overrides: a value given for this run still reads after its line is
// gone.
bool IniSettings::removeSection(const std::string& section) {
    return rewrite([&](IniText& text) { text.removeSection(section); });
}

bool IniSettings::removeKey(const std::string& section, const std::string& key) {
    return rewrite([&](IniText& text) { text.removeKey(section, key); });
}

namespace {

// The file that `path` names in the end: a link is followed (to its target, which need not
// exist yet), so that a settings file kept elsewhere through a link stays where it is.
std::filesystem::path linkTarget(const std::filesystem::path& path) {
    std::filesystem::path file = path;
    std::error_code error;
    // The limit of 40 ends links that point at each other. A relative target counts from the
    // link's own folder: /etc/a/s.ini pointing to ../b/s.ini gives /etc/b/s.ini.
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(file, error); ++hops) {
        const std::filesystem::path target = std::filesystem::read_symlink(file, error);
        if (error) {
            break;
        }
        file = target.is_absolute() ? target : file.parent_path() / target;
    }
    return file.lexically_normal();
}

}  // namespace

// The order matters: lock, load, change, write, flush, rename. `text_` is replaced last, so after
// a failure memory still holds what it did before the call.
bool IniSettings::rewrite(const std::function<void(IniText&)>& change) {
    if (!problem_.empty()) {
        lastError_ = problem_ + " It was left as it is; fix or remove it first.";
        return false;
    }
    const std::filesystem::path file = linkTarget(path_);
    const std::string target = file.string();
    const auto folder =
        file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    // A file this user may not write is not replaced behind its owner's back: the folder's
    // right to rename is not the file's right to change.
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    // The access check alone would let root through everywhere, so another user's file with no
    // write bit at all, such as mode 0444, is refused as well.
    if (exists && (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 ||
                   (existing.st_uid != ::geteuid() && (existing.st_mode & 0222) == 0))) {
        lastError_ = "the settings file " + target + " may not be written by this user" +
                     (existing.st_uid != ::geteuid() ? " (it belongs to another)" : "") +
                     ": nothing was stored.";
        return false;
    }
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) {
        lastError_ = "cannot make the folder " + folder.string() + ": " + made.message() + ".";
        return false;
    }
    // Another run may change the file between our reading and our writing: the whole
    // read-modify-write happens under a lock, on the file as it is now.
    Descriptor lock(::open((target + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // The lock sits on a file of its own because the rename puts a new file in the target's place,
    // and a lock on the old one would no longer hold off later runs. It ends when `lock` closes on
    // return.
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) {
        lastError_ = "cannot lock the settings file " + target + ".lock: " + reason() + ".";
        return false;
    }
    // Starts from the disk and not from `text_`, which may lack what another run has stored since.
    IniText fresh;
    bool found = false;
    std::string why;
    if (!load(fresh, found, why)) {
        problem_ = why;
        lastError_ = why + " It was left as it is; fix or remove it first.";
        return false;
    }
    change(fresh);

    // Written whole beside the file itself, then renamed over it: a reader sees the old file
    // or the new one, and a link to it stays a link.
    std::string temporary = target + ".XXXXXX";
    // mkostemp writes the real name over the X's in `temporary`, which the rename and the unlinks
    // then use. Being in the target's folder keeps the rename within one file system.
    Descriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0) {
        lastError_ = "cannot write in " + folder.string() + ": " + reason() + ".";
        return false;
    }
    // mkostemp creates the file with mode 0600, so the old file's mode is carried over, or 0644
    // set for a new one.
    const mode_t mode = exists ? (existing.st_mode & 07777) : 0644;
    // Root changing someone's file leaves it theirs.
    const bool owned = !exists || existing.st_uid == ::geteuid() ||
                       ::fchown(out.get(), existing.st_uid, existing.st_gid) == 0;
    // The mode is set after the owner, since a change of owner can clear the set-id bits. The
    // flush comes before the rename, so that the name never leads to data still missing from the
    // disk.
    const bool written = owned && writeAll(out.get(), fresh.text()) &&
                         ::fchmod(out.get(), mode) == 0 && ::fsync(out.get()) == 0;
    // close() can report a late write error, so its result counts. release() comes first to keep
    // the destructor from closing the same number again.
    if (!written || ::close(out.release()) != 0) {
        lastError_ = "cannot write the settings file " + target + ": " + reason() + ".";
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        lastError_ = "cannot replace the settings file " + target + ": " + reason() + ".";
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure here is not reported: the file has already been replaced.
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
    text_ = std::move(fresh);
    exists_ = true;
    return true;
}

void IniSettings::overrideValue(const std::string& section, const std::string& key,
                                std::string value) {
    overrides_[section + "/" + key] = std::move(value);
}

// The default stands in for a missing key, text without a leading number and a value outside 32
// bits. What follows the number is ignored: "12abc" reads as 12.
int IniSettings::readInt(const char* section, const char* key, const int& defaultValue) {
    const std::string* text = find(section, key);
    if (text == nullptr) {
        return defaultValue;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text->c_str(), &end, 10);
    if (end == text->c_str() || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
        return defaultValue;
    }
    return static_cast<int>(value);
}

// The writers return 0 for success and 1 for failure, with the cause in lastError().
int IniSettings::writeInt(const char* section, const char* key, const int& value) {
    return store(section, key, std::to_string(value)) ? 0 : 1;
}

// Reads with the same classic locale that formatDouble() writes with. Text after the number is
// ignored here too.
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

// Longer values are cut to fit: "abcdef" with `length` 4 gives "abc" and still returns 0.
// `defaultValue` must not be null when the key is missing.
int IniSettings::readString(const char* section, const char* key, const char* defaultValue,
                            char* buffer, int length) {
    if (buffer == nullptr || length <= 0) {
        return 1;
    }
    const std::string* text = find(section, key);
    const char* value = text != nullptr ? text->c_str() : defaultValue;
    std::strncpy(buffer, value, static_cast<std::size_t>(length) - 1);
    buffer[length - 1] = '\0';
    return 0;
}

int IniSettings::writeString(const char* section, const char* key, const char* value) {
    return store(section, key, value) ? 0 : 1;
}

// An empty XDG_CONFIG_HOME counts as unset. Without HOME the path starts at the current folder.
std::string defaultSettingsPath() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config) {
        return std::string(config) + "/talvora/settings.ini";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.config/talvora/settings.ini";
}

}  // namespace talvora
