// The station profile of `vexlo web`: the station's words for the numbers a screening
// and a command carry (mood, sex, rating, the flag bits, the command numbers with what
// their parameter means and a key for each). Read from one JSON file; without one the
// defaults below. The page gets it as it is, in the state snapshot.
// Loading is a pure function of the file; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Where the profile is looked for without --profile: $XDG_CONFIG_HOME/vexlo/profile.json,
// or ~/.config/vexlo/profile.json; "" when neither variable is set.
std::string DefaultProfilePath();

// The profile used when there is no file.
nlohmann::ordered_json DefaultStationProfile();

// Checks a profile's text and gives it completed by the defaults (a section the file
// leaves out is the default's). False with what is wrong (where in the file, and why).
bool ParseStationProfile(const std::string& text, nlohmann::ordered_json& profile, std::string& error);

// Reads the file at path. required: a file that is not there is an error; otherwise
// it gives the defaults. The error names the file.
bool LoadStationProfile(const std::string& path, bool required, nlohmann::ordered_json& profile,
                        std::string& error);
