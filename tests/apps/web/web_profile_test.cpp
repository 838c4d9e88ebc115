// The station profile: the defaults, a file that adds to them, and files that are
// refused with where and why; where it is looked for.
#include "apps/web/web_profile.h"

#include "support/temp_config_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

TEST(StationProfile, DefaultsGiveEverySectionInBothLanguages)
{
    const Json p = DefaultStationProfile();
    // Every label of these sections must be an object with both languages, not a plain string,
    // which a profile file may use.
    for (const char* section : {"mood", "sex", "rating", "flags"}) {
        ASSERT_TRUE(p[section].is_object()) << section;
        EXPECT_TRUE(p[section].contains("1")) << section;
        for (const auto& [number, label] : p[section].items())
            EXPECT_TRUE(label.contains("en") && label.contains("de")) << section << " " << number;
    }
    ASSERT_TRUE(p["commands"].is_array());
    ASSERT_FALSE(p["commands"].empty());
    std::string error;
    Json parsed;
    // The defaults must pass the same checks as a file. Comparing the result with the original
    // also shows that parsing neither drops, adds nor rewrites anything in a complete profile;
    // ordered_json compares the order of members too.
    ASSERT_TRUE(ParseStationProfile(p.dump(), parsed, error)) << error;
    EXPECT_EQ(parsed, p);
}

TEST(StationProfile, AFileReplacesTheSectionsItGivesAndKeepsTheOthers)
{
    Json p;
    std::string error;
    ASSERT_TRUE(ParseStationProfile(
                    R"({"mood": {"0": "–", "7": "euphoric"}, "commands": [{"number": 12, "label": "Jingle",
                        "key": "J", "parameters": {"1": "short", "2": "long"}, "text": false}]})",
                    p, error))
        << error;
    // A given section is replaced whole, not merged: the default mood 1 is gone and just 0 and 7
    // remain. Labels given as plain strings stay strings and are not spread over the languages.
    EXPECT_EQ(p["mood"], Json::parse(R"({"0": "–", "7": "euphoric"})"));
    // The list of commands follows the same rule: one command given means one command in all, with
    // the defaults dropped.
    EXPECT_EQ(p["commands"].size(), 1u);
    EXPECT_EQ(p["commands"][0]["key"], "J");
    EXPECT_EQ(p["sex"], DefaultStationProfile()["sex"]);
    EXPECT_EQ(p["flags"], DefaultStationProfile()["flags"]);
}

struct BadProfile {
    const char* text;
    const char* says;  // a part of the error
};

// The profile's text in one line, each run of white space as one blank.
void PrintTo(const BadProfile& c, std::ostream* os)
{
    // GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of
    // BadProfile. Extraction with >> skips blanks and line breaks alike, which puts the cases
    // written over several source lines on one line.
    std::istringstream words(c.text);
    std::string word, line;
    while (words >> word)
        line += (line.empty() ? "" : " ") + word;
    *os << line;
}

// Has no state of its own; it only carries the parameter to the test body.
class StationProfileRefused : public ::testing::TestWithParam<BadProfile> {};

// Only the return value and the error are checked; what a refused text leaves in the profile is
// not laid down here.
TEST_P(StationProfileRefused, SaysWhereAndWhy)
{
    Json p;
    std::string error;
    EXPECT_FALSE(ParseStationProfile(GetParam().text, p, error));
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

// Each case breaks one rule, and the expected text holds the place where there is one. 256 is the
// first number past the range; flag 3 is refused because it is 1 + 2, two bits, where 8 would
// pass. Of two commands that clash, the later is named, hence index 1. Keys are compared without
// regard to case, so "m" and "M" clash. "S" is refused even with a single command, as the page
// uses it itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, StationProfileRefused,
    ::testing::Values(BadProfile{"{\"mood\": {\"1\": \"a\",}}", "not JSON"},
                      BadProfile{"[1, 2]", "a JSON object"},
                      BadProfile{R"({"moods": {}})", "unknown section \"moods\""},
                      BadProfile{R"({"mood": {"256": "x"}})", "mood: \"256\" is not a number from 0 to 255"},
                      BadProfile{R"({"sex": {"one": "x"}})", "sex: \"one\" is not a number"},
                      BadProfile{R"({"rating": {"1": ""}})", "rating.1: a text"},
                      BadProfile{R"({"rating": {"1": {"en": 5}}})", "rating.1.en: a text is wanted"},
                      BadProfile{R"({"flags": {"3": "x"}})", "flags: \"3\" is not a single bit"},
                      BadProfile{R"({"commands": {}})", "commands: a list"},
                      BadProfile{R"({"commands": [{"label": "x"}]})", "commands[0].number"},
                      BadProfile{R"({"commands": [{"number": 40000, "label": "x"}]})", "commands[0].number"},
                      BadProfile{R"({"commands": [{"number": 5}]})", "commands[0].label"},
                      BadProfile{R"({"commands": [{"number": 5, "label": "a"}, {"number": 5, "label": "b"}]})",
                                 "commands[1].number: command 5 is given twice"},
                      BadProfile{R"({"commands": [{"number": 5, "label": "a", "key": "ab"}]})",
                                 "commands[0].key: one letter or digit"},
                      BadProfile{R"({"commands": [{"number": 5, "label": "a", "key": "m"},
                                                  {"number": 6, "label": "b", "key": "M"}]})",
                                 "commands[1].key: \"M\" is the key of another command too"},
                      BadProfile{R"({"commands": [{"number": 5, "label": "a", "key": "S"}]})",
                                 "commands[0].key: \"S\" is the page's own"},
                      BadProfile{R"({"commands": [{"number": 5, "label": "a", "text": 1}]})",
                                 "commands[0].text"},
                      BadProfile{R"({"commands": [{"number": 5, "label": "a", "colour": "red"}]})",
                                 "unknown field \"colour\""}));

TEST(StationProfile, LookedForInTheConfigFolderAndNamedInItsErrors)
{
    vexlo_test::TempConfigHome home;
    const std::string path = DefaultProfilePath();
    EXPECT_EQ(path, home.Path() + "/vexlo/profile.json");

    Json p;
    std::string error;
    // Not there: the defaults, unless it was asked for.
    ASSERT_TRUE(LoadStationProfile(path, false, p, error)) << error;
    EXPECT_EQ(p, DefaultStationProfile());
    // The same missing file is an error once the second argument says it was asked for.
    EXPECT_FALSE(LoadStationProfile(path, true, p, error));
    EXPECT_EQ(error, "profile " + path + ": cannot be read");

    // An ofstream does not create folders: without this the writes below would fail silently and
    // loading would fall back to the defaults.
    std::filesystem::create_directories(home.Path() + "/vexlo");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is loaded. The valid flags section comes first and must not hide the bad mood after it;
    // the error puts the path before the parser's own text.
    std::ofstream(path) << R"({"flags": {"8": "x"}, "mood": {"300": "y"}})";
    EXPECT_FALSE(LoadStationProfile(path, false, p, error));
    EXPECT_EQ(error, "profile " + path + ": mood: \"300\" is not a number from 0 to 255");
    // Opening the stream again truncates the file, so the bad mood section is gone and the load
    // succeeds.
    std::ofstream(path) << R"({"flags": {"8": "on the list"}})";
    ASSERT_TRUE(LoadStationProfile(path, false, p, error)) << error;
    EXPECT_EQ(p["flags"], Json::parse(R"({"8": "on the list"})"));
}

}  // namespace
