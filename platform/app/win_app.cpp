// The module's application object and its one-time start. The start keeps its state
// under a mutex rather than std::call_once, so that InitInstance itself may reach
// code that asks whether the module is started (the profile) without deadlocking.
#include "platform/app/win_app.h"

#include "platform/store/ini_file.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

enum class StartState { notStarted, starting, started, failed, ended };

struct ModuleStart {
    std::mutex mutex;
    std::condition_variable done;
    StartState state = StartState::notStarted;
    std::thread::id starter;
    CWinApp* app = nullptr;
};

ModuleStart& Start()
{
    static ModuleStart start; // made before the first application object finishes construction
    return start;
}

} // namespace

CWinApp::CWinApp(std::string appName) : m_strAppName(std::move(appName)), m_strProfileName(m_strAppName)
{
    ModuleStart& s = Start();
    std::lock_guard lock(s.mutex);
    if (s.app == nullptr)
        s.app = this;
}

CWinApp::~CWinApp()
{
    ModuleStart& s = Start();
    std::lock_guard lock(s.mutex);
    if (s.app == this)
        s.app = nullptr;
}

void CWinApp::SetRegistryKey(std::string_view key) { m_strRegistryKey = key; }

CWinApp* AfxGetApp()
{
    ModuleStart& s = Start();
    std::lock_guard lock(s.mutex);
    return s.app;
}

BOOL AfxInitModule()
{
    ModuleStart& s = Start();
    std::unique_lock lock(s.mutex);
    if (s.app == nullptr)
        return TRUE;
    if (s.state == StartState::starting && s.starter == std::this_thread::get_id())
        return TRUE;
    // Another thread is starting the module: its result is ours.
    s.done.wait(lock, [&] { return s.state != StartState::starting; });
    if (s.state != StartState::notStarted)
        return s.state == StartState::started ? TRUE : FALSE;
    s.state = StartState::starting;
    s.starter = std::this_thread::get_id();
    CWinApp* app = s.app;
    lock.unlock();
    BOOL ok = app->InitInstance();
    lock.lock();
    s.state = ok ? StartState::started : StartState::failed;
    s.done.notify_all();
    return ok;
}

void AfxTermModule()
{
    ModuleStart& s = Start();
    std::unique_lock lock(s.mutex);
    if (s.state != StartState::started || s.app == nullptr)
        return;
    s.state = StartState::ended;
    CWinApp* app = s.app;
    lock.unlock();
    app->ExitInstance();
}

std::string AfxGetProfilePath()
{
    CWinApp* app = AfxGetApp();
    if (app == nullptr || !AfxInitModule())
        return {};
    std::string home = ConfigHome();
    if (home.empty())
        return {};
    const std::string& key = app->GetRegistryKey();
    return home + "/" + (key.empty() ? std::string() : key + "/") + app->GetProfileName() + ".ini";
}
