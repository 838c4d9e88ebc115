// Same shape as the message-box hook: a shared pointer that a call in progress holds.
#include "platform/ui/dialog_hook.h"

#include "platform/ui/messagebox.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace {

std::mutex g_dialogHookMutex;
std::shared_ptr<const DialogHook> g_dialogHook;  // null: the default

int DefaultHook(const ShownDialog& dialog)
{
    // Newline included, the line goes out in one fwrite, so lines of several threads do not mix.
    std::string line = dialog.name + " box shown (no display)\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return IDOK;
}

std::shared_ptr<const DialogHook> CurrentHook()
{
    std::lock_guard lock(g_dialogHookMutex);
    return g_dialogHook;
}

} // namespace

DialogHook SetDialogHook(DialogHook hook)
{
    std::shared_ptr<const DialogHook> next;
    if (hook)
        next = std::make_shared<const DialogHook>(std::move(hook));
    // Declared outside the locked block: the old hook is released after the unlock, so its
    // destructor cannot block on this mutex.
    std::shared_ptr<const DialogHook> previous;
    {
        std::lock_guard lock(g_dialogHookMutex);
        previous = std::exchange(g_dialogHook, std::move(next));
    }
    // A copy, because a running dialog may still share the old hook.
    return previous ? *previous : DialogHook();
}

bool HasDialogHook() { return CurrentHook() != nullptr; }

int ShowDialogThroughHook(const ShownDialog& dialog)
{
    // The hook runs without the lock, so it may itself show a dialog or install another hook.
    std::shared_ptr<const DialogHook> hook = CurrentHook();
    return hook ? (*hook)(dialog) : DefaultHook(dialog);
}
