// Modal message boxes. The text goes to a hook the host can replace (a GUI host
// shows a real dialog, the scripting host prints it); the default hook writes the
// text as one line to standard error and answers at once with the first button
// (IDOK for MB_OK). Thread-safe: the hook may be replaced while boxes are shown;
// a box already showing finishes with the hook it started with.
#pragma once

#include "platform/base/types.h"

#include <functional>
#include <string>

// Buttons (low four bits of the type) and icons.
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
inline constexpr UINT MB_YESNOCANCEL = 0x3;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_RETRYCANCEL = 0x5;
inline constexpr UINT MB_ICONSTOP = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONEXCLAMATION = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
inline constexpr UINT MB_TYPEMASK = 0xF;

// Answers.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Gets the UTF-8 text and the type; returns the button the user chose.
using MessageBoxHook = std::function<int(const std::string& text, UINT type)>;

// Shows a message box through the current hook, in the calling thread, and
// returns its answer.
int AfxMessageBox(const std::string& text, UINT nType = MB_OK);

// Installs a hook (an empty one restores the default) and returns the previous
// one, so that a test can put it back.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);

// The answer of the default hook for a type: its first button.
int DefaultMessageBoxAnswer(UINT nType);
