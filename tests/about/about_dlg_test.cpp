// The About box painted into its raster: the band for several widths (one-pixel
// stripes when the band is narrower than 64 pixels), the layout of template 100 in
// pixels, the widgets as OnInitDialog sets them up, the texts, and how DoModal ends
// through the dialog hook and without a display.
#include "about/about_dlg.h"
#include "platform/ui/dialog_hook.h"
#include "support/display_variable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kBlue = RGB(0, 0, 255);

// The band as the box paints it, stated per pixel column: white from b, stripes of s
// leftwards from b - s while their left edge is beyond s, blue for the rest.
COLORREF ExpectedBandColour(LONG x, LONG W)
{
    const LONG b = 5 * W / 48;
    // For b below 64 the division gives 0; without the lower bound of 1 the loop below would never
    // move left. W = 1400 gives b = 145 and s = 2, W = 2100 gives b = 218 and s = 3.
    const LONG s = std::max<LONG>(1, b / 64);
    if (x >= b)
        return kWhite;
    // Walks the stripes from right to left, so the first one whose left edge is not beyond x
    // contains x. The loop stops once left reaches s, which leaves the leftmost columns blue: with
    // b = 5 and s = 1 the edges are 4, 3, 2, and columns 0 and 1 stay blue.
    LONG left = b - s;
    for (LONG k = 1; left > s; ++k, left -= s) {
        if (x >= left) {
            // The quotient is truncated before the subtraction, so the colour rounds up: for b =
            // 10 and s = 1, k = 1 gives 255 - 25 = 230 and k = 8 gives 255 - 204 = 51.
            const auto rg = static_cast<BYTE>(255 - (255 * s * k) / b);
            return RGB(rg, rg, 255);
        }
    }
    return kBlue;
}


// Installs a hook for one scope. The replaced hook is put back by the destructor, so an ASSERT
// that leaves a test early does not leak its hook into the next test.
class ScopedDialogHook {
public:
    explicit ScopedDialogHook(DialogHook hook) : m_previous(SetDialogHook(std::move(hook))) {}
    ~ScopedDialogHook() { SetDialogHook(std::move(m_previous)); }

private:
    DialogHook m_previous;
};

TEST(AboutBand, SmallWidthsGiveTheseColumns)
{
    struct Case {
        LONG W;
        std::vector<COLORREF> columns;  // x = 0, 1, ...
    };
    // W = 48: b = 5, s = 1: stripes at 4, 3, 2 (k = 1, 2, 3), blue below.
    // W = 96: b = 10, s = 1: 255 - 25.5k.
    const Case cases[] = {
        {48, {kBlue, kBlue, RGB(102, 102, 255), RGB(153, 153, 255), RGB(204, 204, 255), kWhite, kWhite}},
        {96, {kBlue, kBlue, RGB(51, 51, 255), RGB(77, 77, 255), RGB(102, 102, 255), RGB(128, 128, 255),
              RGB(153, 153, 255), RGB(179, 179, 255), RGB(204, 204, 255), RGB(230, 230, 255), kWhite}},
    };
    for (const Case& c : cases) {
        CBitmap b;
        ASSERT_TRUE(b.CreateBitmap(c.W, 2));
        CDC dc(&b);
        // Painted straight into a bitmap, without a dialog, so the width can be chosen freely.
        PaintAboutBand(dc, c.W, 2);
        // Row 1 is the lower of the two rows, so the band must also reach the bottom edge.
        for (std::size_t x = 0; x < c.columns.size(); ++x)
            EXPECT_EQ(b.GetPixel(static_cast<int>(x), 1), c.columns[x]) << "W " << c.W << " x " << x;
    }
}

class AboutBoxPicture : public ::testing::TestWithParam<LONG> {};

// Read back from the dialog's own raster, in the rows the logos and texts leave free.
TEST_P(AboutBoxPicture, TheBandHasItsStripesAndColours)
{
    CAboutDlg dlg;
    ASSERT_TRUE(dlg.CreateFromTemplate());
    RECT size;
    dlg.GetClientRect(&size);
    // Parameter 0 keeps the width the template gave the box.
    const LONG W = GetParam() > 0 ? GetParam() : size.right;
    // Resized before painting, because the raster is expected to have the new width.
    dlg.MoveWindow(RECT{0, 0, W, size.bottom});
    const CBitmap& raster = dlg.PaintToRaster();
    ASSERT_EQ(raster.Width(), W);
    const LONG b = 5 * W / 48;
    const LONG s = std::max<LONG>(1, b / 64);
    // Counts colour changes between neighbouring columns of the top row, not the stripes
    // themselves. The check after the loop asks for about half of the boundaries: W = 1400 has b /
    // s - 2 = 70, so at least 35 changes.
    int stripes = 0;
    // Goes 20 columns past the band to check that white starts exactly at b; the minimum keeps x
    // inside the raster.
    for (LONG x = 0; x < std::min<LONG>(W, b + 20); ++x) {
        for (LONG y : {LONG{0}, size.bottom - 1}) {
            ASSERT_EQ(raster.GetPixel(x, y), ExpectedBandColour(x, W)) << "W " << W << " x " << x << " y " << y;
        }
        stripes += x > 0 && raster.GetPixel(x, 0) != raster.GetPixel(x - 1, 0);
    }
    if (b < 64) {
        EXPECT_EQ(s, 1);
    }
    // Every stripe boundary is a colour step (some neighbouring stripes round alike).
    EXPECT_GE(stripes, std::min<LONG>(b / s - 2, 255) / 2) << "W " << W;
    dlg.DestroyWindow();
}

// 0: the template's own width (a band below 64 pixels, one-pixel stripes);
// 300 a narrower box; 1400 and 2100 bands with two- and three-pixel stripes.
INSTANTIATE_TEST_SUITE_P(, AboutBoxPicture, ::testing::Values(0, 300, 1400, 2100));

TEST(AboutBox, StartsWithTheDefaultTexts)
{
    CAboutDlg dlg;
    EXPECT_EQ(dlg.GetModuleName(), "TALMO ISDN Telefonhybrid");
    EXPECT_EQ(dlg.GetVersion(), "1.0");
    EXPECT_EQ(dlg.GetYear(), "2012");
    // Only the first line is compared. If the text had no line break, find would give npos and
    // substr the whole text.
    EXPECT_EQ(dlg.GetVersionText().substr(0, dlg.GetVersionText().find('\n')), "TALMO ISDN Telefonhybrid Version 1.0");
}

TEST(AboutBox, ItemsSitAtTheirTemplatePositionsInPixels)
{
    CAboutDlg dlg;
    ASSERT_TRUE(dlg.CreateFromTemplate());
    const SIZE units = dlg.GetBaseUnits();
    // Takes position and size as a template states them and maps the edges, not the size: (124,
    // 221, 50, 14) becomes the rectangle 124, 221, 174, 235 before mapping.
    auto px = [&](LONG x, LONG y, LONG w, LONG h) {
        RECT r{x, y, x + w, y + h};
        dlg.MapDialogRect(&r);
        return r;
    };
    auto rectOf = [&](UINT id) {
        RECT r{};
        dlg.GetDlgItem(id)->GetWindowRect(&r);
        return r;
    };
    RECT client;
    dlg.GetClientRect(&client);
    EXPECT_EQ(client, px(0, 0, 300, 262));
    // Checks the width without MapDialogRect, which every other expectation here relies on. A
    // horizontal dialog unit is a quarter of the base width, so cx = 6 gives 1802 / 4 = 450.
    EXPECT_EQ(client.right, (300 * units.cx + 2) / 4);
    EXPECT_EQ(rectOf(1), px(124, 221, 50, 14));
    EXPECT_EQ(rectOf(1022), px(39, 124, 220, 62));
    EXPECT_EQ(rectOf(1023), px(12, 53, 274, 64));
    EXPECT_EQ(rectOf(1024), px(76, 12, 148, 30));
    EXPECT_EQ(rectOf(1025), px(196, 223, 97, 33));
    EXPECT_EQ(rectOf(1000), px(79, 189, 140, 11));
    EXPECT_EQ(rectOf(1001), px(79, 201, 140, 11));
    // Items 1022 and 1023 stay hidden; their rectangles mark the areas in which
    // TextsAreDrawnInTheirAreas looks for the painted texts.
    EXPECT_FALSE(dlg.GetDlgItem(1022)->IsWindowVisible());
    EXPECT_FALSE(dlg.GetDlgItem(1023)->IsWindowVisible());
    EXPECT_EQ(dlg.GetDlgItem(1)->GetWindowText(), "OK");
    dlg.DestroyWindow();
}

TEST(AboutBox, InitDialogSetsUpTheLabelsAndLogos)
{
    CAboutDlg dlg;
    ASSERT_TRUE(dlg.CreateFromTemplate());
    struct Expected {
        CLabel* label;
        UINT id;
        const char* text;
        const char* target;
    };
    for (const Expected& e : {Expected{&dlg.GetWebLabel(), 1000, "Internet: www.qmx.example", "www.qmx.example"},
                              Expected{&dlg.GetMailLabel(), 1001, "E-Mail: info@qmx.example",
                                       "mailto:info@qmx.example"}}) {
        CLabel& l = *e.label;
        // Compares addresses: the control found by its id must be the dialog's own label object,
        // not a separate wrapper for the same item.
        EXPECT_EQ(dlg.GetDlgItem(e.id), &l);
        EXPECT_EQ(l.GetWindowText(), e.text);
        EXPECT_EQ(l.GetLinkTarget(), e.target);
        EXPECT_TRUE(l.IsLinkOn());
        // A static control without SS_NOTIFY does not report clicks to its parent.
        EXPECT_NE(l.GetStyle() & SS_NOTIFY, 0u);
        EXPECT_EQ(l.GetLogFont().lfFaceName, "Arial");
        // A negative height asks for the character height; a positive one would mean the cell
        // height including internal leading.
        EXPECT_EQ(l.GetLogFont().lfHeight, -14);
        EXPECT_EQ(l.GetLogFont().lfWeight, FW_BOLD);
        EXPECT_EQ(l.GetLogFont().lfUnderline, 1);
        EXPECT_EQ(l.GetLabelTextColor(), RGB(0, 0, 0));
        EXPECT_EQ(l.GetLabelBkColor(), kWhite);
        // ASSERT rather than EXPECT, since the next line dereferences the pointer.
        ASSERT_NE(l.GetLinkCursor(), nullptr);
        EXPECT_EQ(l.GetLinkCursor()->id, 104u);
    }
    EXPECT_EQ(dlg.GetDlgItem(1024), &dlg.GetLogo(0));
    EXPECT_EQ(dlg.GetDlgItem(1025), &dlg.GetLogo(1));
    EXPECT_EQ(dlg.GetLogo(0).GetState(), 0);
    EXPECT_EQ(dlg.GetLogo(0).GetPictureSize(), (SIZE{222, 48}));
    EXPECT_EQ(dlg.GetLogo(1).GetPictureSize(), (SIZE{145, 53}));
    dlg.DestroyWindow();
}

TEST(AboutBox, TheLogosAreDrawnThroughTheirMasksAtTheItemsTopLeftCorners)
{
    CAboutDlg dlg;
    ASSERT_TRUE(dlg.CreateFromTemplate());
    const CBitmap& raster = dlg.PaintToRaster();
    // Loaded separately from the resources, so the reference does not come from the dialog being
    // tested. The loops sample every third row and column, and the unscaled offsets also show that
    // the picture is not stretched.
    CBitmap logo;
    ASSERT_TRUE(logo.LoadBitmap(131));
    RECT item;
    dlg.GetDlgItem(1024)->GetWindowRect(&item);
    // On the white part of the box the masked logo looks exactly like the picture.
    for (int y = 0; y < logo.Height(); y += 3)
        for (int x = 0; x < logo.Width(); x += 3)
            ASSERT_EQ(raster.GetPixel(item.left + x, item.top + y), logo.GetPixel(x, y)) << x << "," << y;
    dlg.DestroyWindow();
}

TEST(AboutBox, TextsAreDrawnInTheirAreas)
{
    CAboutDlg dlg;
    dlg.SetModuleName("TALMO Touch Communication Module");
    ASSERT_TRUE(dlg.CreateFromTemplate());
    const CBitmap& raster = dlg.PaintToRaster();
    // Counts pixels whose red and blue are both below 64. Testing blue as well keeps the band out
    // of the count, since its blue is 255 in every stripe.
    auto darkPixelsIn = [&](UINT id) {
        RECT r;
        dlg.GetDlgItem(id)->GetWindowRect(&r);
        int dark = 0;
        for (LONG y = r.top; y < r.bottom; ++y)
            for (LONG x = r.left; x < r.right; ++x)
                dark += GetRValue(raster.GetPixel(x, y)) < 64 && GetBValue(raster.GetPixel(x, y)) < 64;
        return dark;
    };
    // The limits are lower bounds: they show that text was drawn without fixing the exact shape of
    // the glyphs.
    EXPECT_GT(darkPixelsIn(1022), 300);  // the address block
    EXPECT_GT(darkPixelsIn(1023), 300);  // the version text
    EXPECT_GT(darkPixelsIn(1000), 100);  // the web label
    EXPECT_GT(darkPixelsIn(1001), 100);
    dlg.DestroyWindow();
}

TEST(AboutBox, TheHookGetsThePaintedBoxAndItsAnswerEndsDoModal)
{
    // Declared before the hook that captures it by reference, so it outlives the hook.
    int calls = 0;
    // Uses EXPECT throughout: a fatal ASSERT returns without a value, which does not compile in a
    // lambda returning int.
    ScopedDialogHook hook([&](const ShownDialog& shown) {
        ++calls;
        EXPECT_EQ(shown.name, "About");
        EXPECT_NE(dynamic_cast<CAboutDlg*>(shown.dialog), nullptr);
        EXPECT_NE(shown.image, nullptr);
        EXPECT_TRUE(static_cast<bool>(shown.savePng));
        return 2;  // IDCANCEL
    });
    CAboutDlg dlg;
    // The hook leaves the dialog open, so its answer 2 becomes the result.
    EXPECT_EQ(dlg.DoModal(), 2);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(dlg.GetSafeHwnd());  // destroyed on return
}

TEST(AboutBox, OkEnterAndEscapeEndTheDialog)
{
    struct Case {
        const char* name;
        std::function<void(CAboutDlg&)> act;
        int result;
    };
    // Each action runs inside the hook, while DoModal is under way. A result of 1 or 2 means the
    // action ended the dialog; 42 means it stayed open and the hook's own answer was used.
    const Case cases[] = {
        {"click on OK",
         [](CAboutDlg& d) {
             RECT ok;
             d.GetDlgItem(1)->GetWindowRect(&ok);
             // The middle of the button, so that press and release both fall inside it.
             const POINT centre{(ok.left + ok.right) / 2, (ok.top + ok.bottom) / 2};
             d.DeliverMouse(WM_LBUTTONDOWN, centre, MK_LBUTTON);
             d.DeliverMouse(WM_LBUTTONUP, centre, 0);
         },
         1},
        {"Enter", [](CAboutDlg& d) { d.DeliverKey(VK_RETURN); }, 1},
        {"Escape", [](CAboutDlg& d) { d.DeliverKey(VK_ESCAPE); }, 2},
        {"close request", [](CAboutDlg& d) { d.SendMessage(WM_CLOSE); }, 2},
        {"press on OK, release beside it", [](CAboutDlg& d) {
             // The press lands 2 pixels inside the button and the release 20 pixels outside its
             // corner. That is no click, so the dialog must stay open and 42 come back.
             RECT ok;
             d.GetDlgItem(1)->GetWindowRect(&ok);
             d.DeliverMouse(WM_LBUTTONDOWN, {ok.left + 2, ok.top + 2}, MK_LBUTTON);
             d.DeliverMouse(WM_LBUTTONUP, {ok.left - 20, ok.top - 20}, 0);
         },
         42},
    };
    for (const Case& c : cases) {
        // Created anew for each case, so the previous hook is back before the next action is
        // installed.
        ScopedDialogHook hook([&](const ShownDialog& shown) {
            auto* about = dynamic_cast<CAboutDlg*>(shown.dialog);
            c.act(*about);
            return 42;  // what the hook answers when the dialog did not end itself
        });
        CAboutDlg dlg;
        EXPECT_EQ(dlg.DoModal(), c.result) << c.name;
    }
}

TEST(AboutBox, WithoutADisplayOrHookTheDefaultSaysSoAndAnswersOk)
{
    // No hook is installed here, and the tests above put back the ones they replaced, so DoModal
    // has to take its default path.
    ScopedDisplayVariable none(std::nullopt);
    ::testing::internal::CaptureStderr();
    CAboutDlg dlg;
    const auto result = dlg.DoModal();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The same value as a click on OK, so a caller goes on as if the box had been confirmed.
    EXPECT_EQ(result, 1);
    EXPECT_NE(err.find("About box shown"), std::string::npos) << err;
}

TEST(AboutBox, AMissingTemplateCannotBeShown)
{
    class NoTemplate : public CDialog {
    public:
        // An id for which no dialog template is expected, so creation fails before any box can be
        // shown.
        NoTemplate() : CDialog(4242) {}
    } dlg;
    // The failure value differs from the answers 1 for OK and 2 for cancel, so a caller can tell
    // them apart.
    EXPECT_EQ(dlg.DoModal(), -1);
}

} // namespace
