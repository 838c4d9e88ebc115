// The module loader: one dlopen per module file, kept in a process-wide list until
// the module agrees to go. RTLD_LOCAL: a module's symbols never mix with another's.
#include "platform/com/com_loader.h"

#include "platform/com/com_module.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <dlfcn.h>

// ---- CModuleLibrary ------------------------------------------------------------

CModuleLibrary::CModuleLibrary(CModuleLibrary&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_path(std::move(other.m_path)),
      m_error(std::move(other.m_error))
{
}

// The handle already held is closed before the other's is taken over. Without the self check,
// Close would drop the very module being assigned. std::erase_if on the module list shifts later
// entries down through this operator.
CModuleLibrary& CModuleLibrary::operator=(CModuleLibrary&& other) noexcept
{
    if (this != &other) {
        Close();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_path = std::move(other.m_path);
        m_error = std::move(other.m_error);
    }
    return *this;
}

bool CModuleLibrary::Load(std::string_view path)
{
    Close();
    m_error.clear();
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
    // An absolute path contains a slash, which keeps dlopen from searching. Normalising is purely
    // textual: /a/x/../m.so becomes /a/m.so. If the absolute path cannot be formed, the given text
    // is used as it is.
    m_path = ec ? std::string(path) : absolute.lexically_normal().string();
    // dlopen looks a name without a slash up in the library path; a module is a file.
    ::dlerror();
    // RTLD_NOW resolves undefined functions here, so a missing dependency fails the load and not
    // some later call.
    m_handle = ::dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* why = ::dlerror();
        m_error = why != nullptr ? why : "cannot be loaded";
        return false;
    }
    return true;
}

// The handle is nulled as it goes to dlclose, so a second call does nothing.
void CModuleLibrary::Close()
{
    if (m_handle != nullptr)
        ::dlclose(std::exchange(m_handle, nullptr));
}

// A null address counts as a missing export. Success leaves m_error as it was.
void* CModuleLibrary::Symbol(const char* name)
{
    if (m_handle == nullptr) {
        m_error = "not loaded";
        return nullptr;
    }
    ::dlerror();
    void* symbol = ::dlsym(m_handle, name);
    if (symbol == nullptr)
        m_error = m_path + " has no export " + name;
    return symbol;
}

// ---- The loaded modules --------------------------------------------------------

namespace {

// The mutex guards the list. Pointers to entries hold only until the list next grows or shrinks.
struct LoadedModules {
    std::mutex mutex;
    std::vector<CModuleLibrary> modules;
};

LoadedModules& Loaded()
{
    static LoadedModules loaded;
    return loaded;
}

// One text per thread, so failures elsewhere cannot replace it.
thread_local std::string t_lastLoadError;

HRESULT Fail(HRESULT hr, std::string why)
{
    t_lastLoadError = std::move(why);
    return hr;
}

// The cast prints a negative HRESULT as its bits: E_NOINTERFACE gives 0x80004002.
std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

} // namespace

HRESULT CoGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    t_lastLoadError.clear();
    const std::string clsid = GuidToString(rclsid);
    std::optional<std::string> path = RegQueryValue("CLSID\\" + clsid + "\\InprocServer32");
    if (!path || path->empty())
        return Fail(REGDB_E_CLASSNOTREG, "class " + clsid + " is not registered in " + RegistrationStorePath());

    LoadedModules& loaded = Loaded();
    // Held through loading and the module's own export, so two threads cannot load one path twice
    // and CoFreeUnusedLibraries cannot unload it midway. The mutex is not recursive: code run by
    // the module here must not call back into functions that take it.
    std::lock_guard lock(loaded.mutex);
    CModuleLibrary* module = nullptr;
    for (CModuleLibrary& m : loaded.modules)
        if (m.Path() == *path)
            module = &m;
    bool fresh = module == nullptr;
    if (fresh) {
        CModuleLibrary library;
        if (!library.Load(*path))
            return Fail(CO_E_DLLNOTFOUND, "the module " + *path + " cannot be loaded: " + library.Error());
        loaded.modules.push_back(std::move(library));
        // Taken after push_back, which may move the entries.
        module = &loaded.modules.back();
    }
    auto getClassObject = reinterpret_cast<DllGetClassObjectFunc>(module->Symbol(DLL_GET_CLASS_OBJECT));
    HRESULT hr = getClassObject != nullptr ? getClassObject(rclsid, riid, ppv) : CO_E_ERRORINDLL;
    if (SUCCEEDED(hr))
        return hr;
    // Built before the erase below, while module still points at its entry.
    std::string why = getClassObject == nullptr ? module->Error()
                      : hr == E_DLL_INIT_FAILED
                          ? "the module " + module->Path() + " failed to start (" + Hex(hr) + ")"
                          : "the module " + module->Path() + " does not make class " + clsid + " (" + Hex(hr) + ")";
    // A module that failed to start, or that was loaded for nothing, goes again.
    if (fresh || hr == E_DLL_INIT_FAILED) {
        // A module loaded earlier that merely refuses this class stays, as its code may be in use.
        std::erase_if(loaded.modules, [&](const CModuleLibrary& m) { return &m == module; });
    }
    return Fail(hr, std::move(why));
}

HRESULT CoCreateInstanceFromModule(REFCLSID rclsid, IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    CComPtr<IClassFactory> factory;
    HRESULT hr = CoGetClassObject(rclsid, IID_IClassFactory, factory.PutVoid());
    if (FAILED(hr))
        return hr;
    // The list's lock is free again here, so an object under construction may create others
    // through the loader.
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    if (FAILED(hr))
        t_lastLoadError = "the class factory of " + GuidToString(rclsid) + " failed (" + Hex(hr) + ")";
    return hr;
}

std::size_t CoFreeUnusedLibraries()
{
    LoadedModules& loaded = Loaded();
    std::lock_guard lock(loaded.mutex);
    // Only S_OK unloads: S_FALSE, though a success code, keeps the module, as does a missing
    // export.
    std::erase_if(loaded.modules, [](CModuleLibrary& m) {
        auto canUnload = reinterpret_cast<DllCanUnloadNowFunc>(m.Symbol(DLL_CAN_UNLOAD_NOW));
        return canUnload != nullptr && canUnload() == S_OK;
    });
    return loaded.modules.size();
}

std::size_t CoLoadedModuleCount()
{
    LoadedModules& loaded = Loaded();
    std::lock_guard lock(loaded.mutex);
    return loaded.modules.size();
}

// The text lasts until this thread's next CoGetClassObject clears it or another failure replaces
// it.
std::string CoGetLastLoadError() { return t_lastLoadError; }
