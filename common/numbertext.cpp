/*
 * Reads numbers typed by users and builds the sentence that explains a refusal. readNumber() runs
 * its checks in order: control characters, then a strict parse of the whole text, then the reason
 * for its failure. The caller's value is written only when that parse succeeds.
 */
#include "numbertext.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace talvora {

std::string formatPlain(double value) {
    // %g keeps six significant digits and drops trailing zeros: 0.050 gives "0.05", 1234567 gives
    // "1.23457e+06".
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

bool hasControlCharacter(const std::string& text) {
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes are negative and would pass for control characters
        // without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return true;
        }
    }
    return false;
}

namespace {

bool parseWhole(const std::string& text, double& value, bool& outOfRange) {
    outOfRange = false;
    if (text.empty()) {
        return false;
    }
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (*first == '+') {  // from_chars takes no plus sign
        ++first;
    }
    double parsed = 0;
    const auto [end, error] = std::from_chars(first, last, parsed);
    if (error == std::errc::result_out_of_range) {
        outOfRange = true;
        return false;
    }
    // from_chars stops at the first character it cannot use and accepts "inf" and "nan", so "12 m"
    // and "nan" are both refused here.
    if (error != std::errc() || end != last || !std::isfinite(parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

bool readNumber(const std::string& text, double& value, std::string& problem) {
    if (hasControlCharacter(text)) {
        problem = "'" + text + "' holds a control character; give a plain number.";
        return false;
    }
    bool outOfRange = false;
    if (parseWhole(text, value, outOfRange)) {
        return true;
    }
    if (outOfRange) {
        problem = "'" + text + "' is too large or too small a number.";
        return false;
    }
    std::string pointed = text;
    for (char& c : pointed) {
        c = c == ',' ? '.' : c;
    }
    // The second parse only tests whether a comma was the trouble: "0,5" earns the hint "0.5" but
    // is still refused, while "1,2,3" falls through to the general message.
    double ignored = 0;
    if (pointed != text && parseWhole(pointed, ignored, outOfRange)) {
        problem =
            "'" + text + "' is not a number here: use a decimal point, as in " + pointed + ".";
        return false;
    }
    problem = "'" + text + "' is not a number.";
    return false;
}

}  // namespace talvora
