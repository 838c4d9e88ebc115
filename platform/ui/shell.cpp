/*
 * Turns a ShellExecuteA call into a ShellRequest and gives it to the installed hook, or to
 * DefaultOpen when there is none. The hook pointer is copied under the mutex and called outside
 * it, so a hook may replace itself while running.
 */
#include "platform/ui/shell.h"

#include <memory>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

std::mutex g_shellHookMutex;
std::shared_ptr<const ShellExecuteHook> g_shellHook;

// fork, a new session, fork again and exec: the opener belongs to nobody here, and
// the intermediate child is reaped at once, so no zombie is left behind.
int DefaultOpen(const ShellRequest& request)
{
    if (request.verb != "open" || request.file.empty())
        return SE_ERR_NOASSOC;
    // Built before the fork, with argv pointing into it: in a threaded process the child should
    // not allocate, as another thread may have held the heap lock.
    const std::string target = ShellOpenTarget(request.file);
    const char* argv[] = {"xdg-open", target.c_str(), nullptr};
    const pid_t child = fork();
    if (child < 0)
        return SE_ERR_FNF;
    if (child == 0) {
        setsid();
        if (fork() == 0) {
            execvp(argv[0], const_cast<char* const*>(argv));
            // Reached only when exec fails. _exit skips the exit handlers and stdio buffers
            // inherited from the parent; the caller gets SHELL_EXECUTE_OK either way.
            _exit(127);
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return SHELL_EXECUTE_OK;
}

} // namespace

std::string ShellOpenTarget(const std::string& file)
{
    return file.rfind("www.", 0) == 0 ? "http://" + file : file;
}

int ShellExecuteA(HWND, const char* verb, const char* file, const char* parameters, const char* directory,
                  int showCommand)
{
    // Null strings are replaced here, since std::string cannot be built from null.
    ShellRequest request{verb ? verb : "open", file ? file : "", parameters ? parameters : "",
                         directory ? directory : "", showCommand};
    std::shared_ptr<const ShellExecuteHook> hook;
    {
        std::lock_guard lock(g_shellHookMutex);
        hook = g_shellHook;
    }
    return hook ? (*hook)(request) : DefaultOpen(request);
}

ShellExecuteHook SetShellExecuteHook(ShellExecuteHook hook)
{
    std::shared_ptr<const ShellExecuteHook> next;
    if (hook)
        next = std::make_shared<const ShellExecuteHook>(std::move(hook));
    std::shared_ptr<const ShellExecuteHook> previous;
    {
        std::lock_guard lock(g_shellHookMutex);
        previous = std::exchange(g_shellHook, std::move(next));
    }
    return previous ? *previous : ShellExecuteHook();
}
