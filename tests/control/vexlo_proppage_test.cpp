// The property page's About button, clicked as a user clicks it, with and without a
// living control, and the design-time image read back from the raster. The page
// and the box go to a dialog hook here, which sees the dialogs themselves.
#include "control/typelib.h"
#include "control/vexlo_ctrl.h"
#include "control/vexlo_proppage.h"
#include "platform/ui/dialog_hook.h"
#include "resources/vexlo_resources.h"
#include "support/vexlo_ctrl_fakes.h"

#if VEXLO_WITH_ABOUT
#include "platform/gdi/bitmap.h"
#include "platform/gdi/dc.h"
#include "platform/window/dialog.h"
#endif

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vexlo_test::CFakeCommInterface;

CComPtr<CVexloCtrl> MakeControl() { return MakeComObject<CVexloCtrl>(std::make_unique<CFakeCommInterface>()); }

// Records every dialog shown; on the page it clicks the About button in the middle
// of the button, with a press and a release, as a user does.
class PageHookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previous = SetDialogHook([this](const ShownDialog& shown) {
            shown_.push_back(shown.name);
#if VEXLO_WITH_ABOUT
            if (shown.name == "General" && shown.dialog != nullptr) {
                CGuiWnd* button = shown.dialog->GetDlgItem(IDC_PROPPAGE_ABOUT);
                EXPECT_NE(button, nullptr);
                if (button != nullptr) {
                    EXPECT_EQ(button->GetWindowText(), "About");
                    RECT r;
                    button->GetWindowRect(&r);
                    const POINT middle{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
                    shown.dialog->DeliverMouse(WM_LBUTTONDOWN, middle, MK_LBUTTON);
                    shown.dialog->DeliverMouse(WM_LBUTTONUP, middle, 0);
                }
            }
#endif
            return 1;  // IDOK
        });
    }
    void TearDown() override { SetDialogHook(std::move(m_previous)); }

    static CComPtr<IPropertyPage> MakePage()
    {
        CComPtr<IPropertyPage> page;
        EXPECT_EQ(CoCreateInstance(CLSID_VexloPropPage, nullptr, IPropertyPage::iid, page.PutVoid()), S_OK);
        return page;
    }

    std::vector<std::string> shown_;

private:
    DialogHook m_previous;
};

} // namespace

TEST_F(PageHookTest, AboutWithoutALivingControlShowsNothing)
{
    ASSERT_EQ(g_pControl.load(), nullptr);
    CComPtr<IPropertyPage> page = MakePage();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Show(), S_OK);
    EXPECT_EQ(shown_, std::vector<std::string>{"General"});

    // A control that lived and went leaves nothing behind for the button either.
    CComPtr<CVexloCtrl> gone = MakeControl();
    gone = nullptr;
    shown_.clear();
    EXPECT_EQ(page->Show(), S_OK);
    EXPECT_EQ(shown_, std::vector<std::string>{"General"});
}

#if VEXLO_WITH_ABOUT
TEST_F(PageHookTest, AboutWithALivingControlShowsTheAboutBox)
{
    CComPtr<CVexloCtrl> older = MakeControl();
    CComPtr<CVexloCtrl> newer = MakeControl();
    newer = nullptr;  // the older one still lives and takes the button
    CComPtr<IPropertyPage> page = MakePage();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Show(), S_OK);
    EXPECT_EQ(shown_, (std::vector<std::string>{"General", "About"}));
}

TEST_F(PageHookTest, ThePropertiesVerbShowsTheControlsPageForIt)
{
    CComPtr<CVexloCtrl> ctrl = MakeControl();
    EXPECT_EQ(ctrl->DoVerb(CVexloCtrl::OLEIVERB_PROPERTIES), S_OK);
    EXPECT_EQ(shown_, (std::vector<std::string>{"General", "About"}));
    EXPECT_EQ(ctrl->DoVerb(0), E_NOTIMPL);
}

TEST(DesignImage, IsBitmap202StretchedOntoTheContainersRectangle)
{
    CBitmap source;
    ASSERT_TRUE(source.LoadBitmap(IDB_VEXLO_DESIGN));
    ASSERT_EQ(source.Width(), 111);
    ASSERT_EQ(source.Height(), 45);
    CBitmap toolbox;
    ASSERT_TRUE(toolbox.LoadBitmap(IDB_VEXLO_TOOLBOX));
    EXPECT_EQ(toolbox.Width(), 16);
    EXPECT_EQ(toolbox.Height(), 15);

    CComPtr<CVexloCtrl> ctrl = MakeControl();
    struct Size {
        int scale;  // whole multiples, so every target pixel has one source pixel
        int offset; // where the container puts the control
    };
    for (Size size : {Size{1, 0}, Size{3, 7}}) {
        SCOPED_TRACE(size.scale);
        const int w = 111 * size.scale, h = 45 * size.scale;
        CBitmap raster;
        ASSERT_TRUE(raster.CreateBitmap(w + 2 * size.offset, h + 2 * size.offset));
        CDC dc(&raster);
        dc.FillSolidRect(RECT{0, 0, raster.Width(), raster.Height()}, RGB(255, 0, 255));
        const RECT bounds{size.offset, size.offset, size.offset + w, size.offset + h};
        ASSERT_TRUE(ctrl->DrawForContainer(&dc, bounds, TRUE));
        raster.Flush();
        int wrong = 0;
        for (int y = 0; y < raster.Height(); ++y)
            for (int x = 0; x < raster.Width(); ++x) {
                const bool inside = x >= bounds.left && x < bounds.right && y >= bounds.top && y < bounds.bottom;
                const COLORREF want = inside ? source.GetPixel((x - size.offset) / size.scale, (y - size.offset) / size.scale)
                                             : RGB(255, 0, 255);
                wrong += raster.GetPixel(x, y) != want ? 1 : 0;
            }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(DesignImage, AtRunTimeTheControlDrawsNothing)
{
    CComPtr<CVexloCtrl> ctrl = MakeControl();
    CBitmap raster;
    ASSERT_TRUE(raster.CreateBitmap(111, 45));
    CDC dc(&raster);
    dc.FillSolidRect(RECT{0, 0, 111, 45}, RGB(1, 2, 3));
    EXPECT_FALSE(ctrl->DrawForContainer(&dc, RECT{0, 0, 111, 45}, FALSE));
    raster.Flush();
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 111; ++x)
            ASSERT_EQ(raster.GetPixel(x, y), RGB(1, 2, 3));
}
#endif
