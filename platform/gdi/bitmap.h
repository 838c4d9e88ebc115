// CBitmap: a 32-bit RGB raster (one 0x00RRGGBB word per pixel, rows top to bottom),
// the surface every device context draws on. Loaded from the module's bitmap
// resources or PNG files, written as PNG. One thread at a time; the bitmap owns its
// pixels, a device context that selects it only borrows it.
#pragma once

#include "platform/gdi/gdi_types.h"

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

struct BITMAP {
    LONG bmWidth = 0;
    LONG bmHeight = 0;
    LONG bmWidthBytes = 0;
    WORD bmBitsPixel = 32;
};

class CBitmap {
public:
    CBitmap() = default;
    ~CBitmap();
    CBitmap(CBitmap&& other) noexcept;
    CBitmap& operator=(CBitmap&& other) noexcept;
    CBitmap(const CBitmap&) = delete;
    CBitmap& operator=(const CBitmap&) = delete;

    // A new raster of that size, all black. FALSE for a size below 1 or too big.
    BOOL CreateBitmap(int width, int height);
    // The module's bitmap resource with that id; FALSE when there is none.
    BOOL LoadBitmap(UINT nIDResource);
    // PNG from a file or from memory; the alpha channel, if any, is dropped.
    BOOL LoadPngFile(const std::string& path);
    BOOL LoadPngData(const void* data, std::size_t size);
    // FALSE when there is no raster or the file cannot be written.
    BOOL SavePng(const std::string& path) const;
    // Releases the raster; the bitmap is empty afterwards.
    void DeleteObject();

    bool IsEmpty() const { return m_surface == nullptr; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int GetBitmap(BITMAP* info) const;
    SIZE GetSize() const { return {m_width, m_height}; }

    // Pixel access as COLORREF; outside the raster GetPixel gives 0 and SetPixel
    // does nothing.
    COLORREF GetPixel(int x, int y) const;
    void SetPixel(int x, int y, COLORREF colour);
    // Raw rows of 0x00RRGGBB words (the top byte is unused). Call Flush before reading
    // after drawing, MarkDirty after writing, so the two views agree.
    std::uint32_t* Row(int y);
    const std::uint32_t* Row(int y) const;
    void Flush() const;
    void MarkDirty();

    // For the drawing layer: the Cairo surface over the pixels (null when empty).
    cairo_surface_t* Surface() const { return m_surface; }

private:
    BOOL Adopt(cairo_surface_t* decoded);

    cairo_surface_t* m_surface = nullptr;
    int m_width = 0;
    int m_height = 0;
    int m_stride = 0;  // in bytes
};

// For the drawing layer: PNG bytes decoded into a new Cairo image surface (the caller
// destroys it and checks its status; a broken PNG gives an error surface).
cairo_surface_t* DecodePngSurface(const void* data, std::size_t size);

// 0x00RRGGBB word <-> COLORREF.
constexpr std::uint32_t PixelFromColor(COLORREF c)
{
    return (static_cast<std::uint32_t>(GetRValue(c)) << 16) | (static_cast<std::uint32_t>(GetGValue(c)) << 8) |
           GetBValue(c);
}
constexpr COLORREF ColorFromPixel(std::uint32_t p)
{
    return RGB(static_cast<BYTE>(p >> 16), static_cast<BYTE>(p >> 8), static_cast<BYTE>(p));
}
