// Where a dialog goes when no window can show it: the dialog hook. A host replaces
// the hook (the scripting host prints the dialog and a PNG of it); the default says
// on standard error that the dialog was shown and answers OK at once. With the
// drawing layer the dialog is painted into a raster first and the hook sees it;
// without it (a build without Cairo and X11) the hook gets the name only.
// Thread-safe like the message-box hook: a dialog in progress finishes with the hook
// it started with.
#pragma once

#include "platform/base/types.h"

#include <functional>
#include <string>

class CDialog;
class CBitmap;

struct ShownDialog {
    std::string name;            // "About"
    CDialog* dialog = nullptr;   // the dialog, created and painted; null without the drawing layer
    const CBitmap* image = nullptr;  // its raster; null without the drawing layer
    // Writes the raster as a PNG file; empty without the drawing layer.
    std::function<bool(const std::string& path)> savePng;
};

// Gets the dialog; returns its answer (IDOK, IDCANCEL, ...).
using DialogHook = std::function<int(const ShownDialog& dialog)>;

// Installs a hook (an empty one restores the default) and returns the previous one.
DialogHook SetDialogHook(DialogHook hook);
// True while a hook other than the default is installed.
bool HasDialogHook();
// Hands the dialog to the installed hook, or to the default.
int ShowDialogThroughHook(const ShownDialog& dialog);
