// The About box from the programs: `vexlo host` prints the dialog with a PNG of it
// and answers OK; `vexlo about --png FILE` writes the box; `vexlo about` without a
// display reports it on standard error. The real control, in-process and as a child.
#include "apps/host/host.h"
#include "child_process.h"
#include "support/display_variable.h"
#include "support/temp_config_home.h"

#include "control/typelib.h"
#if VEXLO_WITH_ABOUT
#include "platform/gdi/bitmap.h"
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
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

TEST(AboutProgram, WithoutADisplayItSaysTheBoxWasShown)
{
    vexlo_test::TempConfigHome home;
    ScopedDisplayVariable none(std::nullopt);  // no child opens a window
    ProgramResult r = RunProgram(VEXLO_BINARY, {VEXLO_BINARY, "about"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("About box shown"), std::string::npos) << r.err;
}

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
