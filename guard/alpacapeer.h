#pragma once

// Another program's Alpaca device, as the guard asks it: a cloud sensor's SafetyMonitor, the
// mount's Telescope. One request at a time, each bounded; only plain http:// to the URL the
// owner gave, no redirect followed.

#include <chrono>
#include <memory>
#include <string>

namespace talvora::guard {

// The host and port of a URL that checkDeviceUrl() took, for telling whether it is this server's
// own.
void urlHostPort(const std::string& url, std::string& host, int& port);

struct PeerAnswer {
    bool ok = false;        // an Alpaca answer with ErrorNumber 0
    bool answered = false;  // something came back (an error, a page that is no Alpaca answer)
    bool value = false;     // its boolean Value, for a GET
    double number = 0;      // its numeric Value, for getNumber()
    long errorNumber = 0;   // the ASCOM error it answered, when it answered one
    std::string text;       // the page, for page()
    std::string problem;    // why not, for a sentence
};

class AlpacaPeer {
public:
    AlpacaPeer(std::string url, std::chrono::milliseconds bound);
    ~AlpacaPeer();
    AlpacaPeer(const AlpacaPeer&) = delete;
    AlpacaPeer& operator=(const AlpacaPeer&) = delete;

    // GET URL/member, its boolean Value.
    PeerAnswer getBool(const std::string& member);
    // GET URL/member?query, its numeric Value.
    PeerAnswer getNumber(const std::string& member, const std::string& query = "");
    // GET URL itself, a page of any kind (a weather station's key=value page): its text.
    PeerAnswer page();
    // PUT URL/member with `form` (already encoded, without the client's numbers).
    PeerAnswer put(const std::string& member, const std::string& form);
    const std::string& url() const { return url_; }

private:
    enum class Kind { Bool, Number, Put };
    PeerAnswer exchange(const std::string& member, const std::string* form, Kind kind,
                        const std::string& query = "");
    // The request made and its body read: false with `a.problem` when no answer came back, or
    // not a 200.
    bool perform(const std::string& target, const std::string* body, PeerAnswer& a,
                 std::string& received);
    std::string url_;
    std::chrono::milliseconds bound_;
    unsigned transaction_ = 0;
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

}  // namespace talvora::guard
