// The module's resources as data: bitmaps and cursors (PNG files from resources/,
// embedded into the library at build time) and dialog templates in dialog units.
// Read-only after start-up; any thread.
#pragma once

#include "platform/base/types.h"

#include <cstddef>
#include <vector>

struct ResourceBytes {
    const unsigned char* data;
    std::size_t size;
};

// resources/bitmaps/<id>.png; null when there is none.
const ResourceBytes* FindBitmapResource(UINT id);

// resources/cursors/<id>.png: a picture with transparency and its hot spot.
struct CursorResource {
    ResourceBytes png;
    int hotX;
    int hotY;
};
const CursorResource* FindCursorResource(UINT id);

// One control of a dialog template. Positions and sizes are in dialog units.
struct DialogItemTemplate {
    const char* className;  // "Button" or "Static"
    UINT id;
    const char* text;
    DWORD style;  // WS_*, SS_*, BS_* of platform/ui/styles.h
    short x, y, cx, cy;
    UINT imageId = 0;  // the bitmap of an SS_BITMAP static
};

struct DialogTemplate {
    UINT id;
    DWORD style;
    short cx, cy;  // dialog units
    const char* caption;
    const char* fontFace;
    int fontPoints;
    std::vector<DialogItemTemplate> items;
};

// Null when the module has no template of that id.
const DialogTemplate* FindDialogTemplate(UINT id);

// Embedded files, from the generated table (name without extension -> bytes).
struct EmbeddedFile {
    const char* folder;  // "bitmaps" or "cursors"
    UINT id;
    ResourceBytes bytes;
};
extern const EmbeddedFile g_embeddedFiles[];
extern const std::size_t g_embeddedFileCount;
