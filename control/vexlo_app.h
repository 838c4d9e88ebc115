// CVexloApp, the control module's application object: one static instance, made
// when the module is loaded. InitInstance places the module's profile under the
// registry key "QMX" and starts the socket layer; a failed start shows "Tcp/Ip init
// failure" and the module does not load (every export, and every creation of a
// control, fails with E_DLL_INIT_FAILED). It also keeps the module's living
// controls for g_pControl. Host thread, except AfxInitModule (any thread).
#pragma once

#include "platform/app/win_app.h"

#include <vector>

class CVexloCtrl;

class CVexloApp final : public COleControlModule {
public:
    static constexpr const char* REGISTRY_KEY = "QMX";
    static constexpr const char* SOCKET_INIT_FAILURE = "Tcp/Ip init failure";

    CVexloApp();
    ~CVexloApp() override;

    BOOL InitInstance() override;
    int ExitInstance() override;

    // Every control of the module, oldest first; g_pControl is the newest living one.
    void ControlConstructed(CVexloCtrl* control);
    void ControlDestroyed(CVexloCtrl* control);
};

// The module's one application object.
CVexloApp& VexloApp();
