// What a container uses to save and load a control's properties, and to ask for its
// property pages: IPropertyBag (named values), IPersistPropertyBag (InitNew, Load,
// Save), ISpecifyPropertyPages, a property bag in memory (CPropertyBag), and the
// property exchange a control's DoPropExchange works with (CPropExchange and the
// PX_ functions). One thread at a time, like the control that uses them.
#pragma once

#include "platform/com/com.h"
#include "platform/com/com_variant.h"

#include <map>
#include <string>
#include <vector>

struct IPropertyBag : IUnknown {
    static constexpr IID iid{0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
    // The value of `name` into *pVar (cleared first); E_INVALIDARG when there is none.
    virtual HRESULT Read(const char* name, VARIANT* pVar) = 0;
    virtual HRESULT Write(const char* name, const VARIANT* pVar) = 0;
};

struct IPersistPropertyBag : IUnknown {
    static constexpr IID iid{0x37D84F60, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
    virtual HRESULT GetClassID(CLSID* pClassID) = 0;
    // Default properties, as for a new object.
    virtual HRESULT InitNew() = 0;
    virtual HRESULT Load(IPropertyBag* pBag) = 0;
    virtual HRESULT Save(IPropertyBag* pBag, BOOL fClearDirty, BOOL fSaveAllProperties) = 0;
};

struct ISpecifyPropertyPages : IUnknown {
    static constexpr IID iid{0xB196B28B, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
    // The class ids of the object's property pages, in the order a frame shows them.
    virtual HRESULT GetPages(std::vector<CLSID>* pPages) = 0;
};

// A property page as a property frame drives it: the objects it shows, its
// caption, and showing it (modally here: the frame is the page's own dialog).
struct IPropertyPage : IUnknown {
    static constexpr IID iid{0xB196B28D, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
    // The objects whose properties the page shows (references held until the next call).
    virtual HRESULT SetObjects(ULONG cObjects, IUnknown** ppUnk) = 0;
    virtual HRESULT GetTitle(std::string* pTitle) = 0;
    // Shows the page and returns when it is closed.
    virtual HRESULT Show() = 0;
};

// What every property page does for its frame: keep the objects it shows (one
// reference each, until the next SetObjects) and give its title. Show is the page's.
class CPropertyPageImpl : public CUnknownImpl<IPropertyPage> {
public:
    HRESULT SetObjects(ULONG cObjects, IUnknown** ppUnk) override;
    HRESULT GetTitle(std::string* pTitle) override;
    const std::vector<CComPtr<IUnknown>>& GetObjects() const { return m_objects; }

protected:
    virtual std::string GetPageTitle() const = 0;

private:
    std::vector<CComPtr<IUnknown>> m_objects;
};

// A property bag in memory: what a container keeps between Save and Load.
class CPropertyBag final : public CUnknownImpl<IPropertyBag> {
public:
    HRESULT Read(const char* name, VARIANT* pVar) override;
    HRESULT Write(const char* name, const VARIANT* pVar) override;
    const std::map<std::string, CVariant>& Values() const { return m_values; }

private:
    std::map<std::string, CVariant> m_values;
};

// One pass of a control's DoPropExchange: loading from a bag, saving into one, or
// resetting to the defaults (no bag).
class CPropExchange {
public:
    enum class Mode { load, save, reset };
    CPropExchange(Mode mode, IPropertyBag* bag) : m_mode(mode), m_bag(bag) {}

    bool IsLoading() const { return m_mode != Mode::save; }
    Mode GetMode() const { return m_mode; }
    // The version of the stored properties: loading sets dwVersion from the bag
    // ("_Version"; the default when it is missing), saving writes dwVersion.
    BOOL ExchangeVersion(DWORD& dwVersion, DWORD dwDefault);
    // A long property: loading reads it (the default when missing or not a number),
    // resetting sets the default, saving writes it.
    BOOL ExchangeLong(const char* name, LONG& value, LONG defaultValue);

private:
    Mode m_mode;
    IPropertyBag* m_bag;
};

// Version words as the stored property set carries them: major in the high word.
constexpr DWORD MakeVersion(WORD major, WORD minor) { return (static_cast<DWORD>(major) << 16) | minor; }
