// The application object of a module, the counterpart of the original platform's
// CWinApp and COleControlModule: one static instance per module (a loadable module
// or a program), constructed when the module is loaded. InitInstance runs once,
// before the module's first use (its first export call, its first control, its
// first profile access); ExitInstance when the module is unloaded. The registry key
// and the profile name that InitInstance sets decide where the module's settings
// profile lives. AfxInitModule is thread-safe; the object itself is the module's.
#pragma once

#include "platform/base/types.h"

#include <string>
#include <string_view>

class CWinApp {
public:
    // appName is the module's name; it is also the profile's name.
    explicit CWinApp(std::string appName);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // FALSE stops the module from loading.
    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return 0; }

    const std::string& GetAppName() const { return m_strAppName; }
    // Empty until SetRegistryKey.
    const std::string& GetRegistryKey() const { return m_strRegistryKey; }
    const std::string& GetProfileName() const { return m_strProfileName; }

protected:
    // The profile moves to the per-user settings under `key`, in the file named after
    // the module: <config home>/<key>/<profile name>.ini.
    void SetRegistryKey(std::string_view key);

private:
    std::string m_strAppName;
    std::string m_strRegistryKey;
    std::string m_strProfileName;
};

// The application object of an in-process control module.
class COleControlModule : public CWinApp {
public:
    using CWinApp::CWinApp;
};

// The module's application object, or null when it has none.
CWinApp* AfxGetApp();

// Runs the module's InitInstance once and gives its result; later calls give the
// same result, a call from inside InitInstance gives TRUE. TRUE without an
// application object.
BOOL AfxInitModule();

// ExitInstance, when InitInstance succeeded and has not been undone yet. The most
// derived application class calls it from its destructor (ExitInstance is virtual).
void AfxTermModule();

// The file of the module's settings profile: <config home>/<registry key>/<profile
// name>.ini, or <config home>/<profile name>.ini without a registry key. Empty
// without an application object, when the module failed to start, or when no home
// folder can be found.
std::string AfxGetProfilePath();
