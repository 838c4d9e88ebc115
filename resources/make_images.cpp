// Draws the module's own bitmaps and cursor into resources/bitmaps and
// resources/cursors: the toolbox bitmap 1, the maker's logo 131 and its mask 132,
// the product badge 133 and its mask 134, the design-time image 202, the hand
// cursor 104. Run by hand when the pictures change
// (`build/bin/vexlo_make_images resources`); the PNG files are committed.
// Each logo is drawn twice, once in colour and once in black for its mask; the mask
// is black where the shape covers at least half a pixel, and the colour picture is
// made pure white outside the mask, which is what the LED widget's MERGEPAINT and
// SRCAND pair needs to leave the background alone there.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <string>

namespace {

using Painter = std::function<void(cairo_t*, bool mask)>;

void Colour(cairo_t* cr, bool mask, double r, double g, double b)
{
    if (mask)
        cairo_set_source_rgb(cr, 0, 0, 0);
    else
        cairo_set_source_rgb(cr, r / 255, g / 255, b / 255);
}

void Text(cairo_t* cr, const char* text, const char* font, double x, double y)
{
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* desc = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_text(layout, text, -1);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r)
{
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

cairo_surface_t* Render(int w, int h, const Painter& paint, bool mask)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    paint(cr, mask);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    return s;
}

std::uint32_t* Pixel(cairo_surface_t* s, int x, int y)
{
    return reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s)) + x;
}

bool WriteLogo(const std::string& dir, int id, int maskId, int w, int h, const Painter& paint)
{
    cairo_surface_t* picture = Render(w, h, paint, false);
    cairo_surface_t* mask = Render(w, h, paint, true);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool covered = (*Pixel(mask, x, y) & 0xFF) < 128;
            *Pixel(mask, x, y) = covered ? 0x000000 : 0xFFFFFF;
            if (!covered)
                *Pixel(picture, x, y) = 0xFFFFFF;
        }
    }
    cairo_surface_mark_dirty(picture);
    cairo_surface_mark_dirty(mask);
    const bool ok = cairo_surface_write_to_png(picture, (dir + "/bitmaps/" + std::to_string(id) + ".png").c_str()) ==
                        CAIRO_STATUS_SUCCESS &&
                    cairo_surface_write_to_png(mask, (dir + "/bitmaps/" + std::to_string(maskId) + ".png").c_str()) ==
                        CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(picture);
    cairo_surface_destroy(mask);
    return ok;
}

// 131: the maker's logo, a blue plate with "QMX" cut out in white, the line of
// business beside it and an orange rule under that.
void MakerLogo(cairo_t* cr, bool mask)
{
    Colour(cr, mask, 0, 51, 153);
    RoundedRect(cr, 2, 4, 74, 40, 9);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    if (!mask)
        Text(cr, "QMX", "Liberation Sans Bold 19", 9, 8);
    Colour(cr, mask, 0, 51, 153);
    Text(cr, "Studio Systems", "Liberation Sans Bold 13", 84, 6);
    Colour(cr, mask, 255, 128, 0);
    cairo_rectangle(cr, 85, 34, 134, 5);
    cairo_fill(cr);
}

// 133: the product badge, an orange disc with white level bars, and the name.
void ProductBadge(cairo_t* cr, bool mask)
{
    Colour(cr, mask, 235, 110, 0);
    cairo_arc(cr, 26, 26.5, 24, 0, 2 * M_PI);
    cairo_fill(cr);
    if (!mask) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        const int heights[] = {12, 22, 30, 18, 26};
        for (int i = 0; i < 5; ++i) {
            cairo_rectangle(cr, 11 + i * 6.5, 26.5 + 16 - heights[i], 4, heights[i]);
            cairo_fill(cr);
        }
    }
    Colour(cr, mask, 0, 51, 153);
    Text(cr, "TALMO", "Liberation Sans Bold 16", 56, 3);
    Colour(cr, mask, 90, 90, 90);
    Text(cr, "Touch", "Liberation Sans Italic 14", 58, 27);
}

bool WritePicture(const std::string& dir, int id, int w, int h, const Painter& paint)
{
    cairo_surface_t* picture = Render(w, h, paint, false);
    const bool ok = cairo_surface_write_to_png(picture, (dir + "/bitmaps/" + std::to_string(id) + ".png").c_str()) ==
                    CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(picture);
    return ok;
}

// The control's sign: orange level bars on a blue plate.
void LevelBars(cairo_t* cr, double x, double bottom, double width, double gap, const int* heights, int count)
{
    cairo_set_source_rgb(cr, 1, 128.0 / 255, 0);
    for (int i = 0; i < count; ++i) {
        cairo_rectangle(cr, x + i * (width + gap), bottom - heights[i], width, heights[i]);
        cairo_fill(cr);
    }
}

// 1: the toolbox bitmap, 16 x 15, the blue plate with three bars, crisp pixels.
void ToolboxBitmap(cairo_t* cr, bool)
{
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_source_rgb(cr, 192.0 / 255, 192.0 / 255, 192.0 / 255);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 51.0 / 255, 153.0 / 255);
    cairo_rectangle(cr, 1, 1, 14, 13);
    cairo_fill(cr);
    const int heights[] = {4, 9, 6};
    LevelBars(cr, 3, 12, 2, 2, heights, 3);
}

// 202: the design-time image, 111 x 45: the plate with the bars, the control's
// name and what it talks to, a green connection lamp, on a light panel.
void DesignImage(cairo_t* cr, bool)
{
    cairo_set_source_rgb(cr, 236.0 / 255, 236.0 / 255, 236.0 / 255);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 51.0 / 255, 153.0 / 255);
    cairo_rectangle(cr, 0.5, 0.5, 110, 44);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    RoundedRect(cr, 4, 5, 34, 35, 5);
    cairo_fill(cr);
    const int heights[] = {10, 22, 15, 27};
    LevelBars(cr, 8, 35, 5, 2.5, heights, 4);
    cairo_set_source_rgb(cr, 0, 51.0 / 255, 153.0 / 255);
    Text(cr, "Vexlo", "Liberation Sans Bold 13", 43, 3);
    cairo_set_source_rgb(cr, 90.0 / 255, 90.0 / 255, 90.0 / 255);
    Text(cr, "TALMO Touch", "Liberation Sans 7", 44, 26);
    cairo_set_source_rgb(cr, 0, 170.0 / 255, 0);
    cairo_arc(cr, 101, 10, 4, 0, 2 * M_PI);
    cairo_fill(cr);
}

// 104: a hand with the index finger up, black outline on white, transparent round it.
bool WriteHand(const std::string& dir)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
    cairo_t* cr = cairo_create(s);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    auto shape = [cr] {
        cairo_new_path(cr);
        cairo_move_to(cr, 7.5, 2.5);
        cairo_arc(cr, 9.5, 2.5, 2, M_PI, 0);
        cairo_line_to(cr, 11.5, 11.5);
        cairo_arc(cr, 13.5, 11.5, 2, M_PI, 0);
        cairo_arc(cr, 17.5, 12.5, 2, M_PI, 0);
        cairo_arc(cr, 21.5, 13.5, 2, M_PI, 0);
        cairo_line_to(cr, 23.5, 22.5);
        cairo_curve_to(cr, 23.5, 26.5, 21.5, 29.5, 19.5, 29.5);
        cairo_line_to(cr, 11.5, 29.5);
        cairo_curve_to(cr, 9.5, 29.5, 3.5, 21.5, 2.5, 18.5);
        cairo_curve_to(cr, 2.0, 16.5, 4.5, 15.5, 5.5, 16.5);
        cairo_line_to(cr, 7.5, 18.5);
        cairo_close_path(cr);
    };
    shape();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_move_to(cr, 15.5, 13.5);
    cairo_line_to(cr, 15.5, 18.5);
    cairo_move_to(cr, 19.5, 14.5);
    cairo_line_to(cr, 19.5, 18.5);
    cairo_stroke(cr);
    cairo_destroy(cr);
    const bool ok =
        cairo_surface_write_to_png(s, (dir + "/cursors/104.png").c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string dir = argc > 1 ? argv[1] : "resources";
    const bool ok = WritePicture(dir, 1, 16, 15, ToolboxBitmap) && WriteLogo(dir, 131, 132, 222, 48, MakerLogo) &&
                    WriteLogo(dir, 133, 134, 145, 53, ProductBadge) && WritePicture(dir, 202, 111, 45, DesignImage) &&
                    WriteHand(dir);
    if (!ok)
        std::fprintf(stderr, "vexlo_make_images: cannot write into %s\n", dir.c_str());
    return ok ? 0 : 1;
}
