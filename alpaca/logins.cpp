/*
 * Checks HTTP Basic logins against a users file of names and password hashes. load() fills the
 * table of hashes; check() splits the Authorization value into name and password, looks for that
 * value among those verified before, and only then compares the password with the hash. The mutex
 * guards the verified values but not the table, so load() has to be done before other threads call
 * check().
 */
#include "logins.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "asciitext.h"
#include "passwordhash.h"

namespace talvora::alpaca {

namespace {

constexpr std::size_t kRemembered = 64;  // verified logins kept, at most

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// Each character adds six bits, and a byte leaves from the top once eight are held: 'd' (29) and
// 'X' (23) make 1879 in 12 bits, and 1879 >> 4 is 117, 'u', with four bits kept for the next.
bool base64Decode(const std::string& text, std::string& out) {
    out.clear();
    unsigned bits = 0;
    int held = 0;
    std::size_t at = 0;
    for (; at < text.size() && text[at] != '='; ++at) {
        const int v = base64Value(text[at]);
        if (v < 0) {
            return false;
        }
        bits = (bits << 6) | static_cast<unsigned>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    // Only padding may follow, and no more than the quantum needs.
    const std::size_t padding = text.size() - at;
    // "YQ==" and the unpadded "YQ" both pass; "YQ=" does not, as its padding leaves the length no
    // multiple of four.
    return padding <= 2 && text.find_first_not_of('=', at) == std::string::npos &&
           (text.size() % 4 == 0 || padding == 0);
}

}  // namespace

bool basicLogin(const std::string& authorization, std::string& name, std::string& password) {
    const std::string scheme = "basic ";
    // The upper limit also bounds what check() remembers: 64 values of at most 1024 bytes.
    if (authorization.size() <= scheme.size() || authorization.size() > 1024) {
        return false;
    }
    if (!sameText(std::string_view(authorization).substr(0, scheme.size()), scheme)) {
        return false;
    }
    std::string decoded;
    const std::size_t start = authorization.find_first_not_of(' ', scheme.size());
    if (start == std::string::npos || !base64Decode(authorization.substr(start), decoded)) {
        return false;
    }
    // The first colon divides, so "ann:a:b" is the user "ann" with the password "a:b".
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    name = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

bool Logins::load(const std::string& path, std::string& problem) {
    hashes_.clear();
    struct stat st {};
    std::ifstream in(path);
    if (!in || ::stat(path.c_str(), &st) != 0) {
        problem = "cannot read the users file " + path +
                  " (Users= in [talvora-alpaca]): " + std::strerror(errno) + ".";
        return false;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        problem = "the users file " + path +
                  " may be written by every account, which could add itself: take that right "
                  "away (chmod o-w).";
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // A CR left by CRLF line ends would otherwise become part of the hash.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        // The missing colon is tested first, since npos + 1 wraps to 0; the size test then keeps
        // line[colon + 1] inside the line.
        if (colon == std::string::npos || !validLoginName(name) || line.size() <= colon + 1 ||
            line[colon + 1] != '$') {
            problem = "line " + std::to_string(number) + " of the users file " + path +
                      " is not NAME:HASH, as 'talvora-host passwd NAME' makes it.";
            return false;
        }
        // A name given twice keeps its last hash.
        hashes_[name] = line.substr(colon + 1);
    }
    if (hashes_.empty()) {
        problem = "the users file " + path +
                  " names no user, so nobody could move a roof: add one with 'talvora-host "
                  "passwd NAME', or remove Users= from [talvora-alpaca].";
        return false;
    }
    return true;
}

Logins::Verdict Logins::check(const std::string* authorization, std::string& name) const {
    std::string password;
    if (authorization == nullptr || !basicLogin(*authorization, name, password)) {
        return Verdict::None;
    }
    {
        // Held for the lookup alone, so that one thread's slow hash doesn't hold up the others.
        std::lock_guard<std::mutex> lock(mutex_);
        if (verified_.count(*authorization) > 0) {
            return Verdict::Ok;
        }
    }
    const auto found = hashes_.find(name);
    if (found == hashes_.end()) {
        return Verdict::Unknown;
    }
    if (!passwordMatches(password, found->second)) {
        return Verdict::Wrong;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Forgetting them all costs each user one more slow check, nothing else.
    if (verified_.size() >= kRemembered) {
        verified_.clear();
    }
    verified_.insert(*authorization);
    return Verdict::Ok;
}

}  // namespace talvora::alpaca
