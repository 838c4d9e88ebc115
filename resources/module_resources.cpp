// Lookups over the generated table of embedded files, and the dialog templates:
// 100 the About box, 200 the property page.
#include "resources/module_resources.h"

#include "platform/ui/styles.h"

#include <cstring>

namespace {

const EmbeddedFile* FindFile(const char* folder, UINT id)
{
    for (std::size_t i = 0; i < g_embeddedFileCount; ++i) {
        if (g_embeddedFiles[i].id == id && std::strcmp(g_embeddedFiles[i].folder, folder) == 0)
            return &g_embeddedFiles[i];
    }
    return nullptr;
}

// Hot spots of the cursors (pixel of the picture that points).
struct HotSpot {
    UINT id;
    int x, y;
};
constexpr HotSpot kHotSpots[] = {
    {104, 9, 1},  // the hand: tip of the index finger
};

constexpr DWORD kChildVisible = WS_CHILD | WS_VISIBLE;

const DialogTemplate kAboutTemplate{
    100,
    WS_POPUP | DS_MODALFRAME | DS_SETFONT,
    300,
    262,
    "",
    "MS Sans Serif",
    8,
    {
        {"Button", 1, "OK", kChildVisible | WS_TABSTOP | BS_DEFPUSHBUTTON, 124, 221, 50, 14},
        {"Static", 1022, "", WS_CHILD | SS_BLACKFRAME, 39, 124, 220, 62},
        {"Static", 1023, "", WS_CHILD | SS_BLACKFRAME, 12, 53, 274, 64},
        {"Static", 1024, "", kChildVisible | SS_BITMAP | SS_CENTERIMAGE, 76, 12, 148, 30, 131},
        {"Static", 1025, "", kChildVisible | SS_BITMAP | SS_CENTERIMAGE, 196, 223, 97, 33, 133},
        {"Static", 1000, "", kChildVisible | SS_CENTER, 79, 189, 140, 11},
        {"Static", 1001, "", kChildVisible | SS_CENTER, 79, 201, 140, 11},
    },
};

// The property page: the About button in the middle, four white strips round the
// page and the decorative image 133.
const DialogTemplate kPropertyPageTemplate{
    200,
    WS_CHILD | DS_SETFONT,
    250,
    62,
    "General",
    "MS Sans Serif",
    8,
    {
        {"Button", 201, "About", kChildVisible | WS_TABSTOP | BS_PUSHBUTTON, 100, 24, 50, 14},
        {"Static", 0xFFFF, "", kChildVisible | SS_WHITERECT, 0, 0, 250, 3},
        {"Static", 0xFFFF, "", kChildVisible | SS_WHITERECT, 0, 59, 250, 3},
        {"Static", 0xFFFF, "", kChildVisible | SS_WHITERECT, 0, 0, 3, 62},
        {"Static", 0xFFFF, "", kChildVisible | SS_WHITERECT, 247, 0, 3, 62},
        {"Static", 0xFFFF, "", kChildVisible | SS_BITMAP | SS_CENTERIMAGE, 150, 14, 97, 33, 133},
    },
};

} // namespace

const ResourceBytes* FindBitmapResource(UINT id)
{
    const EmbeddedFile* file = FindFile("bitmaps", id);
    return file ? &file->bytes : nullptr;
}

const CursorResource* FindCursorResource(UINT id)
{
    static thread_local CursorResource found;
    const EmbeddedFile* file = FindFile("cursors", id);
    if (!file)
        return nullptr;
    found = {file->bytes, 0, 0};
    for (const HotSpot& h : kHotSpots) {
        if (h.id == id) {
            found.hotX = h.x;
            found.hotY = h.y;
        }
    }
    return &found;
}

const DialogTemplate* FindDialogTemplate(UINT id)
{
    switch (id) {
    case 100: return &kAboutTemplate;
    case 200: return &kPropertyPageTemplate;
    default: return nullptr;
    }
}
