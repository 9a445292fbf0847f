#include "passwordhash.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace talvora {

namespace {

// crypt_r's working space is large: on the heap, zeroed as it asks.
std::string cryptText(const std::string& password, const char* setting) {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char* made = ::crypt_r(password.c_str(), setting, data.get());
    // A failure gives null or a text that begins with '*', which no hash does.
    std::string text = made != nullptr && made[0] != '*' ? made : "";
    std::memset(data.get(), 0, sizeof *data);
    return text;
}

}  // namespace

std::string hashPassword(const std::string& password, std::string& problem) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // Cost 0 is libcrypt's own default for yescrypt; the salt comes from the system's random.
    if (::crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
        problem = std::string("cannot make a salt: ") + std::strerror(errno) + ".";
        return "";
    }
    std::string hash = cryptText(password, salt);
    if (hash.empty()) {
        problem = "the system's libcrypt made no yescrypt hash.";
    }
    return hash;
}

bool passwordMatches(const std::string& password, const std::string& hash) {
    if (hash.empty() || hash[0] != '$') {
        return false;
    }
    const std::string made = cryptText(password, hash.c_str());
    if (made.size() != hash.size()) {
        return false;
    }
    // Every byte compared, whatever the first difference: the time tells nothing.
    unsigned char differs = 0;
    for (std::size_t i = 0; i < made.size(); ++i) {
        differs |= static_cast<unsigned char>(made[i] ^ hash[i]);
    }
    return differs == 0;
}

bool validLoginName(const std::string& name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (const char c : name) {
        if (c <= ' ' || c > '~' || c == ':') {
            return false;
        }
    }
    return true;
}

}  // namespace talvora
