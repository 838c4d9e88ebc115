/*
 * Decodes PNG cursor resources into straight-alpha pictures and keeps the calling thread's current
 * cursor. LoadCursor decodes an id on first use and afterwards answers from a process-wide map
 * behind a mutex. SetCursor records the cursor and passes it to the thread's sink. Installing a
 * sink does not replay the current cursor, so it hears only later SetCursor calls.
 */
#include "platform/window/cursor.h"

#include "platform/gdi/bitmap.h"
#include "resources/module_resources.h"

#include <cairo.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace {

thread_local HCURSOR t_current = nullptr;
thread_local CursorSink t_sink;

// Cairo keeps ARGB32 premultiplied; cursors are kept straight.
std::unique_ptr<CCursor> Decode(UINT id, const CursorResource& res)
{
    cairo_surface_t* png = DecodePngSurface(res.png.data, res.png.size);
    if (cairo_surface_status(png) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(png);
        return nullptr;
    }
    // The copy gives the loop below one pixel layout, whatever format the PNG decoded to.
    cairo_surface_t* argb = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(png),
                                                       cairo_image_surface_get_height(png));
    cairo_t* cr = cairo_create(argb);
    cairo_set_source_surface(cr, png, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(png);
    // Pending drawing has to reach memory before the pixels are read directly.
    cairo_surface_flush(argb);

    auto cursor = std::make_unique<CCursor>();
    cursor->id = id;
    cursor->width = cairo_image_surface_get_width(argb);
    cursor->height = cairo_image_surface_get_height(argb);
    cursor->hotX = res.hotX;
    cursor->hotY = res.hotY;
    const int stride = cairo_image_surface_get_stride(argb);
    const unsigned char* data = cairo_image_surface_get_data(argb);
    for (int y = 0; y < cursor->height; ++y) {
        // The stride is in bytes and may exceed width * 4, so rows are found through it.
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < cursor->width; ++x) {
            const std::uint32_t p = row[x];
            const std::uint32_t a = p >> 24;
            // Undoes the premultiplication: alpha 128 with a stored 64 gives 64 * 255 / 128 = 127.
            // Alpha 0 would divide by zero, and the cap keeps a channel out of its neighbour's
            // bits.
            auto straight = [a](std::uint32_t c) { return a == 0 ? 0u : std::min<std::uint32_t>(255, c * 255 / a); };
            cursor->argb.push_back((a << 24) | (straight((p >> 16) & 0xFF) << 16) | (straight((p >> 8) & 0xFF) << 8) |
                                   straight(p & 0xFF));
        }
    }
    cairo_surface_destroy(argb);
    return cursor;
}

} // namespace

HCURSOR LoadCursor(UINT nIDResource)
{
    static std::mutex mutex;
    static auto* loaded = new std::map<UINT, std::unique_ptr<CCursor>>;  // process lifetime
    // Held through the decoding, so two threads asking for one id share one cursor.
    std::lock_guard lock(mutex);
    auto it = loaded->find(nIDResource);
    if (it != loaded->end())
        return it->second.get();
    const CursorResource* res = FindCursorResource(nIDResource);
    if (!res)
        return nullptr;
    // A failed decode is not stored; the next call tries again.
    std::unique_ptr<CCursor> cursor = Decode(nIDResource, *res);
    if (!cursor)
        return nullptr;
    return loaded->emplace(nIDResource, std::move(cursor)).first->second.get();
}

HCURSOR LoadStandardCursor(UINT idc)
{
    static const CCursor arrow{IDC_ARROW, true, 0, 0, 0, 0, {}};
    return idc == IDC_ARROW ? &arrow : nullptr;
}

HCURSOR SetCursor(HCURSOR cursor)
{
    // Stored before the sink runs, so GetCursor inside the sink gives the new cursor.
    HCURSOR previous = std::exchange(t_current, cursor);
    if (t_sink)
        t_sink(cursor);
    return previous;
}

HCURSOR GetCursor() { return t_current; }

CursorSink SetCursorSink(CursorSink sink) { return std::exchange(t_sink, std::move(sink)); }
