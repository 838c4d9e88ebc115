// The label and LED widgets on a small window in memory: the LED's mask painting,
// its states and repaints; the label's link, clicks, cursor and colour request.
#include "about/label.h"
#include "about/led.h"
#include "platform/ui/shell.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Both fixtures build a green popup holding one static item, and the widget under test takes that
// item over by its id. The tests then drive it through setters or window messages and read the
// result back from the window's raster, or from the list of recorded shell requests. Green is the
// parent's own paint, so a green pixel inside the widget's area is one the widget left alone.
constexpr COLORREF kGreen = RGB(0x20, 0xA0, 0x40);
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kBlack = RGB(0, 0, 0);

// A top level that paints itself green and holds one static item.
class GreenWindow : public CGuiWnd {
protected:
    void OnPaint() override
    {
        CPaintDC dc(this);
        RECT r;
        GetClientRect(&r);
        dc.FillSolidRect(r, kGreen);
    }
};

// Counts paint messages, not changed pixels: a state without a picture still adds one although
// nothing new is drawn.
class CountingLed : public CLed {
public:
    int paints = 0;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_PAINT)
            ++paints;
        return CLed::WindowProc(message, wParam, lParam);
    }
};

// Repeats the same row of colours h times. The row should hold w entries, since x follows the list
// and not the width.
CBitmap Picture(int w, int h, std::initializer_list<COLORREF> row)
{
    CBitmap b;
    b.CreateBitmap(w, h);
    for (int y = 0; y < h; ++y) {
        int x = 0;
        for (COLORREF c : row)
            b.SetPixel(x++, y, c);
    }
    return b;
}

// The LED sits on item 7 at (2, 1), 4 x 2 pixels, on a green 8 x 4 window.
class LedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so the tests can rely on the
        // window and the item.
        ASSERT_TRUE(window.CreateGui(nullptr, RECT{0, 0, 8, 4}, WS_POPUP | WS_VISIBLE, 0, ""));
        ASSERT_TRUE(item.CreateGui(&window, RECT{2, 1, 6, 3}, WS_CHILD | WS_VISIBLE | SS_BITMAP, 7, ""));
    }
    COLORREF At(int x, int y) { return window.GetRaster().GetPixel(x, y); }
    // Reads only the upper of the LED's two rows; x 2 to 5 in the window are the LED's columns 0
    // to 3.
    std::vector<COLORREF> LedRow() { return {At(2, 1), At(3, 1), At(4, 1), At(5, 1)}; }

    GreenWindow window;
    CStatic item;
    CountingLed led;
    // Mask black in the middle two columns; the pictures white outside them, one with
    // a white pixel inside to show that the mask, not the AND, decides there.
    CBitmap mask = Picture(4, 2, {kWhite, kBlack, kBlack, kWhite});
    CBitmap red = Picture(4, 2, {kWhite, RGB(200, 0, 0), kWhite, kWhite});
    // Differs from red in both unmasked columns. ANDing it over a leftover RGB(200, 0, 0) would
    // give black in column 1 instead of RGB(0, 0, 200), so a repaint that doesn't clear the old
    // picture shows up.
    CBitmap blue = Picture(4, 2, {kWhite, RGB(0, 0, 200), RGB(0, 0, 100), kWhite});
};

TEST_F(LedTest, ThroughTheMaskThePictureShowsWhereItIsBlackAndTheBackgroundStaysWhereItIsWhite)
{
    ASSERT_TRUE(led.SubclassItem(7, &red, &blue, nullptr, &mask, &window));
    EXPECT_EQ(led.GetPictureSize(), (SIZE{4, 2}));
    window.UpdateWindow();
    // Columns 0 and 3 are white in the mask and keep the green; column 1 gives the red pixel, and
    // column 2 the picture's own white.
    EXPECT_EQ(LedRow(), (std::vector<COLORREF>{kGreen, RGB(200, 0, 0), kWhite, kGreen}));
    EXPECT_EQ(At(0, 0), kGreen);
}

TEST_F(LedTest, WithoutAMaskThePictureIsCopiedWhole)
{
    ASSERT_TRUE(led.SubclassItem(7, &red, nullptr, nullptr, nullptr, &window));
    window.UpdateWindow();
    EXPECT_EQ(LedRow(), (std::vector<COLORREF>{kWhite, RGB(200, 0, 0), kWhite, kWhite}));
}

TEST_F(LedTest, SetStatePaintsOnlyANewStateBelowTheCount)
{
    ASSERT_TRUE(led.SubclassItem(7, &red, &blue, nullptr, &mask, &window));
    window.UpdateWindow();
    // The first UpdateWindow has already been counted, so start again from zero.
    led.paints = 0;
    const std::vector<COLORREF> redRow = LedRow();

    led.SetState(3);  // at the count: nothing
    led.SetState(-1);
    EXPECT_EQ(led.GetState(), 0);
    led.SetState(0);  // the current state: no repaint
    EXPECT_EQ(led.paints, 0);
    EXPECT_EQ(LedRow(), redRow);

    led.SetState(1);
    // No UpdateWindow comes before this check: SetState has to repaint by itself.
    EXPECT_EQ(led.paints, 1);
    EXPECT_EQ(led.GetState(), 1);
    // Painted over what was there: the mask makes the middle the new picture exactly.
    EXPECT_EQ(LedRow(), (std::vector<COLORREF>{kGreen, RGB(0, 0, 200), RGB(0, 0, 100), kGreen}));

    led.SetState(2);  // a state without a picture paints nothing over the old one
    EXPECT_EQ(led.paints, 2);
    EXPECT_EQ(LedRow(), (std::vector<COLORREF>{kGreen, RGB(0, 0, 200), RGB(0, 0, 100), kGreen}));
}

TEST_F(LedTest, SubclassingAnItemThatIsNotThereFails)
{
    EXPECT_FALSE(led.SubclassItem(8, &red, nullptr, nullptr, nullptr, &window));
    EXPECT_FALSE(led.GetSafeHwnd());
}

// ---- CLabel -------------------------------------------------------------------------

class LabelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The hook is installed before anything that can fail, because TearDown runs even after a
        // failed SetUp and puts m_previous back. It captures this, so it must not outlive the
        // fixture.
        m_previous = SetShellExecuteHook([this](const ShellRequest& r) {
            opened.push_back(r);
            return SHELL_EXECUTE_OK;
        });
        ASSERT_TRUE(window.CreateGui(nullptr, RECT{0, 0, 120, 30}, WS_POPUP | WS_VISIBLE, 0, ""));
        // Covers x 10 to 109 and y 5 to 24 of the window: a click at (50, 10) lands on the label,
        // one at (2, 2) beside it.
        ASSERT_TRUE(item.CreateGui(&window, RECT{10, 5, 110, 25}, WS_CHILD | WS_VISIBLE | SS_CENTER, 5, "text"));
        ASSERT_TRUE(label.SubclassDlgItem(5, &window));
        // The cursor is shared by the tests, so clear it lest one left by an earlier test satisfy
        // a check.
        SetCursor(nullptr);
    }
    void TearDown() override { SetShellExecuteHook(std::move(m_previous)); }

    // Goes through the parent in the parent's coordinates, so the hit test decides who gets the
    // click.
    void Click(POINT p)
    {
        window.DeliverMouse(WM_LBUTTONDOWN, p, MK_LBUTTON);
        window.DeliverMouse(WM_LBUTTONUP, p, 0);
    }

    GreenWindow window;
    CStatic item;
    CLabel label;
    std::vector<ShellRequest> opened;

private:
    ShellExecuteHook m_previous;
};

TEST_F(LabelTest, StartsWithTheDefaultsAndTakesOverTheItem)
{
    EXPECT_EQ(label.GetWindowText(), "text");
    EXPECT_EQ(label.GetLabelTextColor(), GetSysColor(COLOR_WINDOWTEXT));
    EXPECT_EQ(label.GetLabelBkColor(), GetSysColor(COLOR_BTNFACE));
    EXPECT_EQ(label.GetLogFont().lfFaceName, DefaultGuiLogFont().lfFaceName);
    EXPECT_TRUE(label.IsLinkOn());
    EXPECT_EQ(label.GetLinkCursor(), nullptr);
    // The window was created through item, but both lookups must now lead to the label object.
    EXPECT_EQ(window.GetDlgItem(5), &label);
    EXPECT_EQ(CGuiWnd::FromHandle(label.GetSafeHwnd()), &label);
}

TEST_F(LabelTest, FontOperationsChangeTheDescription)
{
    label.SetFontName("Arial").SetFontSize(14).SetFontBold(TRUE).SetFontUnderline(TRUE);
    EXPECT_EQ(label.GetLogFont().lfFaceName, "Arial");
    // A negative lfHeight asks for a character height rather than a cell height; size 14 becomes
    // -14 without scaling.
    EXPECT_EQ(label.GetLogFont().lfHeight, -14);
    EXPECT_EQ(label.GetLogFont().lfWeight, FW_BOLD);
    EXPECT_EQ(label.GetLogFont().lfUnderline, 1);
    label.SetFontBold(FALSE).SetFontUnderline(FALSE);
    EXPECT_EQ(label.GetLogFont().lfWeight, FW_NORMAL);
    EXPECT_EQ(label.GetLogFont().lfUnderline, 0);
}

TEST_F(LabelTest, WithTheLinkOffClicksAreIgnoredAndGoToTheWindowBeneath)
{
    label.SetLink(FALSE, "www.qmx.example");
    // A static without SS_NOTIFY is transparent to the mouse, which is why the hit test below
    // finds the parent.
    EXPECT_EQ(label.GetStyle() & SS_NOTIFY, 0u);
    EXPECT_EQ(window.HitTest({50, 10}), &window);
    Click({50, 10});
    // Even a click that reaches it directly opens nothing.
    label.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    EXPECT_TRUE(opened.empty());
}

TEST_F(LabelTest, WithTheLinkOnAClickOpensTheTargetThroughTheShell)
{
    label.SetLink(TRUE, "mailto:info@qmx.example");
    EXPECT_NE(label.GetStyle() & SS_NOTIFY, 0u);
    EXPECT_EQ(window.HitTest({50, 10}), &label);
    Click({50, 10});
    // Fatal, because the lines below index the first request; it also holds a press and release to
    // a single opening.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].verb, "open");
    EXPECT_EQ(opened[0].file, "mailto:info@qmx.example");
    EXPECT_EQ(opened[0].parameters, "");
    EXPECT_EQ(opened[0].directory, "");
    EXPECT_EQ(opened[0].showCommand, SW_SHOWNORMAL);
    Click({2, 2});  // beside the label
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(LabelTest, TheLinkCursorShowsOnlyWhenOneIsLoaded)
{
    label.SetLink(TRUE, "www.qmx.example");
    window.DeliverMouse(WM_MOUSEMOVE, {50, 10}, 0);
    EXPECT_EQ(GetCursor(), LoadStandardCursor(IDC_ARROW));  // none loaded: the normal cursor

    label.SetLinkCursor(104);
    // Fatal, because the cursor is dereferenced below.
    ASSERT_NE(label.GetLinkCursor(), nullptr);
    window.DeliverMouse(WM_MOUSEMOVE, {50, 10}, 0);
    EXPECT_EQ(GetCursor(), label.GetLinkCursor());
    EXPECT_EQ(GetCursor()->id, 104u);
    EXPECT_EQ(GetCursor()->width, 32);
    window.DeliverMouse(WM_MOUSEMOVE, {2, 2}, 0);  // off the label
    EXPECT_EQ(GetCursor(), LoadStandardCursor(IDC_ARROW));

    // A failed load must also drop cursor 104, not keep showing it.
    label.SetLinkCursor(9999);  // no such resource: none loaded
    window.DeliverMouse(WM_MOUSEMOVE, {50, 10}, 0);
    EXPECT_EQ(GetCursor(), LoadStandardCursor(IDC_ARROW));
}

TEST_F(LabelTest, TheReflectedColourRequestPaintsInTheLabelsFontAndColours)
{
    label.SetLabelBkColor(RGB(255, 255, 0)).SetText("WWWWWW").SetLabelTextColor(RGB(0, 0, 160));
    window.Invalidate();
    window.UpdateWindow();
    CBitmap& raster = window.GetRaster();
    int background = 0, text = 0;
    // The loops cover the label's whole rectangle, 100 x 20 = 2000 pixels.
    for (int y = 5; y < 25; ++y) {
        for (int x = 10; x < 110; ++x) {
            background += raster.GetPixel(x, y) == RGB(255, 255, 0);
            const COLORREF p = raster.GetPixel(x, y);
            // The text colour passes with 160 > 0 + 50. Yellow fails with 0 > 305, and so does the
            // parent's green with 64 > 82. An even blend, about (127, 127, 80), fails too, so only
            // pixels that are mostly text count.
            text += GetBValue(p) > GetRValue(p) + 50;  // the text colour, edges blended into yellow
        }
    }
    // More than half of the 2000 pixels must be pure background.
    EXPECT_GT(background, 1000);
    EXPECT_GT(text, 40);
    EXPECT_EQ(raster.GetPixel(5, 5), kGreen);  // outside the label the window's own paint
}

TEST(Shell, AnAddressThatStartsWithWwwOpensAsAWebAddress)
{
    // Only the target without a scheme gets one; the mail address and the file path come back
    // unchanged.
    EXPECT_EQ(ShellOpenTarget("www.qmx.example"), "http://www.qmx.example");
    EXPECT_EQ(ShellOpenTarget("mailto:info@qmx.example"), "mailto:info@qmx.example");
    EXPECT_EQ(ShellOpenTarget("/tmp/file.txt"), "/tmp/file.txt");
}

} // namespace
