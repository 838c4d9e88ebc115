// The application object of a test program that uses the settings profile without
// the control: the same registry key and module name as the control, so the profile
// lands where the control's would, in the test's temporary settings folder.
#include "platform/app/win_app.h"

namespace {

class CTestApp final : public CWinApp {
public:
    CTestApp() : CWinApp("VEXLO") {}
    ~CTestApp() override { AfxTermModule(); }

    BOOL InitInstance() override
    {
        SetRegistryKey("QMX");
        return TRUE;
    }
};

CTestApp theTestApp;

} // namespace
