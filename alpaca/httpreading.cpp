#include "httpreading.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "asciitext.h"

namespace talvora::alpaca {

namespace {

constexpr std::size_t kNoHeader = static_cast<std::size_t>(-1);

// Gathers a request's query and headers (their names in lower case) into the request, over
// the entries it has, and notes the two headers that the HTTP side itself looks at.
struct Gathering {
    explicit Gathering(Request& r) : query(r.query), headers(r.headers) {}
    ~Gathering() {
        query.resize(queryUsed);
        headers.resize(headersUsed);
    }
    Parameters& query;
    Parameters& headers;
    std::size_t queryUsed = 0;
    std::size_t headersUsed = 0;
    bool login = false;                // an Authorization header
    std::size_t lengthAt = kNoHeader;  // the first Content-Length, in `headers`
};

// `to` made `text`; left as it is when it is already (a kept connection's next request).
[[gnu::always_inline]] inline void keep(std::string& to, const char* text, std::size_t size) {
    if (text == nullptr) {
        to.clear();
    } else if (to.size() != size || std::memcmp(to.data(), text, size) != 0) {
        to.assign(text, size);
    }
}

// Each name and value whole, a NUL byte in it kept: a header that hides one is refused, never
// read as the part before it.
MHD_Result collect(void* gathering, MHD_ValueKind kind, const char* key, size_t keySize,
                   const char* value, size_t valueSize) {
    auto& g = *static_cast<Gathering*>(gathering);
    const bool isHeader = kind == MHD_HEADER_KIND;
    Parameters& into = isHeader ? g.headers : g.query;
    std::size_t& used = isHeader ? g.headersUsed : g.queryUsed;
    if (used == into.size()) {
        into.emplace_back();
    }
    auto& [name, text] = into[used++];
    keep(text, value, valueSize);
    if (!isHeader) {
        keep(name, key, keySize);
        return MHD_YES;
    }
    const std::string_view given(key != nullptr ? key : "", key != nullptr ? keySize : 0);
    if (name.size() != given.size() ||
        !std::equal(given.begin(), given.end(), name.begin(),
                    [](char g, char kept) { return lowerAscii(g) == kept; })) {
        name.assign(given);
        for (char& c : name) {
            c = lowerAscii(c);
        }
    }
    if (name.size() == 13 && name == "authorization") {
        g.login = true;
    } else if (name.size() == 14 && g.lengthAt == kNoHeader && name == "content-length") {
        g.lengthAt = used - 1;
    }
    return MHD_YES;
}

}  // namespace

HeadFacts gatherHead(MHD_Connection* connection, const char* method, const char* url,
                     Request& request) {
    keep(request.method, method, std::strlen(method));
    keep(request.path, url, std::strlen(url));
    HeadFacts facts;
    Gathering gathering(request);
    MHD_get_connection_values_n(connection,
                                static_cast<MHD_ValueKind>(MHD_GET_ARGUMENT_KIND | MHD_HEADER_KIND),
                                collect, &gathering);
    facts.login = gathering.login;
    if (gathering.lengthAt != kNoHeader) {
        facts.declaredLength =
            std::strtoull(request.headers[gathering.lengthAt].second.c_str(), nullptr, 10);
    }
    return facts;
}

MHD_Result formField(void* into, MHD_ValueKind, const char* key, const char*, const char*,
                     const char*, const char* data, uint64_t offset, size_t size) {
    auto& form = *static_cast<Parameters*>(into);
    const std::string k = key != nullptr ? key : "";
    const std::string piece(data != nullptr ? data : "", size);
    // A long value comes in pieces.
    if (offset > 0 && !form.empty() && form.back().first == k) {
        form.back().second += piece;
    } else {
        form.emplace_back(k, piece);
    }
    return MHD_YES;
}

void keepEmptyFields(const std::string& body, Parameters& form) {
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t end = body.find('&', at);
        if (end == std::string::npos) {
            end = body.size();
        }
        const std::string field = body.substr(at, end - at);
        if (!field.empty() && (field.back() == '=' || field.find('=') == std::string::npos)) {
            std::string key = field.back() == '=' ? field.substr(0, field.size() - 1) : field;
            key.push_back('\0');
            key.resize(MHD_http_unescape(&key[0]));
            const bool known = std::any_of(form.begin(), form.end(),
                                           [&](const auto& kv) { return kv.first == key; });
            if (!known) {
                form.emplace_back(key, "");
            }
        }
        at = end + 1;
    }
}

}  // namespace talvora::alpaca
