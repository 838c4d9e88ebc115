// Reading and checking the station profile.
#include "apps/web/web_profile.h"

#include "apps/host/host.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using Json = nlohmann::ordered_json;

namespace {

// A text in both of the page's languages.
Json Words(const char* en, const char* de)
{
    return Json{{"en", en}, {"de", de}};
}

// This one list serves both the refusal of unknown names and the copying into the result. A name
// added here is accepted from then on, but unchecked until ParseStationProfile checks it too.
const char* const kSections[] = {"mood", "sex", "rating", "flags", "commands"};

// A label is a text, or texts by language ({"en": ..., "de": ...}).
bool CheckLabel(const Json& label, const std::string& where, std::string& error)
{
    // An empty text is refused. A label that is missing altogether arrives here as null and falls
    // through to the last error.
    if (label.is_string() && !label.get<std::string>().empty())
        return true;
    if (label.is_object() && !label.empty()) {
        // The language codes themselves are not checked; the first language without a text ends
        // the check and is named in the error.
        for (const auto& [language, text] : label.items())
            if (!text.is_string() || text.get<std::string>().empty()) {
                error = where + "." + language + ": a text is wanted";
                return false;
            }
        return true;
    }
    error = where + ": a text, or texts by language ({\"en\": ..., \"de\": ...}), is wanted";
    return false;
}

bool WholeNumber(const std::string& text, long long& value)
{
    // Eleven characters hold the longest number wanted, "-2147483648", and keep strtoll far from
    // overflowing.
    if (text.empty() || text.size() > 11)
        return false;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    // Text left over after the digits ("12a"), or no digits at all ("-"), leaves end before the
    // closing zero, so the key is refused.
    return *end == '\0';
}

// {"0": label, "1": label, ...}: the keys are the numbers as text.
bool CheckLabels(const Json& labels, const std::string& where, long long low, long long high, bool bits,
                 std::string& error)
{
    if (!labels.is_object()) {
        error = where + ": an object of number -> label is wanted";
        return false;
    }
    for (const auto& [key, label] : labels.items()) {
        long long n = 0;
        // WholeNumber comes first, so n is compared with the range only once the whole key has
        // been read as a number.
        const bool number = WholeNumber(key, n) && n >= low && n <= high;
        // n & (n - 1) clears the lowest set bit: 4 & 3 is 0 and passes, 6 & 5 is 4 and is refused.
        // Zero would pass as well, so a caller that wants bits must give a low of at least 1.
        if (!number || (bits && (n & (n - 1)) != 0)) {
            error = where + ": \"" + key + "\" is not " +
                    (bits ? "a single bit (1, 2, 4, ... 1073741824)"
                          : "a number from " + std::to_string(low) + " to " + std::to_string(high));
            return false;
        }
        // The path grows on the way down, so that the error points into the file, as in
        // "mood.1.de: a text is wanted".
        if (!CheckLabel(label, where + "." + key, error))
            return false;
    }
    return true;
}

bool CheckCommands(const Json& commands, std::string& error)
{
    if (!commands.is_array()) {
        error = "commands: a list of commands is wanted";
        return false;
    }
    // What the commands before this one have taken; keys are held in lower case.
    std::set<long long> numbers;
    std::set<std::string> keys;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const Json& c = commands[i];
        const std::string where = "commands[" + std::to_string(i) + "]";
        if (!c.is_object()) {
            error = where + ": an object is wanted";
            return false;
        }
        // Unknown fields are refused so that a misspelt optional one is reported instead of having
        // no effect.
        for (const auto& [name, value] : c.items())
            if (name != "number" && name != "label" && name != "key" && name != "parameter" &&
                name != "parameters" && name != "text") {
                error = where + ": unknown field \"" + name + "\" (number, label, key, parameter, parameters, text)";
                return false;
            }
        // A missing number becomes null here, which fails the integer test below and gets the same
        // error as a wrong one.
        const Json number = c.value("number", Json());
        if (!number.is_number_integer() || number.get<long long>() < 0 || number.get<long long>() > 32767) {
            error = where + ".number: a command number from 0 to 32767 is wanted";
            return false;
        }
        if (!numbers.insert(number.get<long long>()).second) {
            error = where + ".number: command " + std::to_string(number.get<long long>()) + " is given twice";
            return false;
        }
        // The label is the other required field: a missing one becomes null, which CheckLabel
        // refuses.
        if (!CheckLabel(c.value("label", Json()), where + ".label", error))
            return false;
        if (c.contains("key")) {
            const Json& key = c["key"];
            // A key that is not a text becomes "", so the length test refuses it instead of get
            // throwing. A letter such as "ö" takes two bytes in UTF-8 and fails the same test.
            const std::string k = key.is_string() ? key.get<std::string>() : "";
            if (k.size() != 1 || !std::isalnum(static_cast<unsigned char>(k[0]))) {
                error = where + ".key: one letter or digit is wanted";
                return false;
            }
            // Compared in lower case, so "M" and "m" are the same key, and "L" is refused like
            // "l".
            const std::string lower(1, static_cast<char>(std::tolower(static_cast<unsigned char>(k[0]))));
            if (lower == "l" || lower == "n" || lower == "s") {
                error = where + ".key: \"" + k + "\" is the page's own (L: the lines, N: connect now, S: sound)";
                return false;
            }
            if (!keys.insert(lower).second) {
                error = where + ".key: \"" + k + "\" is the key of another command too";
                return false;
            }
        }
        if (c.contains("parameter") && !CheckLabel(c["parameter"], where + ".parameter", error))
            return false;
        // The parameter's values may be the full range of a signed 32-bit number, negative ones
        // included.
        if (c.contains("parameters") &&
            !CheckLabels(c["parameters"], where + ".parameters", -2147483648LL, 2147483647LL, false, error))
            return false;
        if (c.contains("text") && !c["text"].is_boolean()) {
            error = where + ".text: true or false is wanted";
            return false;
        }
    }
    return true;
}

}  // namespace

std::string DefaultProfilePath()
{
    // A variable that is set but empty counts as not set, and the next one is tried.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return std::string(xdg) + "/vexlo/profile.json";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/vexlo/profile.json";
    return "";
}

Json DefaultStationProfile()
{
    Json p = Json::object();
    // Each inner pair starts with a text, so the JSON library makes an object of the list, and
    // ordered_json keeps the labels in the order written here.
    p["mood"] = {{"0", Words("not noted", "nicht notiert")}, {"1", Words("cheerful", "fröhlich")},
                 {"2", Words("calm", "ruhig")},              {"3", Words("nervous", "nervös")},
                 {"4", Words("angry", "verärgert")},         {"5", Words("sad", "traurig")}};
    p["sex"] = {{"0", Words("not noted", "nicht notiert")}, {"1", Words("female", "weiblich")},
                {"2", Words("male", "männlich")},           {"3", Words("diverse", "divers")}};
    p["rating"] = {{"0", Words("not rated", "nicht bewertet")}, {"1", Words("1 poor", "1 schwach")},
                   {"2", Words("2 fair", "2 mäßig")},           {"3", Words("3 good", "3 gut")},
                   {"4", Words("4 very good", "4 sehr gut")},   {"5", Words("5 excellent", "5 hervorragend")}};
    // The keys are the bit values themselves (1, 2, 4), as the check of a file's flags wants them,
    // not bit positions.
    p["flags"] = {{"1", Words("first-time caller", "ruft zum ersten Mal an")},
                  {"2", Words("regular caller", "Stammanrufer")},
                  {"4", Words("not on air", "nicht auf Sendung")}};
    // Keys given here must keep to the rules of CheckCommands, since the defaults do not pass
    // through it: no L, N or S, and none twice.
    p["commands"] = Json::array({
        Json{{"number", 5}, {"label", Words("Message", "Nachricht")}, {"key", "m"},
             {"parameter", Words("line", "Leitung")}, {"text", true}},
        Json{{"number", 6}, {"label", Words("Taking a line", "Übernehme Leitung")}, {"key", "t"},
             {"parameter", Words("line", "Leitung")}, {"text", true}},
        Json{{"number", 7}, {"label", Words("Caller ready", "Anrufer bereit")}, {"key", "r"},
             {"parameter", Words("line", "Leitung")}, {"text", false}},
    });
    return p;
}

// All checks run on the parsed file; profile is written only after the last of them, so on false
// the caller's profile is as it was.
bool ParseStationProfile(const std::string& text, Json& profile, std::string& error)
{
    Json file;
    try {
        file = ParseJson(text);
    } catch (const Json::parse_error& e) {
        error = std::string("not JSON: ") + e.what();
        return false;
    }
    if (!file.is_object()) {
        error = "a JSON object with the sections mood, sex, rating, flags, commands is wanted";
        return false;
    }
    for (const auto& [name, value] : file.items()) {
        bool known = false;
        for (const char* section : kSections)
            known = known || name == section;
        if (!known) {
            error = "unknown section \"" + name + "\" (mood, sex, rating, flags, commands)";
            return false;
        }
    }
    // A section the file leaves out is skipped here and comes from the defaults below.
    for (const char* section : {"mood", "sex", "rating"})
        if (file.contains(section) && !CheckLabels(file[section], section, 0, 255, false, error))
            return false;
    // The low of 1 keeps out zero, which the single-bit test alone would let pass; the high is 2
    // to the power of 30.
    if (file.contains("flags") && !CheckLabels(file["flags"], "flags", 1, 1073741824LL, true, error))
        return false;
    if (file.contains("commands") && !CheckCommands(file["commands"], error))
        return false;
    profile = DefaultStationProfile();
    // A section is replaced as a whole, not merged label by label: a file with {"mood": {"1":
    // "happy"}} leaves mood with that one label. An empty list of commands likewise leaves no
    // commands.
    for (const char* section : kSections)
        if (file.contains(section))
            profile[section] = file[section];
    return true;
}

bool LoadStationProfile(const std::string& path, bool required, Json& profile, std::string& error)
{
    std::error_code ignored;
    // With an error code exists does not throw, and a path that cannot be looked up counts as not
    // there. The "" of DefaultProfilePath ends here too and gives the defaults.
    if (!required && !std::filesystem::exists(path, ignored)) {
        profile = DefaultStationProfile();
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    // Opening a directory as a stream can succeed on Linux, with only the reading failing, so it
    // is tested for by itself.
    if (!in || std::filesystem::is_directory(path, ignored)) {
        error = "profile " + path + ": cannot be read";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (!ParseStationProfile(text.str(), profile, error)) {
        error = "profile " + path + ": " + error;
        return false;
    }
    return true;
}
