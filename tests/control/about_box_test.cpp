// The control's About verb: through the typed method and IDispatch (id -552) it
// shows the About box with the module name and version 5.05 and answers S_OK. The
// box goes to a dialog hook here, which sees the dialog itself.
#include "support/vexlo_ctrl_fixture.h"

#include "platform/ui/dialog_hook.h"
#if VEXLO_WITH_ABOUT
#include "about/about_dlg.h"
#endif

#include <gtest/gtest.h>

using namespace vexlo_test;

namespace {

struct SeenDialog {
    int calls = 0;
    std::string name;
    std::string versionText;
    bool hasImage = false;
};

class AboutBoxTest : public CtrlApiTest {
protected:
    void SetUp() override
    {
        CtrlApiTest::SetUp();
        m_previous = SetDialogHook([this](const ShownDialog& shown) {
            ++seen.calls;
            seen.name = shown.name;
            seen.hasImage = shown.image != nullptr;
#if VEXLO_WITH_ABOUT
            if (auto* about = dynamic_cast<CAboutDlg*>(shown.dialog))
                seen.versionText = about->GetVersionText();
#endif
            return 1;
        });
    }
    void TearDown() override
    {
        SetDialogHook(std::move(m_previous));
        CtrlApiTest::TearDown();
    }

    HRESULT CallAboutBox()
    {
        if (GetVia() == Via::Typed)
            return ctrl->AboutBox();
        CVariant result;
        const HRESULT hr = InvokeMethod(static_cast<IDispatch*>(ctrl.get()), DISPID_ABOUTBOX, {}, &result.get());
        EXPECT_EQ(result.vt(), VT_EMPTY);
        return hr;
    }

    SeenDialog seen;

private:
    DialogHook m_previous;
};
VEXLO_CTRL_BOTH_WAYS(AboutBoxTest);

TEST_P(AboutBoxTest, ShowsTheAboutBoxOnceAndAnswersOk)
{
    EXPECT_EQ(CallAboutBox(), S_OK);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.name, "About");
#if VEXLO_WITH_ABOUT
    EXPECT_TRUE(seen.hasImage);
    const std::string firstLine = seen.versionText.substr(0, seen.versionText.find('\n'));
    EXPECT_EQ(firstLine, "TALMO Touch Communication Module Version 5.05");
    // The version text goes on with an empty line and the notice with the year.
    EXPECT_EQ(seen.versionText.substr(firstLine.size(), 2), "\n\n");
    EXPECT_NE(seen.versionText.find("2012"), std::string::npos);
#else
    EXPECT_FALSE(seen.hasImage);
#endif
}

TEST(ModuleVersion, FormatsMajorAndMinorAsTheVersionText)
{
    EXPECT_EQ(CVexloCtrl::ModuleVersionText(), "5.05");
}

} // namespace
