// Text through Pango in fontconfig's faces: placement in the rectangle (centred,
// wrapped, clipped), colour, transparent and opaque backgrounds, underline, the
// height conventions of LOGFONT and the dialog base units.
#include "platform/gdi/dc.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// The bounding box of pixels that differ from the background colour.
struct Ink {
    // Starts inside out, so the first ink pixel sets all four sides. With no ink it stays that
    // way, so ask Any() before trusting the box.
    RECT box{0x7FFFFFFF, 0x7FFFFFFF, -1, -1};
    int count = 0;
    bool Any() const { return count > 0; }
};

// A pixel counts as ink as soon as it differs at all from the background, faint antialiased edges
// included.
Ink FindInk(const CBitmap& b, COLORREF background)
{
    Ink ink;
    for (int y = 0; y < b.Height(); ++y) {
        for (int x = 0; x < b.Width(); ++x) {
            if (b.GetPixel(x, y) == background)
                continue;
            ++ink.count;
            ink.box.left = std::min<LONG>(ink.box.left, x);
            ink.box.top = std::min<LONG>(ink.box.top, y);
            // Right and bottom are exclusive: a lone pixel at (5,7) gives the box 5, 7, 6, 8.
            ink.box.right = std::max<LONG>(ink.box.right, x + 1);
            ink.box.bottom = std::max<LONG>(ink.box.bottom, y + 1);
        }
    }
    return ink;
}

struct Canvas {
    explicit Canvas(int w, int h, COLORREF bg = RGB(255, 255, 255)) : background(bg)
    {
        bitmap.CreateBitmap(w, h);
        dc.SelectObject(&bitmap);
        dc.FillSolidRect(RECT{0, 0, w, h}, bg);
        font.CreateFontIndirect(&lf);
        dc.SelectObject(&font);
    }
    // Recreates the font inside the CFont that the context already has selected and does not
    // select it again. The underline test relies on the context drawing with the new one.
    void UseFont(const LOGFONT& f)
    {
        lf = f;
        font.CreateFontIndirect(&lf);
    }
    CBitmap bitmap;
    CDC dc;
    LOGFONT lf{-14, 0, FW_NORMAL, 0, 0, "Arial"};
    CFont font;
    COLORREF background;
};

TEST(Faces, ArialStandsInAsLiberationSansAndEveryFaceResolvesToAnInstalledOne)
{
    EXPECT_EQ(StandInFace("Arial"), "Liberation Sans");
    // Which face stands in is left open here; there just has to be one.
    EXPECT_FALSE(StandInFace("MS Sans Serif").empty());
    EXPECT_EQ(StandInFace("Liberation Sans"), "Liberation Sans");
}

// Draws the text transparent on a fresh white canvas: the ink it left and the height
// DrawText returned.
struct Drawn {
    Ink ink;
    int height = 0;
};
// The rectangle comes by value, so whatever DrawText writes to it stays in this copy.
Drawn DrawOnCanvas(int w, int h, std::string_view text, RECT r, UINT format)
{
    Canvas c(w, h);
    c.dc.SetBkMode(TRANSPARENT);
    Drawn d;
    d.height = c.dc.DrawText(text, &r, format);
    d.ink = FindInk(c.bitmap, c.background);
    return d;
}

TEST(DrawText, CentresEachLineInTheRectangleAndWrapsAtWords)
{
    const Ink one = DrawOnCanvas(300, 120, "Short", RECT{50, 10, 250, 110}, DT_CENTER | DT_WORDBREAK).ink;
    ASSERT_TRUE(one.Any());
    const LONG middle = (one.box.left + one.box.right) / 2;
    // The rectangle runs from 50 to 250, so its middle is 150. The tolerance allows for rounding
    // and for uneven space beside the letters.
    EXPECT_NEAR(middle, 150, 3);
    EXPECT_GE(one.box.top, 10);

    const Drawn many = DrawOnCanvas(300, 120, "several words that cannot fit on one line", RECT{100, 0, 180, 120},
                                    DT_CENTER | DT_WORDBREAK);
    EXPECT_GE(many.ink.box.left, 100);
    EXPECT_LE(many.ink.box.right, 180);
    EXPECT_GT(many.height, 3 * 14);  // at least four lines of a 14-pixel face
}

TEST(DrawText, ClipsToTheRectangleUnlessNoClipAndBreaksAtNewlines)
{
    const char* longLine = "a long line that runs on";
    EXPECT_LE(DrawOnCanvas(200, 60, longLine, RECT{10, 10, 40, 40}, DT_LEFT | DT_SINGLELINE).ink.box.right, 40);
    // Same text and rectangle as above, so the flag alone lets the ink run past 40.
    EXPECT_GT(DrawOnCanvas(200, 60, longLine, RECT{10, 10, 40, 40}, DT_LEFT | DT_SINGLELINE | DT_NOCLIP).ink.box.right,
              100);

    Canvas lines(200, 80);
    lines.dc.SetBkMode(TRANSPARENT);
    RECT all{0, 0, 200, 80};
    // DT_CALCRECT writes the measured size into the rectangle, so a copy is used and reset before
    // the second measurement.
    RECT measure = all;
    lines.dc.DrawText("one", &measure, DT_CALCRECT);
    const LONG oneLine = measure.Height();
    measure = all;
    lines.dc.DrawText("one\r\n\r\nthree", &measure, DT_CALCRECT);
    // Each CRLF is one break and the empty line between them has full height: three lines.
    // Counting CR and LF apart would give five.
    EXPECT_EQ(measure.Height(), 3 * oneLine);
    EXPECT_FALSE(FindInk(lines.bitmap, lines.background).Any());  // measuring draws nothing
}

TEST(DrawText, UsesTheTextColourAndPaintsTheBackgroundOnlyWhenOpaque)
{
    Canvas transparent(120, 30);
    transparent.dc.SetBkMode(TRANSPARENT);
    transparent.dc.SetTextColor(RGB(200, 0, 0));
    RECT r{0, 0, 120, 30};
    transparent.dc.DrawText("Red", &r, DT_LEFT);
    bool sawRed = false;
    bool sawOther = false;
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 120; ++x) {
            const COLORREF p = transparent.bitmap.GetPixel(x, y);
            // At least one pixel must be covered fully. One covered by half comes out near
            // RGB(228, 128, 128): red stays at 200 or more and green equals blue, which coloured
            // fringes would break.
            sawRed |= p == RGB(200, 0, 0);
            // antialiased edges blend red into white; nothing else appears
            sawOther |= p != RGB(255, 255, 255) && (GetRValue(p) < 200 || GetGValue(p) != GetBValue(p));
        }
    }
    EXPECT_TRUE(sawRed);
    EXPECT_FALSE(sawOther);

    Canvas opaque(120, 30);
    opaque.dc.SetBkMode(OPAQUE);
    opaque.dc.SetBkColor(RGB(0, 0, 255));
    opaque.dc.DrawText("Red", &r, DT_LEFT);
    // A pixel near the corner of the text, clear of the letters, shows the background colour.
    EXPECT_EQ(opaque.bitmap.GetPixel(1, 1), RGB(0, 0, 255));
}

TEST(DrawText, UnderlineAddsARowOfInkBelowTheLetters)
{
    // Both runs share text, face and rectangle, so a difference in ink comes from the underline
    // alone.
    auto inkRows = [](bool underline) {
        Canvas c(200, 40);
        LOGFONT lf{-14, 0, FW_NORMAL, 0, static_cast<BYTE>(underline ? 1 : 0), "Arial"};
        c.UseFont(lf);
        c.dc.SetBkMode(TRANSPARENT);
        RECT r{0, 0, 200, 40};
        c.dc.DrawText("acme", &r, DT_LEFT);  // no descenders
        return FindInk(c.bitmap, c.background);
    };
    const Ink plain = inkRows(false);
    const Ink underlined = inkRows(true);
    EXPECT_GT(underlined.box.bottom, plain.box.bottom);
    EXPECT_GT(underlined.count, plain.count);
}

TEST(Fonts, NegativeHeightIsTheCharacterHeightAndPositiveTheCell)
{
    CDC dc;
    CFont character, cell;
    LOGFONT lf{-20, 0, FW_NORMAL, 0, 0, "Arial"};
    character.CreateFontIndirect(&lf);
    // The same font with the sign turned: -20 measures the character, 20 the whole cell with its
    // extra room above and below.
    lf.lfHeight = 20;
    cell.CreateFontIndirect(&lf);
    TEXTMETRIC big, small;
    dc.SelectObject(&character);
    dc.GetTextMetrics(&big);
    dc.SelectObject(&cell);
    dc.GetTextMetrics(&small);
    EXPECT_NEAR(small.tmHeight, 20, 1);
    EXPECT_GT(big.tmHeight, small.tmHeight);  // the cell of a 20-pixel character is taller than 20
    const SIZE boldWidth = [&] {
        LOGFONT b{-20, 0, FW_BOLD, 0, 0, "Arial"};
        CFont f;
        f.CreateFontIndirect(&b);
        dc.SelectObject(&f);
        return dc.GetTextExtent("Weight");
    }();
    // The bold font ended with the lambda, so the context gets a living font before it measures
    // again.
    dc.SelectObject(&character);
    EXPECT_GT(boldWidth.cx, dc.GetTextExtent("Weight").cx);
}

TEST(Fonts, DialogBaseUnitsComeFromTheAverageLetterWidthAndTheHeight)
{
    const SIZE units = DialogBaseUnits(LOGFONT{PointsToHeight(8), 0, FW_NORMAL, 0, 0, "MS Sans Serif"});
    // Ranges and not exact numbers, because the metrics come from the face that stands in for MS
    // Sans Serif.
    EXPECT_GE(units.cx, 5);
    EXPECT_LE(units.cx, 8);
    EXPECT_GE(units.cy, 12);
    EXPECT_LE(units.cy, 15);
    // 8 points at 96 dots to the inch are 8 * 96 / 72 = 10.67, rounded to 11 and negative for a
    // character height.
    EXPECT_EQ(PointsToHeight(8), -11);
}

} // namespace
