// CDC: a device context, the drawing state (selected bitmap, font, colours, origin
// and clip) over a CBitmap. Fills and stretching go through Cairo, text through
// Pango; BitBlt's raster operations work bitwise on the raster's own pixels, as the
// original platform defines them. One thread at a time; the DC borrows the bitmap and
// font it selects, their owners keep them alive while they are selected.
#pragma once

#include "platform/gdi/bitmap.h"
#include "platform/gdi/gdi_objects.h"

#include <string>
#include <string_view>

// Raster operations of BitBlt (d = destination, s = source).
inline constexpr DWORD SRCCOPY = 0x00CC0020;     // d = s
inline constexpr DWORD SRCPAINT = 0x00EE0086;    // d = d | s
inline constexpr DWORD SRCAND = 0x008800C6;      // d = d & s
inline constexpr DWORD SRCINVERT = 0x00660046;   // d = d ^ s
inline constexpr DWORD MERGEPAINT = 0x00BB0226;  // d = d | ~s
inline constexpr DWORD NOTSRCCOPY = 0x00330008;  // d = ~s
inline constexpr DWORD BLACKNESS = 0x00000042;   // d = 0
inline constexpr DWORD WHITENESS = 0x00FF0062;   // d = 0xFFFFFF

// Background modes for text.
inline constexpr int TRANSPARENT = 1;
inline constexpr int OPAQUE = 2;

// Stretching modes: BLACKONWHITE and COLORONCOLOR take the nearest pixel, HALFTONE
// averages.
inline constexpr int BLACKONWHITE = 1;
inline constexpr int COLORONCOLOR = 3;
inline constexpr int HALFTONE = 4;

// DrawText formats.
inline constexpr UINT DT_LEFT = 0x0000;
inline constexpr UINT DT_CENTER = 0x0001;
inline constexpr UINT DT_RIGHT = 0x0002;
inline constexpr UINT DT_VCENTER = 0x0004;
inline constexpr UINT DT_BOTTOM = 0x0008;
inline constexpr UINT DT_WORDBREAK = 0x0010;
inline constexpr UINT DT_SINGLELINE = 0x0020;
inline constexpr UINT DT_NOCLIP = 0x0100;
inline constexpr UINT DT_CALCRECT = 0x0400;

struct TEXTMETRIC {
    LONG tmHeight = 0;  // ascent + descent
    LONG tmAscent = 0;
    LONG tmDescent = 0;
    LONG tmAveCharWidth = 0;
};

class CDC {
public:
    CDC() = default;
    // A context drawing on the bitmap (as CreateCompatibleDC and SelectObject).
    explicit CDC(CBitmap* bitmap) { SelectObject(bitmap); }
    virtual ~CDC() = default;
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    // A memory context without a bitmap yet; select one before drawing.
    BOOL CreateCompatibleDC(CDC* /*reference*/) { return TRUE; }

    // Selecting returns what was selected before.
    CBitmap* SelectObject(CBitmap* bitmap);
    CFont* SelectObject(CFont* font);
    CBitmap* GetSelectedBitmap() const { return m_pBitmap; }
    CFont* GetSelectedFont() const { return m_pFont; }

    COLORREF SetTextColor(COLORREF colour);
    COLORREF GetTextColor() const { return m_textColour; }
    COLORREF SetBkColor(COLORREF colour);
    int SetBkMode(int mode);
    int GetBkMode() const { return m_bkMode; }
    int SetStretchBltMode(int mode);

    // Logical (0, 0) lands on this device pixel; the clip is in device pixels and
    // never reaches outside the bitmap.
    POINT SetViewportOrg(int x, int y);
    POINT GetViewportOrg() const { return m_origin; }
    void SetClipRect(const RECT& deviceRect);
    RECT GetClipRect() const;  // in logical coordinates

    // Fills in logical coordinates (right and bottom exclusive).
    void FillSolidRect(const RECT& rect, COLORREF colour);
    void FillSolidRect(int x, int y, int cx, int cy, COLORREF colour);
    void FillRect(const RECT& rect, const CBrush* brush);
    // A one-pixel outline in the colour.
    void FrameRect(const RECT& rect, COLORREF colour);

    // Copies a block with a raster operation; the part outside either bitmap or the
    // clip is left out. FALSE without bitmaps or for an unknown operation.
    BOOL BitBlt(int x, int y, int width, int height, CDC* source, int xSrc, int ySrc, DWORD rop);
    // Stretches the source block onto the destination block: a plain copy (SRCCOPY
    // only), no transparency.
    BOOL StretchBlt(int x, int y, int width, int height, CDC* source, int xSrc, int ySrc, int srcWidth,
                    int srcHeight, DWORD rop);

    // Text in the selected font (the stock GUI font when none is), the text colour,
    // transparent or on the background colour. UTF-8; "\r\n" and "\n" break lines.
    // Returns the height of the text; DT_CALCRECT only measures and sets the
    // rectangle's right and bottom.
    int DrawText(std::string_view text, RECT* rect, UINT format);
    BOOL TextOut(int x, int y, std::string_view text);
    SIZE GetTextExtent(std::string_view text) const;
    BOOL GetTextMetrics(TEXTMETRIC* metrics) const;

private:
    const LOGFONT& CurrentLogFont() const;
    RECT DeviceClip() const;

    CBitmap* m_pBitmap = nullptr;
    CFont* m_pFont = nullptr;
    COLORREF m_textColour = RGB(0, 0, 0);
    COLORREF m_bkColour = RGB(255, 255, 255);
    int m_bkMode = OPAQUE;
    int m_stretchMode = BLACKONWHITE;
    POINT m_origin;
    RECT m_clip{0, 0, 0x7FFFFFFF, 0x7FFFFFFF};
};

// Dialog base units of a font: the average width of the 52 Latin letters, rounded,
// and the text height, as the original platform computes them for dialog templates.
SIZE DialogBaseUnits(const LOGFONT& font);
