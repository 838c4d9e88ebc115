// The hook is kept behind a shared pointer: a box in progress holds its own
// reference, so replacing the hook never pulls it from under a running call.
#include "platform/ui/messagebox.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace {

std::mutex g_messageBoxHookMutex;
std::shared_ptr<const MessageBoxHook> g_messageBoxHook; // null: the default

int DefaultHook(const std::string& text, UINT nType)
{
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return DefaultMessageBoxAnswer(nType);
}

} // namespace

int DefaultMessageBoxAnswer(UINT nType)
{
    switch (nType & MB_TYPEMASK) {
    case MB_ABORTRETRYIGNORE: return IDABORT;
    case MB_YESNOCANCEL:
    case MB_YESNO: return IDYES;
    case MB_RETRYCANCEL: return IDRETRY;
    default: return IDOK; // MB_OK, MB_OKCANCEL
    }
}

int AfxMessageBox(const std::string& text, UINT nType)
{
    std::shared_ptr<const MessageBoxHook> hook;
    {
        std::lock_guard lock(g_messageBoxHookMutex);
        hook = g_messageBoxHook;
    }
    return hook ? (*hook)(text, nType) : DefaultHook(text, nType);
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook)
{
    std::shared_ptr<const MessageBoxHook> next;
    if (hook)
        next = std::make_shared<const MessageBoxHook>(std::move(hook));
    std::shared_ptr<const MessageBoxHook> previous;
    {
        std::lock_guard lock(g_messageBoxHookMutex);
        previous = std::exchange(g_messageBoxHook, std::move(next));
    }
    return previous ? *previous : MessageBoxHook();
}
