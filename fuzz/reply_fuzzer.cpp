// Reply splitting, the error token, the value of an input field and the interlock decision on
// arbitrary bytes, each held to a plain reference.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol.h"

namespace {

// The value rule as written: white space, one sign, digits, checked against 32 bits.
std::optional<int> referenceValue(std::string_view field) {
    std::size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    if (i == field.size() || field[i] < '0' || field[i] > '9') {
        return std::nullopt;
    }
    long long value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        value = value * 10 + (field[i] - '0');
        if (value > 2147483648LL) {
            return std::nullopt;
        }
    }
    value = negative ? -value : value;
    if (value > 2147483647LL || value < -2147483648LL) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    talvora::ReplyFields fields{"left", "over", "from", "an", "earlier", "reply"};
    const int result = talvora::splitFields(text, fields, ':');
    if (text.empty()) {
        if (result != 6 || fields.size() != 6) {
            std::abort();
        }
        return 0;
    }
    if (result != 0) {
        std::abort();
    }
    // Every separator starts a new field, except one that ends the text.
    std::size_t separators = 0;
    for (char c : text) {
        separators += c == ':' ? 1 : 0;
    }
    const bool trailing = text.back() == ':';
    if (fields.size() != separators + (trailing ? 0 : 1)) {
        std::abort();
    }
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        joined += (i > 0 ? ":" : "") + fields[i];
    }
    if (joined + (trailing ? ":" : "") != text) {
        std::abort();
    }
    // Only a field 1 that reads 0 lets the roof move; a reply without one refuses.
    const bool allows = fields.size() >= 2 && referenceValue(fields[1]) == 0;
    if (talvora::interlockAllows(fields) != allows) {
        std::abort();
    }
    // Shown, the text is printable ASCII only, and undoes to the bytes it came from.
    const std::string shown = talvora::showable(text);
    std::string undone;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const char c = shown[i];
        if (c < 0x20 || c > 0x7e) {
            std::abort();
        }
        if (c != '\\') {
            undone += c;
        } else if (i + 1 < shown.size() && shown[i + 1] == '\\') {
            undone += '\\';
            ++i;
        } else if (i + 3 < shown.size() && shown[i + 1] == 'x') {
            undone += static_cast<char>(std::strtol(shown.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            std::abort();
        }
    }
    if (undone != text) {
        std::abort();
    }
    for (const std::string& field : fields) {
        if (talvora::hasErrorToken(field) != (field.find("error") != std::string::npos)) {
            std::abort();
        }
        if (talvora::parseInputValue(field) != referenceValue(field)) {
            std::abort();
        }
    }
    return 0;
}
