// The in-process module: class factories (static objects that join the module's
// list when constructed), the per-user registration store, the helpers that write
// a control class, a property page and a type library into it, and the module's
// four exports. Factories and the store are thread-safe; the store is the INI file
// $XDG_CONFIG_HOME/QMX/Classes.ini, with registry keys as sections (relative to
// the user's classes root) and "@" as the name of a key's default value.
#pragma once

#include "platform/com/com.h"
#include "platform/com/com_typeinfo.h"
#include "platform/store/ini_file.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct IClassFactory : IUnknown {
    static constexpr IID iid{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

    // CLASS_E_NOAGGREGATION with an outer object; otherwise a new object asked
    // for riid.
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;
};

inline constexpr IID IID_IClassFactory = IClassFactory::iid;

// A factory lives as long as the module (a static object); AddRef and Release
// do not delete it. Derive, give OnCreateObject and UpdateRegistry, and make one
// static instance: construction puts it into the module's list that
// DllGetClassObject and DllRegisterServer go through.
class CClassFactory : public IClassFactory {
public:
    CClassFactory(const CLSID& clsid, std::string progId);
    ~CClassFactory() override;
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    HRESULT LockServer(BOOL fLock) override;

    const CLSID& GetClassID() const { return m_clsid; }
    const std::string& GetProgID() const { return m_progId; }

    // Writes (TRUE) or removes (FALSE) the class's entries in the store.
    virtual BOOL UpdateRegistry(BOOL bRegister) = 0;

    // The factory of a class id among the module's, or null.
    static CClassFactory* Find(REFCLSID clsid);
    // Calls f for every factory of the module in construction order; stops at
    // the first false and returns it.
    static bool ForEach(const std::function<bool(CClassFactory&)>& f);

protected:
    // A new object with one reference for the caller; null when it cannot be made.
    virtual CComPtr<IUnknown> OnCreateObject() = 0;

private:
    const CLSID m_clsid;
    const std::string m_progId;
};

// ---- Registration store -------------------------------------------------------

inline constexpr std::string_view REG_DEFAULT_VALUE = "@";

std::string RegistrationStorePath();
// The value `name` of `key` ("@" for the default value); nullopt when missing or
// the store cannot be read.
std::optional<std::string> RegQueryValue(std::string_view key, std::string_view name = REG_DEFAULT_VALUE);
bool RegKeyExists(std::string_view key);
// One atomic change of the store; the file goes when nothing is left in it.
bool UpdateRegistrationStore(const std::function<bool(CIniDocument&)>& change);

// Miscellaneous status bits of a control class.
inline constexpr DWORD OLEMISC_RECOMPOSEONRESIZE = 0x1;
inline constexpr DWORD OLEMISC_CANTLINKINSIDE = 0x10;
inline constexpr DWORD OLEMISC_INSIDEOUT = 0x80;
inline constexpr DWORD OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
inline constexpr DWORD OLEMISC_INVISIBLEATRUNTIME = 0x400;
inline constexpr DWORD OLEMISC_SETCLIENTSITEFIRST = 0x20000;

// What the class of an ActiveX control registers.
struct ControlClassRegistration {
    CLSID clsid;
    std::string progId;
    std::string userTypeName;
    int toolboxBitmapId;        // resource id in the module
    std::string threadingModel; // "Apartment"; empty for none
    DWORD miscStatus;           // OLEMISC_* bits
    GUID typeLib;
    WORD majorVersion;
    WORD minorVersion;
};

// Keys written: CLSID\{clsid} (user type name) with InprocServer32 (module path,
// ThreadingModel), ProgID, Control, MiscStatus and MiscStatus\1, ToolboxBitmap32,
// TypeLib, Version; and <progId> with its CLSID.
BOOL AfxOleRegisterControlClass(const ControlClassRegistration& reg);
// CLSID\{clsid} (name) with InprocServer32; no threading model.
BOOL AfxOleRegisterPropertyPageClass(REFCLSID clsid, std::string_view name);
// Removes CLSID\{clsid} and, when progId is not empty, the <progId> key.
BOOL AfxOleUnregisterClass(REFCLSID clsid, std::string_view progId);

// TypeLib\{libid}\<major.minor> (help string) with its locale's path, FLAGS and
// HELPDIR; Interface\{iid} for every interface of the library (dispatch proxy,
// TypeLib, Version).
BOOL AfxOleRegisterTypeLib(const TypeLibDesc& lib);
// Removes that version and the interfaces it registered, and TypeLib\{libid}
// when no other version is left. Not registered counts as done.
BOOL AfxOleUnregisterTypeLib(const GUID& libid, WORD majorVersion, WORD minorVersion);

// The module's type library, registered by DllRegisterServer; without one,
// DllRegisterServer and DllUnregisterServer fail with SELFREG_E_TYPELIB.
void SetModuleTypeLibrary(const TypeLibDesc* lib);

// The path of the file this module was loaded from (the executable when linked in).
std::string ModuleFileName();

// In-process creation through the module's factories.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, REFIID riid, void** ppv);
// The class id registered for a ProgID; CO_E_CLASSSTRING when it is not registered.
HRESULT CLSIDFromProgID(std::string_view progId, CLSID* pclsid);

// ---- The module's exports -----------------------------------------------------

// The only symbols a loadable module shows: its code is built with hidden visibility.
#define VEXLO_MODULE_EXPORT __attribute__((visibility("default")))

// The names a loader looks the exports up by, and their types.
inline constexpr const char* DLL_REGISTER_SERVER = "DllRegisterServer";
inline constexpr const char* DLL_UNREGISTER_SERVER = "DllUnregisterServer";
inline constexpr const char* DLL_GET_CLASS_OBJECT = "DllGetClassObject";
inline constexpr const char* DLL_CAN_UNLOAD_NOW = "DllCanUnloadNow";
using DllRegisterServerFunc = HRESULT (*)();
using DllGetClassObjectFunc = HRESULT (*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFunc = HRESULT (*)();

// The first three start the module first (AfxInitModule): a module whose start
// failed answers E_DLL_INIT_FAILED, as a library that does not load.
extern "C" {
// Registers the type library (else SELFREG_E_TYPELIB), then every factory's
// class (else SELFREG_E_CLASS). Nothing is rolled back on failure.
VEXLO_MODULE_EXPORT HRESULT DllRegisterServer();
// The reverse, with the same error codes.
VEXLO_MODULE_EXPORT HRESULT DllUnregisterServer();
// The factory for rclsid asked for riid; CLASS_E_CLASSNOTAVAILABLE for a class
// this module does not make.
VEXLO_MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
// S_OK when no object of the module is alive and no lock is held, else S_FALSE.
VEXLO_MODULE_EXPORT HRESULT DllCanUnloadNow();
}
