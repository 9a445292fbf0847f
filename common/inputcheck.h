#pragma once

// What the command-line host accepts from its user, checked whole before anything is stored or
// sent. Each check fills `problem` with a sentence (and a hint where one helps) on refusal.

#include <string>
#include <vector>

#include "addresstext.h"
#include "numbertext.h"
#include "settingdefaults.h"

namespace talvora {

// The relay pulse length in seconds: the settings form's range, 0.05 to 30 s.
constexpr double kMinPulseSeconds = 0.05;
constexpr double kMaxPulseSeconds = 30.0;

// How often a standing roof may be read, in seconds: no faster than the command-line host
// reads it, no slower than a reading stays fresh for the Alpaca server's safety monitor's
// clients to trust.
constexpr double kMinPollSeconds = 0.25;
constexpr double kMaxPollSeconds = 60.0;

// How long a movement may take to reach its limit, in seconds.
constexpr double kMinTravelSeconds = 1.0;
constexpr double kMaxTravelSeconds = 86400.0;
// The conditions of a weather data file that WeatherUnsafe= may name, in their order.
constexpr const char* kWeatherConditions[] = {"rain",  "wet",       "cloudy", "verycloudy",
                                              "windy", "verywindy", "light",  "verylight",
                                              "humid", "daylight"};
// The words of a WeatherUnsafe list ("rain, cloudy"), each as its place in kWeatherConditions;
// "none" is no condition (the weather file's roof-close and alert flags alone). False with
// `problem` naming a word that is none of them.
bool weatherConditions(const std::string& list, std::vector<std::size_t>& places,
                       std::string& problem);

// The settings file's sections: the plug-in's own, and the one of the tools around it, which
// the plug-in never reads.
constexpr const char* kSettingsSection = "Talvora";
constexpr const char* kToolSection = "talvora-host";

// True for the names of the stored settings.
bool isSettingName(const std::string& key);
// The guard's settings among them (WeatherFile, ..., ReopenHold): talvora-alpaca's alone.
bool isGuardSetting(const std::string& key);
// The section a setting lives in: TravelTimeout, MountParkWait and the guard's in the tools'
// section, the rest in the plug-in's.
const char* settingSection(const std::string& key);

// Checks a value for one of the stored settings (IpAddress, RelayPulseTime, checkSafeInput3,
// checkSafeInput8, TravelTimeout, MountParkWait). False with `problem` for an unknown key or a
// refused value.
bool checkSetting(const std::string& key, const std::string& value, std::string& problem);
// As checkSetting, for a value about to be stored: also what a stored value from elsewhere
// may be but a new one need not, a pulse finer than the whole milliseconds that are used.
bool checkNewSetting(const std::string& key, const std::string& value, std::string& problem);

// "http://HOST:PORT/api/v1/TYPE/N" (TYPE "safetymonitor", "telescope"): plain http, a host,
// a device's path and nothing more. False with `problem` for anything else.
bool checkDeviceUrl(const std::string& url, const std::string& deviceType, std::string& problem);
// "http://HOST[:PORT]/PATH": a page of plain http, a host, no user or password.
bool checkPageUrl(const std::string& url, std::string& problem);

// The status file a roof's setting (StatusFile) names: from the settings file, a file name (kept in
// the status folder) or an absolute path; from the setup page, which anyone who reaches the server
// can post, a file name only, so that no request can make the server write elsewhere.
bool checkStatusFile(const std::string& text, bool fromPage, std::string& problem);

}  // namespace talvora
