// Creating classes that live in other modules, as a container does: the module path
// registered for the class (CLSID\{clsid}\InprocServer32 in the per-user store),
// dlopen, DllGetClassObject, IClassFactory::CreateInstance. A module stays loaded
// while DllCanUnloadNow says it is in use; CoFreeUnusedLibraries closes the others.
// Thread-safe. The objects a module hands out must be released before the module is
// freed: CoFreeUnusedLibraries asks the module, it cannot know about pointers.
#pragma once

#include "platform/com/com.h"

#include <cstddef>
#include <string>
#include <string_view>

// A module file opened for its exports; closed by the destructor. One thread at a time.
class CModuleLibrary {
public:
    CModuleLibrary() = default;
    ~CModuleLibrary() { Close(); }
    CModuleLibrary(CModuleLibrary&& other) noexcept;
    CModuleLibrary& operator=(CModuleLibrary&& other) noexcept;

    // Opens the file (a relative path is made absolute first, so the module knows
    // where it lives); false with the reason in Error() when it cannot be loaded.
    bool Load(std::string_view path);
    void Close();
    bool IsLoaded() const { return m_handle != nullptr; }
    // The export, or null (Error() says why).
    void* Symbol(const char* name);
    const std::string& Path() const { return m_path; }
    const std::string& Error() const { return m_error; }

private:
    void* m_handle = nullptr;
    std::string m_path;
    std::string m_error;
};

// The class factory of a registered class, asked for riid. REGDB_E_CLASSNOTREG
// without a module path in the store; CO_E_DLLNOTFOUND when the module cannot be
// loaded; CO_E_ERRORINDLL when it has no DllGetClassObject; otherwise what
// DllGetClassObject answers (E_DLL_INIT_FAILED from a module whose start failed,
// which is closed again). The reason of a failure is in CoGetLastLoadError().
HRESULT CoGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
// CoGetClassObject, then the factory's CreateInstance.
HRESULT CoCreateInstanceFromModule(REFCLSID rclsid, IUnknown* pUnkOuter, REFIID riid, void** ppv);
// Closes every loaded module whose DllCanUnloadNow answers S_OK; the number still loaded.
std::size_t CoFreeUnusedLibraries();
// The number of modules loaded through CoGetClassObject.
std::size_t CoLoadedModuleCount();
// Why the calling thread's last CoGetClassObject failed, in words (module path and
// loader message); empty after a success.
std::string CoGetLastLoadError();
