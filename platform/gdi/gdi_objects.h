// Brushes, fonts and the system colours: the objects a device context selects.
// A brush is a solid colour; a font is a LOGFONT whose face is resolved through
// fontconfig when text is laid out ("Arial" becomes Liberation Sans where that is
// installed). One thread at a time; each object owns what it made and releases it
// when deleted or destroyed.
#pragma once

#include "platform/gdi/gdi_types.h"

#include <string>

// ---- System colours -------------------------------------------------------------------
inline constexpr int COLOR_WINDOW = 5;
inline constexpr int COLOR_WINDOWTEXT = 8;
inline constexpr int COLOR_BTNFACE = 15;
inline constexpr int COLOR_BTNSHADOW = 16;
inline constexpr int COLOR_BTNTEXT = 18;
inline constexpr int COLOR_BTNHIGHLIGHT = 20;
inline constexpr int COLOR_3DDKSHADOW = 21;
// The colour of a system element; black for an unknown index.
COLORREF GetSysColor(int index);

// ---- Brushes --------------------------------------------------------------------------
class CBrush {
public:
    CBrush() = default;
    explicit CBrush(COLORREF colour) { CreateSolidBrush(colour); }
    BOOL CreateSolidBrush(COLORREF colour);
    BOOL DeleteObject();
    bool IsEmpty() const { return !m_bValid; }
    COLORREF GetColor() const { return m_colour; }

private:
    COLORREF m_colour = 0;
    bool m_bValid = false;
};
// Brushes travel through window messages as this handle (a null brush: none).
using HBRUSH = const CBrush*;

// ---- Fonts ----------------------------------------------------------------------------
inline constexpr LONG FW_NORMAL = 400;
inline constexpr LONG FW_SEMIBOLD = 600;
inline constexpr LONG FW_BOLD = 700;

struct LOGFONT {
    LONG lfHeight = 0;  // < 0: character height in pixels; > 0: cell height; 0: default
    LONG lfWidth = 0;   // ignored: the face's own proportions are kept
    LONG lfWeight = FW_NORMAL;
    BYTE lfItalic = 0;
    BYTE lfUnderline = 0;
    std::string lfFaceName;
};

class CFont {
public:
    CFont() = default;
    BOOL CreateFontIndirect(const LOGFONT* logFont);
    // As the original platform's CreatePointFont: tenths of a point at 96 pixels
    // per inch, as a character height.
    BOOL CreatePointFont(int pointSizeTenths, const std::string& faceName);
    BOOL DeleteObject();
    bool IsEmpty() const { return !m_bValid; }
    int GetLogFont(LOGFONT* logFont) const;
    const LOGFONT& LogFont() const { return m_logFont; }

private:
    LOGFONT m_logFont;
    bool m_bValid = false;
};

// The stock font of dialog controls (DEFAULT_GUI_FONT): "MS Sans Serif", 8 points.
const LOGFONT& DefaultGuiLogFont();

// -MulDiv(points, 96, 72): the character height of a point size on this platform.
LONG PointsToHeight(int points);

// The family fontconfig uses for a face name on this machine, e.g. "Arial" ->
// "Liberation Sans"; the name itself when it is installed.
std::string StandInFace(const std::string& faceName);
