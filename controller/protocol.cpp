#include "protocol.h"

#include <charconv>
#include <cstdint>

namespace talvora {

std::string showable(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            shown += "\\\\";
        } else if (byte >= 0x20 && byte <= 0x7e) {
            shown += c;
        } else {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0x0f];
        }
    }
    return shown;
}

std::string relayPulseCommand(int milliseconds) {
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, milliseconds);
    (void)ec;  // an int always fits in 16 characters
    std::string text;
    text.reserve(command::kRelayPulsePrefix.size() + static_cast<std::size_t>(end - digits) + 1);
    text.append(command::kRelayPulsePrefix);
    text.append(digits, end);
    text.push_back(kTerminator);
    return text;
}

ResultCode splitFields(std::string_view text, ReplyFields& fields, char separator) {
    if (text.empty()) {
        return rc::kEmptyText;
    }
    std::size_t count = 0;
    std::size_t start = 0;
    // Each pass takes the piece up to the next separator; the loop ends at the text's end, so a
    // separator that ends the text leaves no empty piece behind it.
    while (start < text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (count < fields.size()) {
            fields[count].assign(text.data() + start, end - start);
        } else {
            fields.emplace_back(text.data() + start, end - start);
        }
        ++count;
        start = end + 1;
    }
    fields.resize(count);
    return rc::kOk;
}

bool hasErrorToken(std::string_view field) {
    return field.find("error") != std::string_view::npos;
}

std::optional<int> parseInputValue(std::string_view field) {
    std::size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || (field[i] >= '\t' && field[i] <= '\r'))) {
        ++i;
    }
    // from_chars takes '-' but not '+': skip a plus sign ourselves, and only one sign.
    if (i < field.size() && field[i] == '+') {
        ++i;
        if (i < field.size() && field[i] == '-') {
            return std::nullopt;
        }
    }
    std::int32_t value = 0;
    const char* first = field.data() + i;
    const char* last = field.data() + field.size();
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end == first) {
        return std::nullopt;
    }
    return value;
}

bool interlockAllows(const ReplyFields& fields) {
    return fields.size() >= 2 && parseInputValue(fields[1]) == 0;
}

}  // namespace talvora
