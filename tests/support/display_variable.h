// Sets or unsets $DISPLAY for a test and puts the old value back. Header only; call
// it before the test starts threads of its own (the environment is process-wide).
// Also names a display that no X server on this machine serves.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

class ScopedDisplayVariable {
public:
    // nullopt unsets it: no window can open, dialogs go to the hook.
    explicit ScopedDisplayVariable(const std::optional<std::string>& display)
    {
        if (const char* d = std::getenv("DISPLAY"))
            m_saved = d;
        if (display)
            setenv("DISPLAY", display->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    ~ScopedDisplayVariable()
    {
        if (m_saved)
            setenv("DISPLAY", m_saved->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    ScopedDisplayVariable(const ScopedDisplayVariable&) = delete;
    ScopedDisplayVariable& operator=(const ScopedDisplayVariable&) = delete;

private:
    std::optional<std::string> m_saved;
};

// ":N" for the first N from 9999 up that has neither a local socket nor a lock file
// (an X server makes both), so that connecting to it fails.
inline std::string UnservedDisplay()
{
    int n = 9999;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
           std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        ++n;
    return ":" + std::to_string(n);
}
