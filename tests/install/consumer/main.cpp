// A program outside the project that uses Vexlo as a user would: installed (found with
// find_package or pkg-config) or as a subdirectory of its own build. It makes a
// control, stores its connection settings and finds a method in the type library.
#include <vexlo/control/vexlo_ctrl.h>
#include <vexlo/platform/base/error_text.h>

#include <cstdio>

int main()
{
    CComPtr<CVexloCtrl> ctrl = CreateVexloControl();
    ctrl->SetConnectData2("127.0.0.1", 7000, "S1", 255, 1, 0);
    if (DVexloInterface().Find("open") == nullptr) {
        std::puts("Open is missing from the type library");
        return 1;
    }
    std::printf("vexlo consumer: %s\n", ErrorText(10061).c_str());
    return 0;
}
