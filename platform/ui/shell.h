// Opening a document or address with the desktop's program for it (ShellExecuteA
// with the verb "open"), through a hook that tests and hosts replace. The default
// starts `xdg-open TARGET` detached (its own session, not waited for) without a
// shell in between. Thread-safe.
#pragma once

#include "platform/base/types.h"

#include <functional>
#include <string>

struct HWND__;
using HWND = HWND__*;

inline constexpr int SW_SHOWNORMAL = 1;
// Results below or at 32 are errors, as on the original platform.
inline constexpr int SE_ERR_FNF = 2;
inline constexpr int SE_ERR_NOASSOC = 31;
inline constexpr int SHELL_EXECUTE_OK = 42;

struct ShellRequest {
    std::string verb;        // "open" when null was passed
    std::string file;        // the target
    std::string parameters;  // empty when null
    std::string directory;   // empty when null
    int showCommand = SW_SHOWNORMAL;
};
using ShellExecuteHook = std::function<int(const ShellRequest& request)>;

int ShellExecuteA(HWND hwnd, const char* verb, const char* file, const char* parameters, const char* directory,
                  int showCommand);

// Installs a hook (empty: the default) and returns the previous one.
ShellExecuteHook SetShellExecuteHook(ShellExecuteHook hook);

// The default's argument for xdg-open: an address that starts with "www." gets
// "http://" in front, as the original shell treats it; everything else as it is.
std::string ShellOpenTarget(const std::string& file);
