#pragma once

// What the command-line host accepts from its user, checked whole before anything is stored or
// sent. Each check fills `problem` with a sentence (and a hint where one helps) on refusal.

#include <string>

#include "addresstext.h"
#include "numbertext.h"

namespace talvora {

// The relay pulse length in seconds: the settings form's range, 0.05 to 30 s.
constexpr double kMinPulseSeconds = 0.05;
constexpr double kMaxPulseSeconds = 30.0;

// True for the names of the stored settings.
bool isSettingName(const std::string& key);

// Checks a value for one of the stored settings (IpAddress, RelayPulseTime, checkSafeInput3,
// checkSafeInput8). False with `problem` for an unknown key or a refused value.
bool checkSetting(const std::string& key, const std::string& value, std::string& problem);

}  // namespace talvora
