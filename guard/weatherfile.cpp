/*
 * Reads a weather file once and, over many reads, judges whether its data can be relied on and
 * whether the sky is unsafe. readWeatherFile() gathers the bytes and facts; take() sorts each read
 * into bad, repeated or new, and parses the text as a weather line or a key=value page. verdict()
 * then works from that stored state alone, so it can be asked repeatedly between reads. The wall
 * clock counts only at the moment of a new read; after that the age grows by the steady clock.
 */
#include "weatherfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "descriptor.h"
#include "lockfolder.h"
#include "protocol.h"

namespace talvora::guard {

namespace {

// A weather line is a few hundred bytes, a station's page of key=value lines a few more.
constexpr std::size_t kMostBytes = 4096;
// A file written this far ahead of our clock is a clock that is wrong, not a late write.
constexpr double kFileAheadSeconds = 5;

double seconds(std::chrono::system_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string secondsText(double s) {
    return std::to_string(std::lround(s)) + " s";
}

// A sentence made part of another: without its full stop.
std::string clause(std::string sentence) {
    if (!sentence.empty() && sentence.back() == '.') {
        sentence.pop_back();
    }
    return sentence;
}

// The length 5 is given because the set itself holds a NUL, which would otherwise end it. A text
// of nothing but NULs thus counts as empty.
bool blank(const std::string& text) {
    return text.find_first_not_of(std::string(" \t\r\n\0", 5)) == std::string::npos;
}

}  // namespace

FileRead readWeatherFile(const std::string& path) {
    FileRead r;
    // O_NONBLOCK keeps the open from waiting for a writer when a pipe stands at the path.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat facts {};
    if (fd.get() < 0 || ::fstat(fd.get(), &facts) != 0) {
        r.problem = clause(systemError("cannot read the weather file " + path));
        return r;
    }
    r.opened = true;
    r.plain = S_ISREG(facts.st_mode);
    r.modified = std::chrono::system_clock::from_time_t(facts.st_mtim.tv_sec) +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                     std::chrono::nanoseconds(facts.st_mtim.tv_nsec));
    if (!r.plain) {
        return r;
    }
    // One byte over the limit, so that take() can tell a text of exactly 4096 bytes, which it
    // accepts, from a longer one.
    char buffer[kMostBytes + 1];
    std::size_t have = 0;
    while (have < sizeof buffer) {
        const ssize_t n = ::read(fd.get(), buffer + have, sizeof buffer - have);
        if (n <= 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    r.text.assign(buffer, have);
    return r;
}

nlohmann::json weatherValues(const WeatherLine& w) {
    return {{"sky", w.sky},
            {"ambient", w.ambient},
            {"wind", w.wind},
            {"humidity", w.humidity},
            {"rainFlag", w.rainFlag},
            {"wetFlag", w.wetFlag},
            {"cloud", w.cloud},
            {"windCondition", w.windCondition},
            {"rain", w.rain},
            {"daylight", w.daylight},
            {"roofClose", w.roofClose},
            {"alert", w.alert},
            {"secondsSinceData", w.secondsSinceData}};
}

nlohmann::json weatherValues(const KeyValueWeather& page) {
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [key, value] : page.values) {
        // Bounds what a page can add: 40 entries, keys cut to 40 characters and values to 80. Keys
        // alike in their first 40 characters share one entry.
        if (values.size() < 40) {
            values[showable(key.substr(0, 40))] = showable(value.substr(0, 80));
        }
    }
    return values;
}

// A negative settle time becomes 0, so a bad read then counts at once.
WeatherFile::WeatherFile(std::string path, std::vector<Condition> conditions, double maxAgeSeconds,
                         double settleSeconds, std::string noun)
    : path_(std::move(path)),
      noun_(std::move(noun)),
      conditions_(std::move(conditions)),
      maxAge_(maxAgeSeconds),
      settle_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::max(0.0, settleSeconds)))) {}

void WeatherFile::take(const FileRead& read, SteadyTime now, WallTime wallNow) {
    std::string problem;
    std::optional<WeatherLine> line;
    std::optional<KeyValueWeather> page;
    if (!read.opened) {
        problem = read.problem;
    } else if (!read.plain) {
        problem = noun_ + " " + path_ + " is no plain file";
    } else if (read.text.size() > kMostBytes) {
        problem = noun_ + " is too long (" + path_ + ")";
    } else if (blank(read.text)) {
        problem = noun_ + " is empty (" + path_ + ")";
    } else if (looksLikeKeyValue(read.text)) {
        page = parseKeyValueWeather(read.text, problem);
        if (!page) {
            problem += " (" + path_ + ")";
        }
    } else {
        line = parseWeatherLine(read.text, problem);
        // The age is reckoned from the line's date, so a line without a usable one is treated as a
        // bad read.
        if (line && !lineTime(*line)) {
            line.reset();
            problem = "the weather file's line has a date that does not exist";
        }
        if (!line) {
            problem += " (" + path_ + ")";
        }
    }
    if (!line && !page) {
        // The first bad read starts the settle time and later ones do not move it; the reason is
        // that of the latest.
        if (!badSince_) {
            badSince_ = now;
        }
        badWhy_ = problem;
        return;
    }
    badSince_.reset();
    // The same data again: its age runs on from when it was first read.
    if ((good_ || page_) && read.text == goodText_ && read.modified == goodModified_) {
        return;
    }
    good_ = line;
    page_ = page;
    goodText_ = read.text;
    goodModified_ = read.modified;
    readAt_ = now;
    ahead_.clear();
    const double fileAge = seconds(wallNow - read.modified);
    const std::optional<WallTime> dated = line ? lineTime(*line) : page->time;
    // A page may carry no time of its own; the file's last write then stands in for it.
    const double dataAge = dated ? seconds(wallNow - *dated) : fileAge;
    if (fileAge < -kFileAheadSeconds) {
        ahead_ = noun_ + "'s clock is ahead by " + secondsText(-fileAge) +
                 " (its last write is in the future)";
    } else if (dataAge < -maxAge_) {
        ahead_ = noun_ + "'s clock is ahead by " + secondsText(-dataAge) +
                 " (its data is dated in the future)";
    }
    // Written 3 s ago, dated 10 s ago, with 4 s since the sensor's data: max(3, 10, 0) + 4 = 14 s.
    // The 0 keeps a slightly fast clock from making the age negative.
    ageAtRead_ = std::max({fileAge, dataAge, 0.0}) +
                 (line ? static_cast<double>(line->secondsSinceData) : 0.0);
}

WeatherVerdict WeatherFile::verdict(SteadyTime now) const {
    WeatherVerdict v;
    if (badSince_) {
        if (now - *badSince_ >= settle_) {
            v.blind = badWhy_;
            return v;
        }
        // Until then the last good data is still judged below.
        v.changesAt = *badSince_ + settle_;
    }
    if (!good_ && !page_) {
        return v;  // nothing whole read yet, and no bad read that has lasted
    }
    const double age = ageAtRead_ + std::chrono::duration<double>(now - readAt_).count();
    v.values = good_ ? weatherValues(*good_) : weatherValues(*page_);
    v.values["ageSeconds"] = std::lround(std::max(0.0, age));
    if (!ahead_.empty()) {
        // Waiting does not lift this: only a read with other text or another write time clears it.
        v.blind = ahead_;
    } else if (!(age <= maxAge_)) {
        // The negated test also catches an age that is not a number, which would pass a plain
        // "greater than".
        v.blind = noun_ + "'s data is " + secondsText(age) + " old (more than " +
                  secondsText(maxAge_) + ")";
    } else {
        v.unsafe =
            good_ ? weatherUnsafe(*good_, conditions_) : keyValueUnsafe(*page_, conditions_, noun_);
        // The limit itself still counts as fresh, hence the extra millisecond. With a limit of 60
        // s and an age of 14 s at the read, this falls 46.001 s after it.
        const SteadyTime staleAt = readAt_ +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(maxAge_ - ageAtRead_)) +
                                   std::chrono::milliseconds(1);
        // The earlier of the two moments: the bad reads settling or the data going stale.
        v.changesAt = v.changesAt ? std::min(*v.changesAt, staleAt) : staleAt;
    }
    return v;
}

std::optional<SteadyTime> WeatherFile::settleEnd() const {
    if (!badSince_) {
        return std::nullopt;
    }
    return *badSince_ + settle_;
}

}  // namespace talvora::guard
