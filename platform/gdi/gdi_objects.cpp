/*
 * Brushes and fonts are plain values with a validity flag: creating stores the value and sets the
 * flag, deleting clears only the flag, so GetColor and LogFont still return the last value. Point
 * sizes become negative heights, meaning character height, at 96 pixels per inch. A font keeps its
 * face name as given; only StandInFace asks fontconfig.
 */
#include "platform/gdi/gdi_objects.h"

#include <fontconfig/fontconfig.h>

#include <cmath>

COLORREF GetSysColor(int index)
{
    switch (index) {
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
    case COLOR_BTNFACE: return RGB(240, 240, 240);
    case COLOR_BTNSHADOW: return RGB(160, 160, 160);
    case COLOR_BTNTEXT: return RGB(0, 0, 0);
    case COLOR_BTNHIGHLIGHT: return RGB(255, 255, 255);
    case COLOR_3DDKSHADOW: return RGB(105, 105, 105);
    default: return RGB(0, 0, 0);
    }
}

BOOL CBrush::CreateSolidBrush(COLORREF colour)
{
    // Drops the top byte, so the stored colour keeps the 0x00BBGGRR form.
    m_colour = colour & 0x00FFFFFF;
    m_bValid = true;
    return TRUE;
}

BOOL CBrush::DeleteObject()
{
    const bool was = m_bValid;
    m_bValid = false;
    return was ? TRUE : FALSE;
}

BOOL CFont::CreateFontIndirect(const LOGFONT* logFont)
{
    if (!logFont)
        return FALSE;
    m_logFont = *logFont;
    m_bValid = true;
    return TRUE;
}

BOOL CFont::CreatePointFont(int pointSizeTenths, const std::string& faceName)
{
    LOGFONT lf;
    // 720 is 72 points per inch times ten: 90 tenths give 12 pixels, stored as -12.
    lf.lfHeight = -static_cast<LONG>(std::lround(pointSizeTenths * 96.0 / 720.0));
    lf.lfFaceName = faceName;
    return CreateFontIndirect(&lf);
}

BOOL CFont::DeleteObject()
{
    const bool was = m_bValid;
    m_bValid = false;
    return was ? TRUE : FALSE;
}

int CFont::GetLogFont(LOGFONT* logFont) const
{
    if (!logFont || !m_bValid)
        return 0;
    *logFont = m_logFont;
    return 1;
}

const LOGFONT& DefaultGuiLogFont()
{
    static const LOGFONT font{PointsToHeight(8), 0, FW_NORMAL, 0, 0, "MS Sans Serif"};
    return font;
}

// Rounds to the nearest pixel: 8 points are 10.67 pixels, so -11.
LONG PointsToHeight(int points) { return -static_cast<LONG>(std::lround(points * 96.0 / 72.0)); }

std::string StandInFace(const std::string& faceName)
{
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(faceName.c_str()));
    // Both substitutions must come before FcFontMatch, which expects a completed pattern.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string family = faceName;
    FcChar8* found = nullptr;
    // The string found belongs to match, so it is copied before match is destroyed.
    if (match && FcPatternGetString(match, FC_FAMILY, 0, &found) == FcResultMatch && found)
        family = reinterpret_cast<const char*>(found);
    if (match)
        FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return family;
}
