// Pixels live in a Cairo image surface of format RGB24, so Cairo and Pango draw into
// the same memory that the raster operations change word by word.
#include "platform/gdi/bitmap.h"

#include "resources/module_resources.h"

#include <cairo.h>

#include <cstring>
#include <utility>

namespace {

// PNG data from a resource, a file or memory is decoded into a Cairo surface, and Adopt turns that
// into a raster of this class. Adopt goes through CreateBitmap, so both ways of getting a raster
// share its size limits. Each replaces the old raster only once the new one is ready, so a failed
// load or creation leaves the bitmap as it was. Pixel access goes directly to the surface's
// memory, between Flush and MarkDirty.
struct PngReader {
    const unsigned char* data;
    std::size_t size;
    std::size_t offset = 0;
};

cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length)
{
    auto* reader = static_cast<PngReader*>(closure);
    // offset never exceeds size, so the subtraction cannot wrap. A short read is an error, not a
    // partial copy: with 10 bytes left, a request for 16 fails and consumes nothing.
    if (reader->size - reader->offset < length)
        return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, reader->data + reader->offset, length);
    reader->offset += length;
    return CAIRO_STATUS_SUCCESS;
}

// At 4 bytes per pixel, the largest raster takes 16384 * 16384 * 4 bytes, which is 1 GiB.
constexpr int kMaxSide = 16384;

} // namespace

CBitmap::~CBitmap() { DeleteObject(); }

CBitmap::CBitmap(CBitmap&& other) noexcept { *this = std::move(other); }

CBitmap& CBitmap::operator=(CBitmap&& other) noexcept
{
    if (this != &other) {
        DeleteObject();
        m_surface = std::exchange(other.m_surface, nullptr);
        m_width = std::exchange(other.m_width, 0);
        m_height = std::exchange(other.m_height, 0);
        m_stride = std::exchange(other.m_stride, 0);
    }
    return *this;
}

BOOL CBitmap::CreateBitmap(int width, int height)
{
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide)
        return FALSE;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    // Cairo reports failure through an error surface, never through null, so the status has to be
    // asked for.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return FALSE;
    }
    DeleteObject();
    m_surface = surface;
    m_width = width;
    m_height = height;
    m_stride = cairo_image_surface_get_stride(surface);
    // Cairo leaves new image surfaces cleared; say so explicitly for the top byte too.
    for (int y = 0; y < height; ++y)
        std::memset(Row(y), 0, static_cast<std::size_t>(width) * 4);
    MarkDirty();
    return TRUE;
}

// Takes ownership of decoded and destroys it on each path, including the failing ones, so callers
// must not touch it afterwards.
BOOL CBitmap::Adopt(cairo_surface_t* decoded)
{
    if (cairo_surface_status(decoded) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(decoded);
        return FALSE;
    }
    const int w = cairo_image_surface_get_width(decoded);
    const int h = cairo_image_surface_get_height(decoded);
    CBitmap copy;
    if (!copy.CreateBitmap(w, h)) {
        cairo_surface_destroy(decoded);
        return FALSE;
    }
    // Composite over white, so that a PNG with transparency reads as it looks.
    cairo_t* cr = cairo_create(copy.m_surface);
    // The white ground comes first and the image is blended over it: a fully transparent pixel
    // ends up white, an opaque one keeps its colour.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_surface(cr, decoded, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(decoded);
    *this = std::move(copy);
    return TRUE;
}

BOOL CBitmap::LoadBitmap(UINT nIDResource)
{
    const ResourceBytes* png = FindBitmapResource(nIDResource);
    return png ? LoadPngData(png->data, png->size) : FALSE;
}

BOOL CBitmap::LoadPngFile(const std::string& path) { return Adopt(cairo_image_surface_create_from_png(path.c_str())); }

cairo_surface_t* DecodePngSurface(const void* data, std::size_t size)
{
    PngReader reader{static_cast<const unsigned char*>(data), size};
    // Cairo reads the stream to its end before returning, so the reader can live on the stack and
    // the PNG bytes are not needed afterwards.
    return cairo_image_surface_create_from_png_stream(ReadPng, &reader);
}

BOOL CBitmap::LoadPngData(const void* data, std::size_t size) { return Adopt(DecodePngSurface(data, size)); }

BOOL CBitmap::SavePng(const std::string& path) const
{
    if (!m_surface)
        return FALSE;
    Flush();
    return cairo_surface_write_to_png(m_surface, path.c_str()) == CAIRO_STATUS_SUCCESS ? TRUE : FALSE;
}

void CBitmap::DeleteObject()
{
    if (m_surface)
        cairo_surface_destroy(m_surface);
    m_surface = nullptr;
    m_width = m_height = m_stride = 0;
}

int CBitmap::GetBitmap(BITMAP* info) const
{
    // The return value is the number of bytes filled in, so 0 means there was no raster or no
    // target.
    if (!info || !m_surface)
        return 0;
    info->bmWidth = m_width;
    info->bmHeight = m_height;
    info->bmWidthBytes = m_stride;
    info->bmBitsPixel = 32;
    return static_cast<int>(sizeof(BITMAP));
}

COLORREF CBitmap::GetPixel(int x, int y) const
{
    // 0 is also the colour black, so a caller cannot tell a black pixel from one outside the
    // raster.
    if (!m_surface || x < 0 || y < 0 || x >= m_width || y >= m_height)
        return 0;
    Flush();
    return ColorFromPixel(Row(y)[x]);
}

void CBitmap::SetPixel(int x, int y, COLORREF colour)
{
    if (!m_surface || x < 0 || y < 0 || x >= m_width || y >= m_height)
        return;
    // Drawing still pending in Cairo has to land first, or it could later cover the new pixel.
    Flush();
    Row(y)[x] = PixelFromColor(colour);
    MarkDirty();
}

std::uint32_t* CBitmap::Row(int y)
{
    // The stride counts bytes, so it is applied before the cast to words. Neither the row nor the
    // surface is checked: callers need a raster and 0 <= y < height.
    return reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(m_surface) + static_cast<std::ptrdiff_t>(y) * m_stride);
}

const std::uint32_t* CBitmap::Row(int y) const
{
    return reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(m_surface) +
                                                  static_cast<std::ptrdiff_t>(y) * m_stride);
}

void CBitmap::Flush() const
{
    if (m_surface)
        cairo_surface_flush(m_surface);
}

void CBitmap::MarkDirty()
{
    if (m_surface)
        cairo_surface_mark_dirty(m_surface);
}
