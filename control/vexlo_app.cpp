// The control module's start, its end and the list of its living controls.
#include "control/vexlo_app.h"

#include "control/typelib.h"
#include "control/vexlo_ctrl.h"
#include "control/vexlo_proppage.h"
#include "platform/com/com_module.h"
#include "platform/net/async_socket.h"
#include "platform/ui/messagebox.h"

#include <algorithm>
#include <mutex>

#ifndef VEXLO_MODULE_NAME
#error "VEXLO_MODULE_NAME names the module (its file without extension); the build defines it"
#endif

std::atomic<CVexloCtrl*> g_pControl{nullptr};

namespace {

// The controls in construction order. Controls live on their host's thread, but
// a process may host controls on several threads, so the list has a lock.
struct LivingControls {
    std::mutex mutex;
    std::vector<CVexloCtrl*> controls;
};

LivingControls& Living()
{
    static LivingControls living;
    return living;
}

CVexloApp theApp;

} // namespace

CVexloApp& VexloApp() { return theApp; }

CVexloApp::CVexloApp() : COleControlModule(VEXLO_MODULE_NAME)
{
    // The module's class factories: wherever the application is, they are too.
    VexloCtrlFactory();
    VexloPropPageFactory();
    // The module's type library resource, for DllRegisterServer.
    SetModuleTypeLibrary(&VexloTypeLibrary());
}

CVexloApp::~CVexloApp()
{
    AfxTermModule();
    SetModuleTypeLibrary(nullptr);
}

BOOL CVexloApp::InitInstance()
{
    if (!COleControlModule::InitInstance())
        return FALSE;
    SetRegistryKey(REGISTRY_KEY);
    if (!AfxSocketInit()) {
        AfxMessageBox(SOCKET_INIT_FAILURE, MB_OK);
        return FALSE;
    }
    return TRUE;
}

int CVexloApp::ExitInstance() { return COleControlModule::ExitInstance(); }

void CVexloApp::ControlConstructed(CVexloCtrl* control)
{
    LivingControls& living = Living();
    std::lock_guard lock(living.mutex);
    living.controls.push_back(control);
    g_pControl.store(control);
}

void CVexloApp::ControlDestroyed(CVexloCtrl* control)
{
    // The page must never reach a control that is going away; an older one that
    // still lives takes the place of the newest.
    LivingControls& living = Living();
    std::lock_guard lock(living.mutex);
    std::erase(living.controls, control);
    g_pControl.store(living.controls.empty() ? nullptr : living.controls.back());
}
