// Cairo draws fills, stretched blocks and Pango's text straight into the bitmap's
// image surface; the raster operations change the same memory word by word, with
// Flush/MarkDirty around them so that both views agree.
#include "platform/gdi/dc.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// A device context draws on a borrowed bitmap through one shared path: logical coordinates are
// shifted by the viewport origin, cut to DeviceClip, and then go to Cairo or to the word loop of
// BitBlt. DeviceClip is empty without a bitmap, which is what stops fills before they touch a null
// pointer. Text is measured and drawn through the same TextLayout setup, so that both use the same
// font settings. Measuring needs no bitmap, as it runs on a scratch surface.
constexpr std::uint32_t kRgbMask = 0x00FFFFFF;

// The fontconfig family behind a face name, looked up once per name.
std::string ResolvedFamily(const std::string& face)
{
    // The cache is shared by the threads, so the lock covers both lookup and insertion. The name
    // is returned by value, so callers hold a copy once the lock is gone.
    static std::mutex mutex;
    static std::map<std::string, std::string> cache;
    std::lock_guard lock(mutex);
    auto it = cache.find(face);
    if (it == cache.end())
        it = cache.emplace(face, StandInFace(face.empty() ? std::string("sans-serif") : face)).first;
    return it->second;
}

void SetCairoColour(cairo_t* cr, COLORREF c)
{
    // Cairo takes channels from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2.
    cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
}

// A Cairo context on the bitmap, clipped to a device rectangle.
class CairoContext {
public:
    CairoContext(CBitmap& bitmap, const RECT& deviceClip) : m_cr(cairo_create(bitmap.Surface()))
    {
        // The clip is set once and lasts as long as the context, so callers work out the visible
        // rectangle beforehand and skip the context when it is empty.
        cairo_rectangle(m_cr, deviceClip.left, deviceClip.top, deviceClip.Width(), deviceClip.Height());
        cairo_clip(m_cr);
        // Shapes get hard edges this way, each pixel either filled or left alone. Text smoothing
        // is chosen separately, in the font options of TextLayout.
        cairo_set_antialias(m_cr, CAIRO_ANTIALIAS_NONE);
    }
    ~CairoContext()
    {
        cairo_destroy(m_cr);
    }
    CairoContext(const CairoContext&) = delete;
    CairoContext& operator=(const CairoContext&) = delete;
    cairo_t* get() const { return m_cr; }

private:
    cairo_t* m_cr;
};

// Each thread lays out text with a font map of its own, released when the thread
// ends, so that Pango's caches of faces and metrics go with it (Pango's default map
// would stay for the life of the process).
PangoFontMap* ThreadFontMap()
{
    struct Holder {
        PangoFontMap* map = pango_cairo_font_map_new();
        ~Holder() { g_object_unref(map); }
    };
    static thread_local Holder holder;
    return holder.map;
}

PangoLayout* NewLayout(cairo_t* cr)
{
    PangoContext* context = pango_font_map_create_context(ThreadFontMap());
    // The Pango context takes the transformation and the target's font options from cr, so this
    // must come before anything is laid out.
    pango_cairo_update_context(cr, context);
    PangoLayout* layout = pango_layout_new(context);
    g_object_unref(context);  // the layout keeps its own reference
    return layout;
}

// One Pango layout of a text in a LOGFONT, on a Cairo context.
class TextLayout {
public:
    TextLayout(cairo_t* cr, const LOGFONT& font, std::string_view text) : m_layout(NewLayout(cr))
    {
        // The options are fixed here rather than left to the target surface, so a text measured on
        // the scratch surface gets the same rendering settings as on a bitmap. Hinted metrics
        // round glyph advances to whole pixels.
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
        pango_cairo_context_set_font_options(pango_layout_get_context(m_layout), options);
        cairo_font_options_destroy(options);
        // The layout already exists at this point, so it has to be told that its context changed,
        // or it could go on using what it cached before.
        pango_layout_context_changed(m_layout);

        PangoFontDescription* desc = Describe(pango_layout_get_context(m_layout), font);
        pango_layout_set_font_description(m_layout, desc);
        pango_font_description_free(desc);
        if (font.lfUnderline) {
            PangoAttrList* attrs = pango_attr_list_new();
            // The list takes over the attribute and the layout keeps its own reference to the
            // list, so the list alone is released here. With no range given, the underline covers
            // the whole text.
            pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
            pango_layout_set_attributes(m_layout, attrs);
            pango_attr_list_unref(attrs);
        }
        std::string lines;
        lines.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A CR before an LF is dropped and the LF is added on the next round; a lone CR
            // becomes an LF. "a\r\nb\rc" therefore turns into "a\nb\nc", three lines.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                continue;
            lines += text[i] == '\r' ? '\n' : text[i];
        }
        pango_layout_set_text(m_layout, lines.data(), static_cast<int>(lines.size()));
    }
    ~TextLayout() { g_object_unref(m_layout); }
    TextLayout(const TextLayout&) = delete;
    TextLayout& operator=(const TextLayout&) = delete;

    PangoLayout* get() const { return m_layout; }
    PangoRectangle Logical() const
    {
        // The logical box includes the line height and the advance widths, so even text that
        // leaves no ink, such as a space, has a size.
        PangoRectangle logical{};
        pango_layout_get_pixel_extents(m_layout, nullptr, &logical);
        return logical;
    }

    // Pango's description of a LOGFONT: negative heights are the em size in pixels,
    // positive ones the cell (ascent + descent), converted through the face's metrics.
    static PangoFontDescription* Describe(PangoContext* context, const LOGFONT& font)
    {
        PangoFontDescription* desc = pango_font_description_new();
        pango_font_description_set_family(desc, ResolvedFamily(font.lfFaceName).c_str());
        // Zero or less means no preference and gives the normal weight; other values are held to
        // 100..1000, so 50 becomes 100.
        const LONG weight = font.lfWeight <= 0 ? FW_NORMAL : std::clamp<LONG>(font.lfWeight, 100, 1000);
        pango_font_description_set_weight(desc, static_cast<PangoWeight>(weight));
        pango_font_description_set_style(desc, font.lfItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
        // A height of 0 matches neither branch below and keeps this em size of 11 pixels.
        double em = 11.0;
        if (font.lfHeight < 0) {
            em = -static_cast<double>(font.lfHeight);
        } else if (font.lfHeight > 0) {
            // The cell height is measured at an em of 1000 pixels and scaled down, since it grows
            // with the em. If the probe's cell is 1250, a requested height of 20 gives 20 * 1000 /
            // 1250 = 16 pixels of em.
            constexpr double kProbe = 1000.0;
            pango_font_description_set_absolute_size(desc, kProbe * PANGO_SCALE);
            PangoFontMetrics* m = pango_context_get_metrics(context, desc, nullptr);
            const double cell = (pango_font_metrics_get_ascent(m) + pango_font_metrics_get_descent(m)) /
                                static_cast<double>(PANGO_SCALE);
            pango_font_metrics_unref(m);
            // A face that reports no height would cause a division by zero, so the requested
            // height then serves as the em itself.
            em = cell > 0 ? font.lfHeight * kProbe / cell : font.lfHeight;
        }
        // Replaces the probe size, which must not stay in the description.
        pango_font_description_set_absolute_size(desc, em * PANGO_SCALE);
        return desc;
    }

private:
    PangoLayout* m_layout;
};

// A context for measuring only.
class MeasureContext {
public:
    MeasureContext() : m_surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1)), m_cr(cairo_create(m_surface)) {}
    ~MeasureContext()
    {
        cairo_destroy(m_cr);
        cairo_surface_destroy(m_surface);
    }
    MeasureContext(const MeasureContext&) = delete;
    MeasureContext& operator=(const MeasureContext&) = delete;
    cairo_t* get() const { return m_cr; }

private:
    // Declared before m_cr because members are initialised in this order and the context is
    // created on this surface.
    cairo_surface_t* m_surface;
    cairo_t* m_cr;
};

// Works on one destination and one source word. The mask clears the unused top byte, which an
// inversion would set: NOTSRCCOPY of 0x00FF0000 gives 0xFF00FFFF, stored as 0x0000FFFF.
std::uint32_t Combine(std::uint32_t d, std::uint32_t s, DWORD rop)
{
    switch (rop) {
    case SRCCOPY: return s & kRgbMask;
    case SRCPAINT: return (d | s) & kRgbMask;
    case SRCAND: return (d & s) & kRgbMask;
    case SRCINVERT: return (d ^ s) & kRgbMask;
    case MERGEPAINT: return (d | ~s) & kRgbMask;
    case NOTSRCCOPY: return ~s & kRgbMask;
    case BLACKNESS: return 0;
    default: return kRgbMask;  // WHITENESS
    }
}

// Has to accept the same codes as Combine handles, because Combine treats anything it does not
// list as WHITENESS and would paint white.
bool KnownRop(DWORD rop)
{
    switch (rop) {
    case SRCCOPY:
    case SRCPAINT:
    case SRCAND:
    case SRCINVERT:
    case MERGEPAINT:
    case NOTSRCCOPY:
    case BLACKNESS:
    case WHITENESS: return true;
    default: return false;
    }
}

} // namespace

// The previous bitmap is returned so that a caller can put it back. The context never deletes a
// selected object, so the object must outlive its selection.
CBitmap* CDC::SelectObject(CBitmap* bitmap) { return std::exchange(m_pBitmap, bitmap); }
CFont* CDC::SelectObject(CFont* font) { return std::exchange(m_pFont, font); }
// The mask drops the top byte, so the colour handed back by a later call may differ from the one
// passed in if that byte was set.
COLORREF CDC::SetTextColor(COLORREF colour) { return std::exchange(m_textColour, colour & kRgbMask); }
COLORREF CDC::SetBkColor(COLORREF colour) { return std::exchange(m_bkColour, colour & kRgbMask); }
int CDC::SetBkMode(int mode) { return std::exchange(m_bkMode, mode); }
int CDC::SetStretchBltMode(int mode) { return std::exchange(m_stretchMode, mode); }

POINT CDC::SetViewportOrg(int x, int y) { return std::exchange(m_origin, POINT{x, y}); }

// The rectangle is in device pixels, so moving the viewport origin afterwards does not move it.
void CDC::SetClipRect(const RECT& deviceRect) { m_clip = deviceRect; }

RECT CDC::DeviceClip() const
{
    if (!m_pBitmap || m_pBitmap->IsEmpty())
        return {};
    // The stored clip may reach past the raster. Cutting it here keeps the word loop of BitBlt
    // within the rows.
    return IntersectRects(m_clip, RECT{0, 0, m_pBitmap->Width(), m_pBitmap->Height()});
}

RECT CDC::GetClipRect() const
{
    RECT r = DeviceClip();
    // Undoes the viewport shift: with an origin of 10, a device clip from 10 to 50 is reported as
    // 0 to 40.
    r.OffsetRect(-m_origin.x, -m_origin.y);
    return r;
}

const LOGFONT& CDC::CurrentLogFont() const
{
    return m_pFont && !m_pFont->IsEmpty() ? m_pFont->LogFont() : DefaultGuiLogFont();
}

void CDC::FillSolidRect(const RECT& rect, COLORREF colour)
{
    RECT device = rect;
    device.OffsetRect(m_origin.x, m_origin.y);
    // Without a bitmap this comes out empty, so the return below also guards the dereference of
    // m_pBitmap.
    const RECT clip = IntersectRects(device, DeviceClip());
    if (clip.IsRectEmpty())
        return;
    CairoContext cr(*m_pBitmap, clip);
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    SetCairoColour(cr.get(), colour);
    // Paint covers the whole clip, so the clip is itself the shape being filled.
    cairo_paint(cr.get());
}

void CDC::FillSolidRect(int x, int y, int cx, int cy, COLORREF colour) { FillSolidRect(RECT{x, y, x + cx, y + cy}, colour); }

void CDC::FillRect(const RECT& rect, const CBrush* brush)
{
    if (brush && !brush->IsEmpty())
        FillSolidRect(rect, brush->GetColor());
}

void CDC::FrameRect(const RECT& rect, COLORREF colour)
{
    if (rect.IsRectEmpty())
        return;
    FillSolidRect(RECT{rect.left, rect.top, rect.right, rect.top + 1}, colour);
    // Right and bottom lie just outside the rectangle, so for a bottom of 10 the last line is row
    // 9. The frame stays inside rect, and the corners are simply painted twice with the same
    // colour.
    FillSolidRect(RECT{rect.left, rect.bottom - 1, rect.right, rect.bottom}, colour);
    FillSolidRect(RECT{rect.left, rect.top, rect.left + 1, rect.bottom}, colour);
    FillSolidRect(RECT{rect.right - 1, rect.top, rect.right, rect.bottom}, colour);
}

BOOL CDC::BitBlt(int x, int y, int width, int height, CDC* source, int xSrc, int ySrc, DWORD rop)
{
    if (!m_pBitmap || m_pBitmap->IsEmpty() || !KnownRop(rop) || width <= 0 || height <= 0)
        return FALSE;
    // BLACKNESS and WHITENESS ignore the source, so a null source is accepted for these two and
    // refused for the others.
    const bool usesSource = rop != BLACKNESS && rop != WHITENESS;
    CBitmap* src = usesSource && source ? source->m_pBitmap : nullptr;
    if (usesSource && (!src || src->IsEmpty()))
        return FALSE;

    const int dx = x + m_origin.x;
    const int dy = y + m_origin.y;
    RECT area = IntersectRects(RECT{dx, dy, dx + width, dy + height}, DeviceClip());
    int sx = 0, sy = 0;  // source pixel of device (0, 0)
    if (src) {
        // Turns a device position into a source position by one addition. Drawing to device column
        // 10 from source column 3 gives sx = -7, so column 12 reads source column 5.
        sx = xSrc + source->m_origin.x - dx;
        sy = ySrc + source->m_origin.y - dy;
        // The source's bounds, moved into device coordinates, cut the area as well. With sx = -7
        // and a source 20 wide, only device columns 7 to 26 have a source pixel; the others keep
        // what they had.
        area = IntersectRects(area, RECT{-sx, -sy, src->Width() - sx, src->Height() - sy});
    }
    // A block entirely outside the clip or the source counts as success, with nothing drawn.
    if (area.IsRectEmpty())
        return TRUE;

    m_pBitmap->Flush();
    // A copy within one bitmap reads from a snapshot, so overlapping blocks work.
    std::vector<std::uint32_t> snapshot;
    if (src) {
        src->Flush();
        // The bitmaps are compared, not the contexts, so two contexts on the same bitmap are
        // caught too.
        if (src == m_pBitmap) {
            snapshot.reserve(static_cast<std::size_t>(area.Width()) * area.Height());
            for (LONG py = area.top; py < area.bottom; ++py) {
                const std::uint32_t* row = src->Row(py + sy);
                snapshot.insert(snapshot.end(), row + area.left + sx, row + area.right + sx);
            }
        }
    }
    for (LONG py = area.top; py < area.bottom; ++py) {
        std::uint32_t* out = m_pBitmap->Row(py);
        // Whichever source is used, in is shifted so that the loop below can index it by the
        // device column, just like out.
        const std::uint32_t* in = nullptr;
        if (!snapshot.empty())
            in = snapshot.data() + static_cast<std::size_t>(py - area.top) * area.Width() - area.left;
        else if (src)
            in = src->Row(py + sy) + sx;
        // Operations without a source get 0 for it, which Combine does not look at in those cases.
        for (LONG px = area.left; px < area.right; ++px)
            out[px] = Combine(out[px], in ? in[px] : 0, rop);
    }
    m_pBitmap->MarkDirty();
    return TRUE;
}

BOOL CDC::StretchBlt(int x, int y, int width, int height, CDC* source, int xSrc, int ySrc, int srcWidth,
                     int srcHeight, DWORD rop)
{
    if (rop != SRCCOPY || !m_pBitmap || m_pBitmap->IsEmpty() || !source || !source->m_pBitmap ||
        source->m_pBitmap->IsEmpty() || width <= 0 || height <= 0 || srcWidth <= 0 || srcHeight <= 0)
        return FALSE;
    // Equal sizes need no filter and take the exact word copy. There, positions outside the source
    // stay untouched, while the scaled path below fills them from the nearest edge pixel.
    if (width == srcWidth && height == srcHeight)
        return BitBlt(x, y, width, height, source, xSrc, ySrc, SRCCOPY);

    CBitmap* src = source->m_pBitmap;
    CBitmap copy;  // Cairo cannot read the surface it draws on
    if (src == m_pBitmap) {
        if (!copy.CreateBitmap(src->Width(), src->Height()))
            return FALSE;
        CDC copyDc(&copy);
        // A separate context reads the whole bitmap, so the source's viewport origin is not
        // applied here. It is added once, further down, when the pattern is placed.
        CDC whole(src);
        copyDc.BitBlt(0, 0, src->Width(), src->Height(), &whole, 0, 0, SRCCOPY);
        src = &copy;
    }
    src->Flush();
    const int dx = x + m_origin.x;
    const int dy = y + m_origin.y;
    const RECT clip = IntersectRects(RECT{dx, dy, dx + width, dy + height}, DeviceClip());
    if (clip.IsRectEmpty())
        return TRUE;
    CairoContext cr(*m_pBitmap, clip);
    // The shift comes before the scale, so that it counts in device pixels. After both, one unit
    // is one source pixel and (0, 0) is the corner of the target block: going from 50 to 200
    // pixels gives a factor of 4.
    cairo_translate(cr.get(), dx, dy);
    cairo_scale(cr.get(), static_cast<double>(width) / srcWidth, static_cast<double>(height) / srcHeight);
    // Set after the scale, because Cairo fixes the pattern to the transformation in force at this
    // call. The negative offset brings the first wanted source pixel to (0, 0).
    cairo_set_source_surface(cr.get(), src->Surface(), -(xSrc + source->m_origin.x), -(ySrc + source->m_origin.y));
    cairo_pattern_t* pattern = cairo_get_source(cr.get());
    cairo_pattern_set_filter(pattern, m_stretchMode == HALFTONE ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
    // Samples beyond the source repeat its edge pixel. Otherwise a smoothing filter would mix
    // transparent pixels into the border.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    // Given in source pixels, the rectangle covers width by height device pixels after scaling;
    // the clip cuts it to the visible part.
    cairo_rectangle(cr.get(), 0, 0, srcWidth, srcHeight);
    cairo_fill(cr.get());
    return TRUE;
}

int CDC::DrawText(std::string_view text, RECT* rect, UINT format)
{
    if (!rect)
        return 0;
    // With DT_CALCRECT nothing is drawn and rect receives the size, so neither a bitmap nor a
    // visible area is needed.
    const bool measureOnly = (format & DT_CALCRECT) != 0;
    if (!measureOnly && (!m_pBitmap || m_pBitmap->IsEmpty()))
        return 0;

    MeasureContext scratch;
    RECT device = *rect;
    device.OffsetRect(m_origin.x, m_origin.y);
    RECT clip = DeviceClip();
    // DT_NOCLIP lifts the limit of the text's own rectangle, but the context's clip and the
    // raster's edges still hold.
    if ((format & DT_NOCLIP) == 0)
        clip = IntersectRects(clip, device);
    std::unique_ptr<CairoContext> target;
    if (!measureOnly) {
        if (clip.IsRectEmpty())
            return 0;
        target = std::make_unique<CairoContext>(*m_pBitmap, clip);
    }
    cairo_t* cr = target ? target->get() : scratch.get();

    TextLayout layout(cr, CurrentLogFont(), text);
    // DT_SINGLELINE wins over DT_WORDBREAK when both are given, and DT_CENTER likewise wins over
    // DT_RIGHT below.
    const bool wrap = (format & DT_WORDBREAK) != 0 && (format & DT_SINGLELINE) == 0;
    const PangoAlignment align = (format & DT_CENTER) ? PANGO_ALIGN_CENTER
                                 : (format & DT_RIGHT) ? PANGO_ALIGN_RIGHT
                                                       : PANGO_ALIGN_LEFT;
    pango_layout_set_alignment(layout.get(), align);
    if (wrap) {
        // Pango counts in units of 1/PANGO_SCALE pixel. The minimum of 1 keeps an empty or
        // inverted rectangle from passing a negative width, which Pango takes as no wrapping at
        // all.
        pango_layout_set_width(layout.get(), std::max<LONG>(rect->Width(), 1) * PANGO_SCALE);
        // Breaks fall between words where possible, and inside a word that is too long for a line.
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    // Line breaks in the text then no longer start a new line.
    if (format & DT_SINGLELINE)
        pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    const PangoRectangle logical = layout.Logical();

    // The top left corner of rect stays put; right and bottom are set from the measured size, and
    // the height is returned as it is after drawing.
    if (measureOnly) {
        rect->right = rect->left + (wrap ? std::max<LONG>(logical.width, 0) : logical.width);
        rect->bottom = rect->top + logical.height;
        return logical.height;
    }

    // Without a layout width Pango aligns lines against the widest one; the block
    // itself is placed here.
    double x = device.left;
    // With wrapping, Pango has already aligned the lines within the layout width, so the block
    // starts at the left edge. Otherwise the free space is split here in whole pixels: a text 41
    // wide in a rectangle of 100 starts (100 - 41) / 2 = 29 in. Text wider than the rectangle gets
    // a negative offset and sticks out on both sides.
    if (!wrap) {
        if (format & DT_CENTER)
            x += (rect->Width() - logical.width) / 2 - logical.x;
        else if (format & DT_RIGHT)
            x += rect->Width() - logical.width - logical.x;
        else
            x -= logical.x;
    }
    double y = device.top;
    // This also applies to text of several lines, which is moved as one block. DT_VCENTER wins
    // over DT_BOTTOM.
    if (format & DT_VCENTER)
        y += (rect->Height() - logical.height) / 2;
    else if (format & DT_BOTTOM)
        y += rect->Height() - logical.height;

    // The background covers the box of the text, not the whole rectangle, and has to be painted
    // before the glyphs.
    if (m_bkMode == OPAQUE) {
        SetCairoColour(cr, m_bkColour);
        cairo_rectangle(cr, wrap ? x + logical.x : x + logical.x, y + logical.y, logical.width, logical.height);
        cairo_fill(cr);
    }
    SetCairoColour(cr, m_textColour);
    // The position is the top left corner of the layout, not the baseline, so no ascent is added.
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout.get());
    return logical.height;
}

BOOL CDC::TextOut(int x, int y, std::string_view text)
{
    SIZE extent = GetTextExtent(text);
    RECT r{x, y, x + extent.cx, y + extent.cy};
    // Left and top aligned text uses just the corner of r, and DT_NOCLIP keeps the measured extent
    // from cutting off glyphs that overhang it.
    DrawText(text, &r, DT_LEFT | DT_SINGLELINE | DT_NOCLIP);
    return TRUE;
}

SIZE CDC::GetTextExtent(std::string_view text) const
{
    // Works without a selected bitmap. Line breaks count here, so a text of several lines gives
    // the widest line and the total height.
    MeasureContext scratch;
    TextLayout layout(scratch.get(), CurrentLogFont(), text);
    const PangoRectangle logical = layout.Logical();
    return {logical.width, logical.height};
}

BOOL CDC::GetTextMetrics(TEXTMETRIC* metrics) const
{
    if (!metrics)
        return FALSE;
    MeasureContext scratch;
    // The text does not matter; the layout is made to get a context and a font description set up
    // as for drawing.
    TextLayout layout(scratch.get(), CurrentLogFont(), "x");
    PangoContext* context = pango_layout_get_context(layout.get());
    PangoFontMetrics* m = pango_context_get_metrics(context, pango_layout_get_font_description(layout.get()), nullptr);
    metrics->tmAscent = PANGO_PIXELS(pango_font_metrics_get_ascent(m));
    metrics->tmDescent = PANGO_PIXELS(pango_font_metrics_get_descent(m));
    // Adding the rounded parts keeps height equal to ascent plus descent. Rounding the sum could
    // differ: 12.4 and 3.4 give 12 + 3 = 15, while 15.8 would round to 16.
    metrics->tmHeight = metrics->tmAscent + metrics->tmDescent;
    metrics->tmAveCharWidth = PANGO_PIXELS(pango_font_metrics_get_approximate_char_width(m));
    pango_font_metrics_unref(m);
    return TRUE;
}

SIZE DialogBaseUnits(const LOGFONT& font)
{
    // Declared before dc, so it is destroyed after the context that borrows it.
    CFont f;
    f.CreateFontIndirect(&font);
    CDC dc;
    dc.SelectObject(&f);
    const SIZE letters = dc.GetTextExtent("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    TEXTMETRIC tm;
    dc.GetTextMetrics(&tm);
    // The sample has 52 letters, so dividing by 26 gives twice the average width, and adding 1
    // before halving rounds to the nearest pixel. A width of 390 gives 15, then 16 / 2 = 8; a
    // width of 364 gives 14, then 15 / 2 = 7.
    return {(letters.cx / 26 + 1) / 2, tm.tmHeight};
}
