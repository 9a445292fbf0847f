#pragma once

// Numbers and texts as the tools take them from their users: read whole or refused, with a
// sentence that says why.

#include <string>

namespace talvora {

// A decimal number, read whole in the C locale: no trailing text, no blanks, finite and not
// too large to hold. A decimal comma gets a hint. False with `problem` on refusal.
bool readNumber(const std::string& text, double& value, std::string& problem);

// A number as a person writes it: 0.05, 30, 60000.
std::string formatPlain(double value);

// True when `text` holds a control character (a newline, a tab, ...).
bool hasControlCharacter(const std::string& text);

}  // namespace talvora
