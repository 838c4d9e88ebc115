// Factory list, registration store and the module exports. Registry keys map to
// INI sections one to one ("CLSID\{...}\InprocServer32"), so removing a key and
// everything below it is CIniDocument::RemoveTree.
#include "platform/com/com_module.h"

#include "platform/app/win_app.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

namespace {

// Keeps the list of class factories and turns class and type library descriptions into keys of the
// registration store. A factory adds itself on construction, DllGetClassObject finds it by class
// id, and its CreateInstance makes the object. DllRegisterServer takes the library from g_typeLib,
// then asks the factories through ForEach; the AfxOleRegister functions build their keys inside
// one UpdateRegistrationStore call. SetModuleTypeLibrary must have run before g_typeLib is read.
// The list is guarded by its mutex, while store reads open the file anew on each call.
struct FactoryList {
    std::mutex mutex;
    std::vector<CClassFactory*> factories;
};

FactoryList& Factories()
{
    static FactoryList list; // made on first use, so before any static factory finishes construction
    return list;
}

// Holds only the address, so the descriptor must stay valid for as long as the exports can be
// called. While it is null, both registration exports fail.
std::atomic<const TypeLibDesc*> g_typeLib{nullptr};

// The dispatch proxy class every dispinterface names.
constexpr const char* kPSDispatch = "{00020420-0000-0000-C000-000000000046}";

// Both numbers are hexadecimal without padding: 1 and 10 give "1.a". Registering and unregistering
// must share this form, because the version is part of the key and is compared as text.
std::string VersionText(WORD major, WORD minor)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x.%x", static_cast<unsigned>(major), static_cast<unsigned>(minor));
    return buf;
}

std::string Hex(DWORD v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(v));
    return buf;
}

// "/opt/lib/a.so" gives "/opt/lib"; "/a.so" has its slash at 0 and keeps one character, giving "/"
// instead of an empty string; "a.so" has no slash and gives ".".
std::string FolderOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

} // namespace

// ---- CClassFactory ---------------------------------------------------------------

CClassFactory::CClassFactory(const CLSID& clsid, std::string progId) : m_clsid(clsid), m_progId(std::move(progId))
{
    // Only the address is stored, because the derived part is not built yet; its UpdateRegistry
    // and OnCreateObject must not be called through the list before construction ends.
    FactoryList& list = Factories();
    std::lock_guard lock(list.mutex);
    list.factories.push_back(this);
}

// The constructor already called Factories(), so the static list was complete before this factory
// and is destroyed after it; a static factory can still lock the mutex here at exit.
CClassFactory::~CClassFactory()
{
    FactoryList& list = Factories();
    std::lock_guard lock(list.mutex);
    list.factories.erase(std::remove(list.factories.begin(), list.factories.end(), this), list.factories.end());
}

HRESULT CClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT CClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter != nullptr)
        return CLASS_E_NOAGGREGATION;
    CComPtr<IUnknown> object;
    // OnCreateObject may throw, and an exception must not cross the COM boundary to a caller in
    // another module, so it becomes an HRESULT.
    try {
        object = OnCreateObject();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
    if (!object)
        return E_OUTOFMEMORY;
    // QueryInterface takes the caller's reference and `object` drops its own on return, so an
    // object that refuses riid is released again.
    return object->QueryInterface(riid, ppv);
}

HRESULT CClassFactory::LockServer(BOOL fLock)
{
    // Factory references are not counted, so a client that keeps just a factory needs this lock to
    // make DllCanUnloadNow answer S_FALSE. Each TRUE needs a matching FALSE.
    ComModuleLock(fLock != FALSE);
    return S_OK;
}

CClassFactory* CClassFactory::Find(REFCLSID clsid)
{
    FactoryList& list = Factories();
    std::lock_guard lock(list.mutex);
    // With two factories of the same class id, the one constructed first is found.
    for (CClassFactory* f : list.factories)
        if (f->m_clsid == clsid)
            return f;
    return nullptr;
}

bool CClassFactory::ForEach(const std::function<bool(CClassFactory&)>& f)
{
    // The calls run on a copy with the mutex free, since std::mutex is not recursive and f may
    // itself call Find or ForEach.
    std::vector<CClassFactory*> snapshot;
    {
        FactoryList& list = Factories();
        std::lock_guard lock(list.mutex);
        snapshot = list.factories;
    }
    for (CClassFactory* factory : snapshot)
        if (!f(*factory))
            return false;
    return true;
}

// ---- Registration store -----------------------------------------------------------

std::string RegistrationStorePath()
{
    std::string folder = QmxConfigFolder();
    return folder.empty() ? std::string() : folder + "/Classes.ini";
}

std::optional<std::string> RegQueryValue(std::string_view key, std::string_view name)
{
    std::string path = RegistrationStorePath();
    if (path.empty())
        return std::nullopt;
    std::optional<CIniDocument> doc = ReadIniFile(path);
    return doc ? doc->Get(key, name) : std::nullopt;
}

bool RegKeyExists(std::string_view key)
{
    std::string path = RegistrationStorePath();
    if (path.empty())
        return false;
    std::optional<CIniDocument> doc = ReadIniFile(path);
    return doc && doc->HasSection(key);
}

bool UpdateRegistrationStore(const std::function<bool(CIniDocument&)>& change)
{
    std::string path = RegistrationStorePath();
    return !path.empty() && UpdateIniFile(path, change, /*removeWhenEmpty=*/true);
}

// Asks the loader which file holds this very function. For the main program the loader may report
// the name it was started with, possibly relative, so just an absolute name is accepted; otherwise
// the /proc link names the executable. Empty when both ways fail.
std::string ModuleFileName()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ModuleFileName), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] == '/')
        return info.dli_fname;
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

namespace {

// The keys every in-process class has.
bool WriteClassKeys(CIniDocument& doc, REFCLSID clsid, std::string_view name, std::string_view threadingModel)
{
    const std::string key = "CLSID\\" + GuidToString(clsid);
    bool ok = doc.Set(key, REG_DEFAULT_VALUE, name);
    ok = ok && doc.Set(key + "\\InprocServer32", REG_DEFAULT_VALUE, ModuleFileName());
    if (ok && !threadingModel.empty())
        ok = doc.Set(key + "\\InprocServer32", "ThreadingModel", threadingModel);
    return ok;
}

} // namespace

BOOL AfxOleRegisterControlClass(const ControlClassRegistration& reg)
{
    if (reg.progId.empty())
        return FALSE;
    return UpdateRegistrationStore([&](CIniDocument& doc) {
        const std::string key = "CLSID\\" + GuidToString(reg.clsid);
        const std::string version = VersionText(reg.majorVersion, reg.minorVersion);
        bool ok = WriteClassKeys(doc, reg.clsid, reg.userTypeName, reg.threadingModel);
        ok = ok && doc.Set(key + "\\ProgID", REG_DEFAULT_VALUE, reg.progId);
        ok = ok && doc.AddSection(key + "\\Control");
        ok = ok && doc.Set(key + "\\MiscStatus", REG_DEFAULT_VALUE, "0");
        // The subkey 1 is the content aspect, and the bits are stored in decimal: 0x1, 0x10, 0x80,
        // 0x100 and 0x20000 together give "131473".
        ok = ok && doc.Set(key + "\\MiscStatus\\1", REG_DEFAULT_VALUE, std::to_string(reg.miscStatus));
        ok = ok && doc.Set(key + "\\ToolboxBitmap32", REG_DEFAULT_VALUE,
                           ModuleFileName() + ", " + std::to_string(reg.toolboxBitmapId));
        ok = ok && doc.Set(key + "\\TypeLib", REG_DEFAULT_VALUE, GuidToString(reg.typeLib));
        ok = ok && doc.Set(key + "\\Version", REG_DEFAULT_VALUE, version);
        ok = ok && doc.Set(reg.progId, REG_DEFAULT_VALUE, reg.userTypeName);
        ok = ok && doc.Set(reg.progId + "\\CLSID", REG_DEFAULT_VALUE, GuidToString(reg.clsid));
        return ok;
    }) ? TRUE : FALSE;
}

BOOL AfxOleRegisterPropertyPageClass(REFCLSID clsid, std::string_view name)
{
    return UpdateRegistrationStore([&](CIniDocument& doc) { return WriteClassKeys(doc, clsid, name, {}); }) ? TRUE
                                                                                                           : FALSE;
}

BOOL AfxOleUnregisterClass(REFCLSID clsid, std::string_view progId)
{
    return UpdateRegistrationStore([&](CIniDocument& doc) {
        doc.RemoveTree("CLSID\\" + GuidToString(clsid));
        // Property pages are registered without a ProgID, so for them there is no second tree to
        // remove.
        if (!progId.empty())
            doc.RemoveTree(progId);
        return true;
    }) ? TRUE : FALSE;
}

BOOL AfxOleRegisterTypeLib(const TypeLibDesc& lib)
{
    return UpdateRegistrationStore([&](CIniDocument& doc) {
        const std::string libid = GuidToString(lib.libid);
        const std::string version = VersionText(lib.majorVersion, lib.minorVersion);
        const std::string key = "TypeLib\\" + libid + "\\" + version;
        const std::string module = ModuleFileName();
        bool ok = doc.Set(key, REG_DEFAULT_VALUE, lib.helpString);
        ok = ok && doc.Set(key + "\\" + Hex(lib.lcid) + "\\linux", REG_DEFAULT_VALUE, module);
        ok = ok && doc.Set(key + "\\FLAGS", REG_DEFAULT_VALUE, "0");
        ok = ok && doc.Set(key + "\\HELPDIR", REG_DEFAULT_VALUE, FolderOf(module));
        for (const InterfaceDesc* iface : lib.interfaces) {
            // Interface keys carry no version, so registering version 1.1 after 1.0 with the same
            // iid overwrites Version with "1.1".
            const std::string ikey = "Interface\\" + GuidToString(iface->iid);
            ok = ok && doc.Set(ikey, REG_DEFAULT_VALUE, iface->name);
            ok = ok && doc.Set(ikey + "\\ProxyStubClsid32", REG_DEFAULT_VALUE, kPSDispatch);
            ok = ok && doc.Set(ikey + "\\TypeLib", REG_DEFAULT_VALUE, libid);
            ok = ok && doc.Set(ikey + "\\TypeLib", "Version", version);
        }
        return ok;
    }) ? TRUE : FALSE;
}

BOOL AfxOleUnregisterTypeLib(const GUID& libid, WORD majorVersion, WORD minorVersion)
{
    return UpdateRegistrationStore([&](CIniDocument& doc) {
        const std::string lib = GuidToString(libid);
        const std::string version = VersionText(majorVersion, minorVersion);
        doc.RemoveTree("TypeLib\\" + lib + "\\" + version);
        // Interfaces that name this library and version.
        for (const std::string& section : doc.Sections()) {
            constexpr std::string_view kPrefix = "Interface\\";
            constexpr std::string_view kSuffix = "\\TypeLib";
            // The length test keeps prefix and suffix from sharing characters: "Interface\TypeLib"
            // has 17, matches both through its one backslash, and is skipped because more than 18
            // are needed.
            if (section.size() <= kPrefix.size() + kSuffix.size() || !section.starts_with(kPrefix) ||
                !section.ends_with(kSuffix))
                continue;
            auto owner = doc.Get(section, REG_DEFAULT_VALUE);
            auto ver = doc.Get(section, "Version");
            // Both must match, so an interface since taken over by another version stays
            // registered. Cutting the suffix turns "Interface\{iid}\TypeLib" into
            // "Interface\{iid}", the root of the tree to remove.
            if (owner && EqualNoCase(*owner, lib) && ver && *ver == version)
                doc.RemoveTree(section.substr(0, section.size() - kSuffix.size()));
        }
        // The library key itself when no version is left below it.
        const std::string libKey = "TypeLib\\" + lib;
        bool otherVersions = false;
        // Has to follow the removal of the version key, which would otherwise count as another
        // version. The library key itself has equal length and does not count.
        for (const std::string& section : doc.Sections())
            if (section.size() > libKey.size() && EqualNoCase(section.substr(0, libKey.size()), libKey))
                otherVersions = true;
        if (!otherVersions)
            doc.RemoveTree(libKey);
        return true;
    }) ? TRUE : FALSE;
}

void SetModuleTypeLibrary(const TypeLibDesc* lib) { g_typeLib.store(lib); }

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    CComPtr<IClassFactory> factory;
    // Called directly, so it finds this module's own factories without looking in the store; an
    // unknown class gets the code that clients of CoCreateInstance expect.
    HRESULT hr = DllGetClassObject(rclsid, IID_IClassFactory, factory.PutVoid());
    if (FAILED(hr))
        return hr == CLASS_E_CLASSNOTAVAILABLE ? REGDB_E_CLASSNOTREG : hr;
    return factory->CreateInstance(pUnkOuter, riid, ppv);
}

HRESULT CLSIDFromProgID(std::string_view progId, CLSID* pclsid)
{
    if (pclsid == nullptr)
        return E_INVALIDARG;
    *pclsid = GUID_NULL;
    if (!CIniDocument::IsValidSectionName(progId))
        return CO_E_CLASSSTRING;
    std::optional<std::string> text = RegQueryValue(std::string(progId) + "\\CLSID");
    // Stored text that is not a GUID ends like a missing entry, with *pclsid left at GUID_NULL.
    std::optional<GUID> clsid = text ? GuidFromString(*text) : std::nullopt;
    if (!clsid)
        return CO_E_CLASSSTRING;
    *pclsid = *clsid;
    return S_OK;
}

// ---- Exports ------------------------------------------------------------------------

extern "C" HRESULT DllRegisterServer()
{
    if (!AfxInitModule())
        return E_DLL_INIT_FAILED;
    // Read after AfxInitModule, so a library set during the start is seen.
    const TypeLibDesc* lib = g_typeLib.load();
    if (lib == nullptr || !AfxOleRegisterTypeLib(*lib))
        return SELFREG_E_TYPELIB;
    if (!CClassFactory::ForEach([](CClassFactory& f) { return f.UpdateRegistry(TRUE) != FALSE; }))
        return SELFREG_E_CLASS;
    return S_OK;
}

extern "C" HRESULT DllUnregisterServer()
{
    if (!AfxInitModule())
        return E_DLL_INIT_FAILED;
    const TypeLibDesc* lib = g_typeLib.load();
    if (lib == nullptr || !AfxOleUnregisterTypeLib(lib->libid, lib->majorVersion, lib->minorVersion))
        return SELFREG_E_TYPELIB;
    if (!CClassFactory::ForEach([](CClassFactory& f) { return f.UpdateRegistry(FALSE) != FALSE; }))
        return SELFREG_E_CLASS;
    return S_OK;
}

extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (!AfxInitModule())
        return E_DLL_INIT_FAILED;
    CClassFactory* factory = CClassFactory::Find(rclsid);
    if (factory == nullptr)
        return CLASS_E_CLASSNOTAVAILABLE;
    return factory->QueryInterface(riid, ppv);
}

extern "C" HRESULT DllCanUnloadNow()
{
    return ComModuleObjectCount() == 0 && ComModuleLockCount() == 0 ? S_OK : S_FALSE;
}
