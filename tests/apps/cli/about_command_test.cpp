// The About box from the programs: `vexlo host` prints the dialog with a PNG of it
// and answers OK; `vexlo about --png FILE` writes the box; `vexlo about` and `vexlo
// proppage` with $DISPLAY unset report the dialog on standard error, and with a
// $DISPLAY that cannot be opened fail and say so. The real control, in-process and as
// a child.
#include "apps/host/host.h"
#include "child_process.h"
#include "support/display_variable.h"
#include "support/temp_config_home.h"

#include "control/typelib.h"
#if VEXLO_WITH_ABOUT
#include "platform/gdi/bitmap.h"
#endif

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;


std::vector<Json> HostSession(const std::string& script)
{
    std::ostringstream out;
    {
        CScriptHost host(StreamLineWriter(out), DVexloInterface(), DVexloEventsInterface());
        std::string error;
        CComPtr<IUnknown> control = CreateVexloControlObject(&error);
        EXPECT_TRUE(control) << error;
        EXPECT_TRUE(host.Embed(control.get(), &error)) << error;
        control = nullptr;
        std::istringstream in(script);
        EXPECT_EQ(host.RunOnStream(in), 0);
    }
    std::vector<Json> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

TEST(HostAbout, PrintsTheDialogWithAPictureAndAnswersOk)
{
    vexlo_test::TempConfigHome home;
    const std::vector<Json> lines = HostSession(R"({"call": "AboutBox", "id": 3})" "\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["dialog"], "About");
    EXPECT_EQ(lines[1], Json::parse(R"({"reply": "AboutBox", "id": 3, "result": null, "out": {}})"));
#if VEXLO_WITH_ABOUT
    ASSERT_TRUE(lines[0]["image"].is_string()) << lines[0].dump();
    const std::string path = lines[0]["image"];
    EXPECT_TRUE(path.ends_with(".png")) << path;
    CBitmap picture;
    EXPECT_TRUE(picture.LoadPngFile(path)) << path;
    EXPECT_GT(picture.Width(), 300);
    EXPECT_EQ(picture.GetPixel(0, 0), RGB(0, 0, 255));  // the band's blue edge
    std::remove(path.c_str());
#else
    EXPECT_TRUE(lines[0]["image"].is_null());
#endif
}

TEST(HostAbout, TheHostPutsThePreviousDialogHookBack)
{
    vexlo_test::TempConfigHome home;
    int calls = 0;
    DialogHook before = SetDialogHook([&](const ShownDialog&) {
        ++calls;
        return 2;
    });
    HostSession("");
    ShownDialog probe;
    probe.name = "x";
    EXPECT_EQ(ShowDialogThroughHook(probe), 2);
    EXPECT_EQ(calls, 1);
    SetDialogHook(std::move(before));
}

#ifdef VEXLO_BINARY
TEST(AboutProgram, WritesThePictureOfTheBox)
{
    vexlo_test::TempConfigHome home;
    ScopedDisplayVariable none(std::nullopt);  // no child opens a window
    std::filesystem::create_directories(home.Path());
    const std::string path = std::filesystem::path(home.Path()) / "about.png";
    ProgramResult r = RunProgram(VEXLO_BINARY, {VEXLO_BINARY, "about", "--png", path});
#if VEXLO_WITH_ABOUT
    ASSERT_EQ(r.exitCode, 0) << r.err;
    CBitmap picture;
    ASSERT_TRUE(picture.LoadPngFile(path));
    EXPECT_GT(picture.Width(), 300);
    EXPECT_GT(picture.Height(), 300);
#else
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no drawing layer"), std::string::npos) << r.err;
#endif
}

// The commands that show a dialog in a window: the About box and the property page.
struct DialogCommand {
    std::string name;   // "about"
    std::string shown;  // what the default dialog hook says of it
};

void PrintTo(const DialogCommand& c, std::ostream* os) { *os << c.name; }

class DialogProgram : public ::testing::TestWithParam<DialogCommand> {};

TEST_P(DialogProgram, WithDisplayUnsetItSaysTheDialogWasShown)
{
    vexlo_test::TempConfigHome home;
    ScopedDisplayVariable none(std::nullopt);  // no child opens a window
    ProgramResult r = RunProgram(VEXLO_BINARY, {VEXLO_BINARY, GetParam().name});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(GetParam().shown + " (no display)"), std::string::npos) << r.err;
}

TEST_P(DialogProgram, ADisplayThatCannotBeOpenedIsAnErrorThatNamesIt)
{
    vexlo_test::TempConfigHome home;
    const std::string display = UnservedDisplay();
    ScopedDisplayVariable unserved(display);
    ProgramResult r = RunProgram(VEXLO_BINARY, {VEXLO_BINARY, GetParam().name});
#if VEXLO_WITH_ABOUT
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, "vexlo " + GetParam().name + ": cannot open display " + display + "\n");
#else
    // A build without windows shows every dialog through the hook.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find(GetParam().shown + " (no display)"), std::string::npos) << r.err;
#endif
}

TEST_P(DialogProgram, WithPngNoDisplayIsNeeded)
{
    vexlo_test::TempConfigHome home;
    ScopedDisplayVariable unserved(UnservedDisplay());
    std::filesystem::create_directories(home.Path());
    const std::string path = std::filesystem::path(home.Path()) / "dialog.png";
    ProgramResult r = RunProgram(VEXLO_BINARY, {VEXLO_BINARY, GetParam().name, "--png", path});
#if VEXLO_WITH_ABOUT
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(path));
#else
    EXPECT_EQ(r.exitCode, 1) << r.err;
#endif
}

INSTANTIATE_TEST_SUITE_P(AboutProgram, DialogProgram,
                         ::testing::Values(DialogCommand{"about", "About box shown"},
                                           DialogCommand{"proppage", "General box shown"}),
                         [](const auto& info) { return info.param.name; });

TEST(AboutProgram, AFileThatCannotBeWrittenIsAnError)
{
    vexlo_test::TempConfigHome home;
    ScopedDisplayVariable none(std::nullopt);  // no child opens a window
    ProgramResult r = RunProgram(VEXLO_BINARY, {VEXLO_BINARY, "about", "--png", "/nonexistent-dir/x.png"});
#if VEXLO_WITH_ABOUT
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
#else
    EXPECT_EQ(r.exitCode, 1);
#endif
}
#endif

} // namespace
