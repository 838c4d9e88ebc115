// Message boxes: the default answers at once and reports the text; a host hook
// replaces it, also while other threads show boxes.
#include "platform/ui/messagebox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Puts the default back whatever a test installed.
struct MessageBoxTest : ::testing::Test {
    void TearDown() override { SetMessageBoxHook({}); }
};

TEST_F(MessageBoxTest, DefaultReportsTheTextAndAnswersOk)
{
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(AfxMessageBox("Tcp/Ip init failure"), IDOK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Tcp/Ip init failure\n");
}

TEST_F(MessageBoxTest, DefaultAnswerIsTheFirstButton)
{
    EXPECT_EQ(DefaultMessageBoxAnswer(MB_OK | MB_ICONEXCLAMATION), IDOK);
    EXPECT_EQ(DefaultMessageBoxAnswer(MB_OKCANCEL), IDOK);
    EXPECT_EQ(DefaultMessageBoxAnswer(MB_YESNO | MB_ICONQUESTION), IDYES);
    EXPECT_EQ(DefaultMessageBoxAnswer(MB_YESNOCANCEL), IDYES);
    EXPECT_EQ(DefaultMessageBoxAnswer(MB_RETRYCANCEL), IDRETRY);
    EXPECT_EQ(DefaultMessageBoxAnswer(MB_ABORTRETRYIGNORE), IDABORT);
}

TEST_F(MessageBoxTest, HookGetsTextAndTypeAndGivesTheAnswer)
{
    std::vector<std::pair<std::string, UINT>> shown;
    MessageBoxHook previous = SetMessageBoxHook([&](const std::string& text, UINT type) {
        shown.emplace_back(text, type);
        return IDCANCEL;
    });
    EXPECT_FALSE(previous); // the default was installed
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(AfxMessageBox("Wrong ActiveX Control Version!", MB_OKCANCEL), IDCANCEL);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), ""); // the hook replaced the default
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, "Wrong ActiveX Control Version!");
    EXPECT_EQ(shown[0].second, MB_OKCANCEL);

    MessageBoxHook mine = SetMessageBoxHook({});
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine("again", MB_OK), IDCANCEL);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(AfxMessageBox("Incorrect TCP/IP port selected!"), IDOK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Incorrect TCP/IP port selected!\n");
}

TEST_F(MessageBoxTest, HookMayReplaceItselfWhileShowing)
{
    int first = 0, second = 0;
    SetMessageBoxHook([&](const std::string&, UINT) {
        ++first;
        SetMessageBoxHook([&](const std::string&, UINT) { return ++second, IDNO; });
        return IDYES; // this call still finishes with the hook it started with
    });
    EXPECT_EQ(AfxMessageBox("a", MB_YESNO), IDYES);
    EXPECT_EQ(AfxMessageBox("b", MB_YESNO), IDNO);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST_F(MessageBoxTest, HookReplacementIsSafeWhileOtherThreadsShowBoxes)
{
    constexpr int kThreads = 4, kEach = 1000;
    std::atomic<int> answered{0};
    std::atomic<int> running{kThreads};
    SetMessageBoxHook([](const std::string&, UINT) { return IDOK; });
    std::vector<std::thread> shows;
    for (int t = 0; t < kThreads; ++t)
        shows.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                if (AfxMessageBox("x") == IDOK)
                    ++answered;
            --running;
        });
    // Replaces the hook for as long as boxes are being shown.
    while (running > 0)
        SetMessageBoxHook([](const std::string&, UINT) { return IDOK; });
    for (auto& t : shows)
        t.join();
    EXPECT_EQ(answered.load(), kThreads * kEach);
}

} // namespace
