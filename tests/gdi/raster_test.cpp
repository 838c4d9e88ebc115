// The device context on rasters in memory: BitBlt's raster operations bit by bit,
// clipping at the edges of both bitmaps, StretchBlt's plain copy, fills, PNG.
#include "platform/gdi/dc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Draws into small bitmaps and compares exact pixels, so that a wrong bit, edge or offset shows.
// Filled makes a bitmap of one colour; a test binds it to a CDC, draws through the context and
// reads the result back from the bitmap itself. The raster operations run as one parameterised
// test over a table of RopCase rows, while the PNG test goes through a temporary file. The
// resource tests load pictures and masks by number and check what drawing through a mask needs of
// them.
CBitmap Filled(int w, int h, COLORREF colour)
{
    CBitmap b;
    EXPECT_TRUE(b.CreateBitmap(w, h));
    CDC dc(&b);
    dc.FillSolidRect(RECT{0, 0, w, h}, colour);
    return b;
}

struct RopCase {
    const char* name;
    DWORD rop;
    COLORREF expected;  // of destination 0x3366CC (as RGB 0xCC,0x66,0x33 ...) with source below
};

// GoogleTest finds this by argument-dependent lookup and prints the name, not the raw bytes of the
// struct, when a case fails.
void PrintTo(const RopCase& c, std::ostream* os) { *os << c.name; }

// Destination RGB(0x33, 0x66, 0xCC), source RGB(0x0F, 0xF0, 0x55).
constexpr COLORREF kDst = RGB(0x33, 0x66, 0xCC);
// In each channel the two colours meet in all four bit pairs (0/0, 0/1, 1/0, 1/1). Red is 00110011
// against 00001111, so one pixel tests the whole truth table of an operation.
constexpr COLORREF kSrc = RGB(0x0F, 0xF0, 0x55);

class RasterOperation : public ::testing::TestWithParam<RopCase> {};

TEST_P(RasterOperation, CombinesEveryBitOfEveryChannel)
{
    CBitmap dst = Filled(3, 2, kDst);
    CBitmap src = Filled(3, 2, kSrc);
    CDC d(&dst), s(&src);
    ASSERT_TRUE(d.BitBlt(0, 0, 3, 2, &s, 0, 0, GetParam().rop));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(dst.GetPixel(x, y), GetParam().expected) << GetParam().name << " at " << x << "," << y;
}

// MERGEPAINT ORs the destination with the inverted source: red 0x0F inverts to 0xF0, and 0x33 |
// 0xF0 gives 0xF3. The lambda turns the case name into the test name, so names must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(, RasterOperation,
                         ::testing::Values(RopCase{"SRCCOPY", SRCCOPY, kSrc},
                                           RopCase{"SRCAND", SRCAND, RGB(0x33 & 0x0F, 0x66 & 0xF0, 0xCC & 0x55)},
                                           RopCase{"SRCPAINT", SRCPAINT, RGB(0x33 | 0x0F, 0x66 | 0xF0, 0xCC | 0x55)},
                                           RopCase{"SRCINVERT", SRCINVERT, RGB(0x33 ^ 0x0F, 0x66 ^ 0xF0, 0xCC ^ 0x55)},
                                           RopCase{"MERGEPAINT", MERGEPAINT,
                                                   RGB(0x33 | 0xF0, 0x66 | 0x0F, 0xCC | 0xAA)},
                                           RopCase{"NOTSRCCOPY", NOTSRCCOPY, RGB(0xF0, 0x0F, 0xAA)},
                                           RopCase{"BLACKNESS", BLACKNESS, RGB(0, 0, 0)},
                                           RopCase{"WHITENESS", WHITENESS, RGB(255, 255, 255)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BitBlt, MaskThenPictureShowsThePictureWhereTheMaskIsBlackAndKeepsTheBackgroundElsewhere)
{
    // A 4x1 strip: background grey-green, mask black in the middle two pixels, the
    // picture dark red there and white (as it must be) outside.
    const COLORREF background = RGB(0x80, 0xA0, 0x40);
    CBitmap screen = Filled(4, 1, background);
    CBitmap mask = Filled(4, 1, RGB(255, 255, 255));
    CBitmap picture = Filled(4, 1, RGB(255, 255, 255));
    for (int x : {1, 2}) {
        mask.SetPixel(x, 0, RGB(0, 0, 0));
        picture.SetPixel(x, 0, x == 1 ? RGB(0x90, 0x10, 0x10) : RGB(255, 255, 255));  // white inside stays white
    }
    CDC d(&screen), m(&mask), p(&picture);
    // The inverted mask is ORed in: black turns the pixel white, white leaves it as it was. This
    // has to come first; after the AND it would wipe the picture's two middle pixels to white.
    d.BitBlt(0, 0, 4, 1, &m, 0, 0, MERGEPAINT);
    // White keeps what is there, so the background outside survives. In pixel 1 the white left by
    // the mask ANDed with 0x90, 0x10, 0x10 gives the picture's own colour.
    d.BitBlt(0, 0, 4, 1, &p, 0, 0, SRCAND);
    EXPECT_EQ(screen.GetPixel(0, 0), background);
    EXPECT_EQ(screen.GetPixel(1, 0), RGB(0x90, 0x10, 0x10));
    EXPECT_EQ(screen.GetPixel(2, 0), RGB(255, 255, 255));  // without the mask AND would show the background
    EXPECT_EQ(screen.GetPixel(3, 0), background);
}

TEST(BitBlt, LeavesOutWhatLiesOutsideEitherBitmapOrTheClipAndHonoursTheOrigin)
{
    CBitmap dst = Filled(4, 4, RGB(0, 0, 0));
    CBitmap src = Filled(2, 2, RGB(9, 9, 9));
    CDC d(&dst), s(&src);
    d.SetViewportOrg(1, 1);
    // Asks for 4x4 from a 2x2 source placed at (2,2) logical = (3,3) device: only (3,3) exists.
    ASSERT_TRUE(d.BitBlt(2, 2, 4, 4, &s, 0, 0, SRCCOPY));
    EXPECT_EQ(dst.GetPixel(3, 3), RGB(9, 9, 9));
    // This pixel would be coloured if the origin were ignored.
    EXPECT_EQ(dst.GetPixel(2, 2), RGB(0, 0, 0));
    d.SetViewportOrg(0, 0);
    // The origin is back at zero, so logical and device coordinates agree for the clip. It is one
    // column wide, and of the two columns copied next column 0 alone may change.
    d.SetClipRect(RECT{0, 0, 1, 4});
    ASSERT_TRUE(d.BitBlt(0, 0, 2, 2, &s, 0, 0, SRCCOPY));
    EXPECT_EQ(dst.GetPixel(0, 0), RGB(9, 9, 9));
    EXPECT_EQ(dst.GetPixel(1, 0), RGB(0, 0, 0));
    // A negative source position reads nothing from outside the source.
    CBitmap fresh = Filled(2, 2, RGB(1, 2, 3));
    CDC f(&fresh);
    // Target (0,0) asks for source (-1,-1) and keeps its colour; target (1,1) gets source (0,0).
    ASSERT_TRUE(f.BitBlt(0, 0, 2, 2, &s, -1, -1, SRCCOPY));
    EXPECT_EQ(fresh.GetPixel(0, 0), RGB(1, 2, 3));
    EXPECT_EQ(fresh.GetPixel(1, 1), RGB(9, 9, 9));
}

TEST(BitBlt, RefusesAMissingSourceAnUnknownOperationAndAnEmptyTarget)
{
    CBitmap dst = Filled(2, 2, RGB(1, 1, 1));
    // The context named empty has no bitmap selected and serves below both as a missing source and
    // as a missing target.
    CDC d(&dst), empty;
    EXPECT_FALSE(d.BitBlt(0, 0, 2, 2, &empty, 0, 0, SRCCOPY));
    EXPECT_FALSE(d.BitBlt(0, 0, 2, 2, nullptr, 0, 0, SRCAND));
    // BLACKNESS takes nothing from a source, so a null one is accepted.
    EXPECT_TRUE(d.BitBlt(0, 0, 2, 2, nullptr, 0, 0, BLACKNESS));
    EXPECT_FALSE(d.BitBlt(0, 0, 2, 2, &d, 0, 0, 0x12345678));
    EXPECT_FALSE(empty.BitBlt(0, 0, 2, 2, &d, 0, 0, SRCCOPY));
}

TEST(BitBlt, OverlappingCopyWithinOneBitmapReadsTheOriginalPixels)
{
    CBitmap b = Filled(4, 1, RGB(0, 0, 0));
    for (int x = 0; x < 4; ++x)
        b.SetPixel(x, 0, RGB(static_cast<BYTE>(x + 1), 0, 0));
    CDC d(&b);
    // The reds 1, 2, 3, 4 become 1, 1, 2, 3. Copying in place from left to right would smear the
    // first pixel over the whole strip.
    d.BitBlt(1, 0, 3, 1, &d, 0, 0, SRCCOPY);
    EXPECT_EQ(b.GetPixel(1, 0), RGB(1, 0, 0));
    EXPECT_EQ(b.GetPixel(2, 0), RGB(2, 0, 0));
    EXPECT_EQ(b.GetPixel(3, 0), RGB(3, 0, 0));
}

TEST(StretchBlt, CopiesEverySourcePixelOntoItsBlockWithoutBlending)
{
    CBitmap src;
    ASSERT_TRUE(src.CreateBitmap(2, 1));
    src.SetPixel(0, 0, RGB(255, 0, 0));
    src.SetPixel(1, 0, RGB(0, 0, 255));
    CBitmap dst = Filled(8, 3, RGB(0, 255, 0));
    CDC d(&dst), s(&src);
    // Two source pixels spread over six columns, three apiece: columns 1 to 3 are red, 4 to 6
    // blue. The one source row fills rows 1 and 2.
    ASSERT_TRUE(d.StretchBlt(1, 1, 6, 2, &s, 0, 0, 2, 1, SRCCOPY));
    for (int x = 1; x < 7; ++x) {
        for (int y = 1; y < 3; ++y)
            EXPECT_EQ(dst.GetPixel(x, y), x < 4 ? RGB(255, 0, 0) : RGB(0, 0, 255)) << x << "," << y;
    }
    EXPECT_EQ(dst.GetPixel(0, 1), RGB(0, 255, 0));
    EXPECT_EQ(dst.GetPixel(7, 1), RGB(0, 255, 0));
    EXPECT_EQ(dst.GetPixel(3, 0), RGB(0, 255, 0));
    // Shrinking takes whole source pixels too.
    CBitmap small = Filled(1, 1, RGB(0, 0, 0));
    CDC t(&small);
    // Either source colour passes, since the choice of pixel is left open; an average of red and
    // blue fails.
    ASSERT_TRUE(t.StretchBlt(0, 0, 1, 1, &d, 1, 1, 6, 2, SRCCOPY));
    const COLORREF c = small.GetPixel(0, 0);
    EXPECT_TRUE(c == RGB(255, 0, 0) || c == RGB(0, 0, 255)) << std::hex << c;
    EXPECT_FALSE(d.StretchBlt(0, 0, 2, 2, &s, 0, 0, 2, 1, SRCAND));  // a plain copy only
}

TEST(Fill, ColoursExactlyTheRectangleRightAndBottomExclusive)
{
    CBitmap b = Filled(5, 5, RGB(0, 0, 0));
    CDC dc(&b);
    dc.FillSolidRect(RECT{1, 2, 3, 4}, RGB(10, 20, 30));
    int coloured = 0;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            coloured += b.GetPixel(x, y) == RGB(10, 20, 30);
    // Columns 1 and 2 by rows 2 and 3 make four pixels; an inclusive edge would give more.
    EXPECT_EQ(coloured, 4);
    EXPECT_EQ(b.GetPixel(1, 2), RGB(10, 20, 30));
    EXPECT_EQ(b.GetPixel(2, 3), RGB(10, 20, 30));
    EXPECT_EQ(b.GetPixel(3, 3), RGB(0, 0, 0));
}

TEST(Png, WritesAndReadsTheSamePixels)
{
    CBitmap b = Filled(3, 2, RGB(1, 2, 3));
    b.SetPixel(2, 1, RGB(250, 128, 7));
    char path[] = "/tmp/vexlo-png-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp has created the file and opened it; SavePng takes the path, so the descriptor is not
    // needed.
    close(fd);
    ASSERT_TRUE(b.SavePng(path));
    CBitmap back;
    ASSERT_TRUE(back.LoadPngFile(path));
    // Removed before the comparisons, so that a wrong pixel leaves no file behind.
    std::remove(path);
    ASSERT_EQ(back.GetSize(), (SIZE{3, 2}));
    // The three channels differ, so swapped channels would show.
    EXPECT_EQ(back.GetPixel(0, 0), RGB(1, 2, 3));
    EXPECT_EQ(back.GetPixel(2, 1), RGB(250, 128, 7));
    EXPECT_FALSE(back.LoadPngData("not a png", 9));
    EXPECT_FALSE(CBitmap().SavePng(path));
}

TEST(Resources, TheLogosAndTheirMasksHaveTheSizesOfTheirItems)
{
    struct Case {
        UINT id;
        SIZE size;
    };
    // A picture and its mask are neighbours in number and must agree in size to be drawn one over
    // the other.
    for (Case c : {Case{131, {222, 48}}, Case{132, {222, 48}}, Case{133, {145, 53}}, Case{134, {145, 53}}}) {
        CBitmap b;
        ASSERT_TRUE(b.LoadBitmap(c.id)) << c.id;
        EXPECT_EQ(b.GetSize(), c.size) << c.id;
    }
    CBitmap none;
    EXPECT_FALSE(none.LoadBitmap(999));
}

TEST(Resources, EachPictureIsWhiteWhereItsMaskIsWhiteAndTheMaskIsPureBlackAndWhite)
{
    for (UINT id : {131u, 133u}) {
        CBitmap picture, mask;
        ASSERT_TRUE(picture.LoadBitmap(id));
        ASSERT_TRUE(mask.LoadBitmap(id + 1));
        int black = 0;
        int whiteDetail = 0;  // white pixels of the picture inside the mask: only the mask keeps them
        for (int y = 0; y < mask.Height(); ++y) {
            for (int x = 0; x < mask.Width(); ++x) {
                const COLORREF m = mask.GetPixel(x, y);
                // The mask is inverted bit by bit when drawn, so a grey pixel would mix with the
                // background instead of keeping or replacing it.
                ASSERT_TRUE(m == RGB(0, 0, 0) || m == RGB(255, 255, 255)) << id << " " << x << "," << y;
                if (m == RGB(255, 255, 255))
                    ASSERT_EQ(picture.GetPixel(x, y), RGB(255, 255, 255)) << id << " " << x << "," << y;
                else {
                    ++black;
                    whiteDetail += picture.GetPixel(x, y) == RGB(255, 255, 255);
                }
            }
        }
        // Guards against a mask that is nearly all white, with which the loop above would prove
        // little. For 222 by 48 pixels the limit is 1065.
        EXPECT_GT(black, mask.Width() * mask.Height() / 10) << id;
        EXPECT_GT(whiteDetail, 20) << id;
    }
}

} // namespace
