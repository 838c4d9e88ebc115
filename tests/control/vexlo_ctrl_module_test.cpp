// The control as the module sees it: the module's start and profile place, the
// newest living control behind g_pControl, the stored property set, the page list
// and the property page's class.
#include "control/typelib.h"
#include "control/vexlo_app.h"
#include "control/vexlo_ctrl.h"
#include "control/vexlo_proppage.h"
#include "platform/app/profile.h"
#include "resources/vexlo_resources.h"
#include "support/temp_config_home.h"
#include "support/vexlo_ctrl_fakes.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using vexlo_test::CFakeCommInterface;
using vexlo_test::TempConfigHome;

// The control takes over the fake link through the unique_ptr, so tests made with this helper see
// the control from outside only. Setting the returned CComPtr to null is how they end a control's
// life.
CComPtr<CVexloCtrl> MakeControl() { return MakeComObject<CVexloCtrl>(std::make_unique<CFakeCommInterface>()); }

} // namespace

TEST(VexloApp, StartsOnceAndPlacesTheProfileUnderItsKeyAndModuleName)
{
    // Has to live to the end of the test, since ProfilePath() is compared below with a path inside
    // this temporary home.
    TempConfigHome home;
    ASSERT_TRUE(AfxInitModule());
    ASSERT_EQ(AfxGetApp(), &VexloApp());
    EXPECT_EQ(VexloApp().GetRegistryKey(), "QMX");
    EXPECT_EQ(VexloApp().GetAppName(), "VEXLO");
    EXPECT_EQ(ProfilePath(), home.Path() + "/QMX/VEXLO.ini");
    EXPECT_TRUE(AfxInitModule());  // the same result, no second start
}

TEST(GControl, IsTheNewestLivingControl)
{
    // Needs a process in which no control is left over: a test that ran before and leaked a
    // reference would make this line fail, not its own.
    EXPECT_EQ(g_pControl.load(), nullptr);
    CComPtr<CVexloCtrl> older = MakeControl();
    CComPtr<CVexloCtrl> newer = MakeControl();
    EXPECT_EQ(g_pControl.load(), newer.get());
    newer = nullptr;  // the newest goes: the older one that lives takes its place
    EXPECT_EQ(g_pControl.load(), older.get());
    // Made while `older` still lives, so the pointer has to move on to the newcomer although it
    // already holds a living control.
    CComPtr<CVexloCtrl> newest = MakeControl();
    EXPECT_EQ(g_pControl.load(), newest.get());
    older = nullptr;  // an older one goes: the newest stays
    EXPECT_EQ(g_pControl.load(), newest.get());
    newest = nullptr;
    EXPECT_EQ(g_pControl.load(), nullptr);
}

TEST(ControlPersistence, SavesTheVersionAndTheStockStateOnly)
{
    CComPtr<CVexloCtrl> ctrl = MakeControl();
    CComPtr<IPersistPropertyBag> persist;
    // The cast names one base through which IUnknown is reached. From there the interface is asked
    // for with QueryInterface, as a container would do it, and not taken from the C++ class.
    ASSERT_EQ(CComPtr<IUnknown>(static_cast<IDispatch*>(ctrl.get())).QueryInterface(persist), S_OK);
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_Vexlo);

    CComPtr<CPropertyBag> bag = MakeComObject<CPropertyBag>();
    ASSERT_EQ(persist->Save(bag.get(), TRUE, TRUE), S_OK);
    // A map sorts by name, so the comparison below doesn't depend on the order in which Save
    // writes. Comparing it whole also makes one property too many fail, not just a missing or
    // wrong one.
    std::map<std::string, LONG> saved;
    for (const auto& [name, value] : bag->Values()) {
        // Checked before the value is read: lVal is one member of a union and means something only
        // while the type is VT_I4.
        ASSERT_EQ(value.vt(), VT_I4) << name;
        saved[name] = value.get().lVal;
    }
    EXPECT_EQ(saved, (std::map<std::string, LONG>{{"_ExtentX", CVexloCtrl::DEFAULT_EXTENT_X},
                                                  {"_ExtentY", CVexloCtrl::DEFAULT_EXTENT_Y},
                                                  {"_StockProps", 0},
                                                  {"_Version", 0x10000}}));
}

TEST(ControlPersistence, LoadsWhatAContainerKeptAndResetsToTheDefaults)
{
    CComPtr<CVexloCtrl> ctrl = MakeControl();
    CComPtr<CPropertyBag> bag = MakeComObject<CPropertyBag>();
    // The spelled-out std::pair in front gives the element type for the bare braces after it.
    // Without it the list would have no type to deduce.
    for (auto [name, value] : {std::pair{"_Version", 0x10000}, {"_ExtentX", 5000}, {"_ExtentY", 900}}) {
        CVariant v = CVariant::I4(value);
        bag->Write(name, &v.get());
    }
    ASSERT_EQ(ctrl->Load(bag.get()), S_OK);
    EXPECT_EQ(ctrl->GetLoadedVersion(), 0x10000u);
    EXPECT_EQ(ctrl->GetExtentX(), 5000);
    EXPECT_EQ(ctrl->GetExtentY(), 900);

    ASSERT_EQ(ctrl->InitNew(), S_OK);  // OnResetState
    // The extents were 5000 and 900 from the bag just loaded, so finding the defaults here proves
    // that InitNew put them back.
    EXPECT_EQ(ctrl->GetExtentX(), CVexloCtrl::DEFAULT_EXTENT_X);
    EXPECT_EQ(ctrl->GetExtentY(), CVexloCtrl::DEFAULT_EXTENT_Y);

    // A bag without the stock state (an older container) gives the defaults.
    CComPtr<CPropertyBag> empty = MakeComObject<CPropertyBag>();
    // Moves the extents away from the defaults that InitNew has just set. Without this step the
    // check on GetExtentX below would hold even if Load left the extents alone.
    ctrl->SetExtent(1, 2);
    ASSERT_EQ(ctrl->Load(empty.get()), S_OK);
    EXPECT_EQ(ctrl->GetLoadedVersion(), 0x10000u);
    EXPECT_EQ(ctrl->GetExtentX(), CVexloCtrl::DEFAULT_EXTENT_X);
}

TEST(ControlPages, TheControlNamesItsOnePageAndTheFactoryMakesIt)
{
    CComPtr<CVexloCtrl> ctrl = MakeControl();
    std::vector<CLSID> pages;
    ASSERT_EQ(ctrl->GetPages(&pages), S_OK);
    ASSERT_EQ(pages, std::vector<CLSID>{CLSID_VexloPropPage});

    CComPtr<IClassFactory> factory;
    // Follows the path of a container: the class id that GetPages named goes to the module's entry
    // point, which gives a factory, and the factory makes the page.
    ASSERT_EQ(DllGetClassObject(CLSID_VexloPropPage, IID_IClassFactory, factory.PutVoid()), S_OK);
    CComPtr<IPropertyPage> page;
    ASSERT_EQ(factory->CreateInstance(nullptr, IPropertyPage::iid, page.PutVoid()), S_OK);
    std::string title;
    EXPECT_EQ(page->GetTitle(&title), S_OK);
    EXPECT_EQ(title, "General");
    IUnknown* objects[] = {static_cast<IDispatch*>(ctrl.get())};
    EXPECT_EQ(page->SetObjects(1, objects), S_OK);
    // A count of zero with a null array is how a property page is told to let go of its objects,
    // so the page has to accept it without reading the array.
    EXPECT_EQ(page->SetObjects(0, nullptr), S_OK);
}

TEST(ModuleResources, StringsMenuAndVersion)
{
    EXPECT_EQ(LoadResourceString(IDS_VEXLO), "QMX_Vexlo Control");
    EXPECT_EQ(LoadResourceString(IDS_VEXLO_PPG), "Vexlo Property Page");
    EXPECT_EQ(LoadResourceString(IDS_VEXLO_PPG_CAPTION), "General");
    // An id without a string gives an empty optional, which a caller can tell from a string that
    // exists and is empty.
    EXPECT_FALSE(LoadResourceString(999).has_value());
    auto menu = LoadResourceMenu(IDR_VEXLO_MENU);
    ASSERT_TRUE(menu.has_value());
    // An ASSERT and not an EXPECT, because the lines below index items 0 and 1.
    ASSERT_EQ(menu->items.size(), 2u);
    // Open hands the same constant to the link as m_nNotifyId, so the menu resource and the
    // constant have to change together.
    EXPECT_EQ(menu->items[0].id, CVexloCtrl::ID_NEW_TG);
    EXPECT_EQ(menu->items[1].id, 32769u);
    EXPECT_EQ(menu->items[1].text, "SendModuleVersion");
    // The text writes the minor number with two digits: major 5 and minor 5 stand beside "5.05",
    // not "5.5".
    EXPECT_EQ(ModuleVersionResource().fileVersion, "5.05");
    EXPECT_EQ(ModuleVersionResource().major, 5);
    EXPECT_EQ(ModuleVersionResource().minor, 5);
}
