#pragma once

// Text of the protocols in ASCII alone, as HTTP's and Alpaca's names and this server's host
// names are: no locale is asked for each character.

#include <algorithm>
#include <string_view>

namespace talvora::alpaca {

inline char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal but for ASCII case. Most clients write the names as the protocol does: that is looked
// at first.
inline bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           (a == b || std::equal(a.begin(), a.end(), b.begin(),
                                 [](char x, char y) { return lowerAscii(x) == lowerAscii(y); }));
}

// Whether `text` begins with `prefix`.
inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace talvora::alpaca
