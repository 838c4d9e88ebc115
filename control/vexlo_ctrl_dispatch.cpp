// The _DVexlo dispatch table: every dispatch id mapped onto the typed method, after
// the dispatch layer has checked count and types of the arguments (and refused null
// out-pointers other than Open's pnError with E_POINTER). Also the creation
// functions and the control's class factory.
#include "control/vexlo_ctrl.h"

#include "platform/app/win_app.h"
#include "resources/vexlo_resources.h"

#include <new>

namespace {

// A borrowed view of the caller's BSTR argument; null stays absent.
OptText Opt(const CDispArgs& a, UINT i)
{
    // Only null means absent: a non-null but empty string becomes a present, empty text, so
    // SendScreeningInfo2 can tell the two apart.
    BSTR b = a.Bstr(i);
    return b ? OptText(BstrView(b)) : std::nullopt;
}

// Any nonzero BOOL counts as true, so a method that returned 2 would still reach the caller as
// plain true.
CVariant Result(BOOL b) { return CVariant::Bool(b != FALSE); }

// An [out] BSTR: what it held on the way in is not looked at (as COM's rule for [out]
// is); the caller owns the new string. Null when the call found nothing to give.
void SetOutText(BSTR* out, BOOL found, const std::string& text)
{
    // The choice hangs on found, not on the text: GetCloseInfo for an end with error 0 succeeds
    // with an empty text, which still goes through SysAllocString and does not become null.
    if (out)
        *out = found ? SysAllocString(text) : nullptr;
}

} // namespace

// Arguments are read by zero-based position, in the order of the typed method's parameters. The
// HRESULT says only that the id was known; a refusal by the method itself arrives as FALSE in r
// beside S_OK. Void methods leave r as it came in, and AboutBox alone passes its own HRESULT
// through.
HRESULT CVexloCtrl::OnInvoke(const FuncDesc& func, const CDispArgs& a, CVariant& r)
{
    // The typed method may run host code, such as a meter's QueryInterface or destructor, that
    // drops the host's last reference; this one keeps the object alive until the call returns.
    CComPtr<IUnknown> keep = KeepAlive();
    switch (func.id) {
    case dispidSetTcpIpParameter:
        SetTcpIpParameter(a.Short(0), a.Short(1), a.Short(2), a.Short(3), a.Short(4));
        return S_OK;
    case dispidOpen: r = Result(Open(a.LongRef(0))); return S_OK;
    case dispidClose: Close(); return S_OK;
    case dispidSetScreenerNumber: r = Result(SetScreenerNumber(a.Text(0))); return S_OK;
    case dispidSendCommand: r = Result(SendCommand(a.Short(0), a.Long(1), a.Text(2))); return S_OK;
    case dispidRequestBChannelInfo: r = Result(RequestBChannelInfo()); return S_OK;
    case dispidRequestKonstantenInfo: r = Result(RequestKonstantenInfo()); return S_OK;
    case dispidGetBChannelInfo:
        GetBChannelInfo(a.Short(0), a.LongRef(1), a.ShortRef(2), a.ShortRef(3));
        return S_OK;
    case dispidGetLineInfo: r = Result(GetLineInfo(a.Short(0), a.LongRef(1), a.ShortRef(2))); return S_OK;
    case dispidReqLineInfo: r = Result(ReqLineInfo()); return S_OK;
    case dispidRequestTimeInfo: r = Result(RequestTimeInfo()); return S_OK;
    case dispidRequestScreenerNumberCheck: r = Result(RequestScreenerNumberCheck()); return S_OK;
    case dispidSendScreenerNumber: r = Result(SendScreenerNumber()); return S_OK;
    case dispidSendModuleVersion: r = Result(SendModuleVersion()); return S_OK;
    case dispidIsCallerIdInUse: r = Result(IsCallerIdInUse(a.Long(0))); return S_OK;
    case dispidSetCallerId: SetCallerId(a.Short(0), a.Long(1), a.Text(2)); return S_OK;
    case dispidSetStudioId: SetStudioId(a.Short(0), a.Short(1)); return S_OK;
    case dispidSetConnectData1:
        SetConnectData1(a.Short(0), a.Short(1), a.Short(2), a.Short(3), a.Short(4), a.Text(5), a.Short(6),
                        a.Short(7), a.Short(8));
        return S_OK;
    case dispidSetConnectData2:
        SetConnectData2(a.Text(0), a.Short(1), a.Text(2), a.Short(3), a.Short(4), a.Short(5));
        return S_OK;
    case dispidSendScreeningInfo:
        r = Result(SendScreeningInfo(a.Short(0), a.Long(1), a.Text(2), a.Text(3), a.Text(4), a.Short(5), a.Short(6),
                                     a.Text(7), a.Date(8), a.Text(9), a.Text(10), a.Text(11)));
        return S_OK;
    // The pointer doubles as the key of the slot: removal compares addresses, so the host must
    // pass the identical IUnknown pointer to both methods.
    case dispidAddLevelMeterControl: r = Result(AddLevelMeterControl(a.Unknown(0))); return S_OK;
    case dispidRemoveLevelMeterControl: r = Result(RemoveLevelMeterControl(a.Unknown(0))); return S_OK;
    case dispidSendScreeningInfo2:
        r = Result(SendScreeningInfo2(a.Short(0), a.Long(1), Opt(a, 2), Opt(a, 3), Opt(a, 4), Opt(a, 5), a.Short(6),
                                      a.Short(7), Opt(a, 8), a.Date(9), Opt(a, 10), Opt(a, 11), Opt(a, 12),
                                      Opt(a, 13), a.Short(14), Opt(a, 15), Opt(a, 16), Opt(a, 17), Opt(a, 18),
                                      a.Long(19)));
        return S_OK;
    case dispidAboutBox: return AboutBox();
    case dispidGetCloseInfo: {
        // The numbers go straight into the caller's variables, the text through a local string.
        // Before any connection has ended the call gives FALSE: the numbers stay unwritten, while
        // the BSTR is set to null.
        std::string text;
        const BOOL found = GetCloseInfo(a.ShortRef(0), a.LongRef(1), &text, a.LongRef(3));
        SetOutText(a.BstrRef(2), found, text);
        r = Result(found);
        return S_OK;
    }
    case dispidGetUnconfirmedTelegram: {
        std::string kind, bytes;
        // The index counts from 0: with three unconfirmed telegrams 0 to 2 are valid, and 3 or -1
        // gives FALSE, both strings null and the date unwritten.
        const BOOL found = GetUnconfirmedTelegram(a.Long(0), &kind, a.DateRef(2), &bytes);
        SetOutText(a.BstrRef(1), found, kind);
        SetOutText(a.BstrRef(3), found, bytes);
        r = Result(found);
        return S_OK;
    }
    // Two zeros turn the check off. A give-up time must exceed the quiet time, so 10 and 5 are
    // refused with FALSE and the earlier setting stays.
    case dispidSetLivenessCheck: r = Result(SetLivenessCheck(a.Long(0), a.Long(1))); return S_OK;
    default: return DISP_E_MEMBERNOTFOUND;
    }
}

// ---- Creation ---------------------------------------------------------------------------

HRESULT CreateVexloControl(REFIID riid, void** ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // The result was cleared first, so a failure here or in the allocation below leaves the caller
    // with null.
    if (!AfxInitModule())
        return E_DLL_INIT_FAILED;
    try {
        CComPtr<CVexloCtrl> ctrl = MakeComObject<CVexloCtrl>();
        // The caller gets a reference of its own and ctrl's goes at the end of the block, so an
        // interface the control does not have means the new object is destroyed here.
        return ctrl->QueryInterface(riid, ppv);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// For callers in C++: a failed module start gives an empty pointer, and a lack of memory leaves as
// std::bad_alloc where the overload above turns it into an HRESULT.
CComPtr<CVexloCtrl> CreateVexloControl()
{
    return AfxInitModule() ? MakeComObject<CVexloCtrl>() : CComPtr<CVexloCtrl>();
}

namespace {

// Makes CVexloCtrl objects for DllGetClassObject and CoCreateInstance, and writes the
// control's registration.
class CVexloCtrlFactory final : public CClassFactory {
public:
    CVexloCtrlFactory() : CClassFactory(CLSID_Vexlo, VEXLO_CTRL_PROGID) {}

    BOOL UpdateRegistry(BOOL bRegister) override
    {
        if (!bRegister)
            return AfxOleUnregisterClass(GetClassID(), GetProgID());
        // "Apartment" keeps each object on the thread that created it, which the control's
        // host-thread-only code relies on. OLEMISC_INVISIBLEATRUNTIME has to agree with
        // DrawForContainer, which draws in design mode only.
        return AfxOleRegisterControlClass({GetClassID(), GetProgID(), std::string(*LoadResourceString(IDS_VEXLO)),
                                           IDB_VEXLO_TOOLBOX, "Apartment",
                                           OLEMISC_SETCLIENTSITEFIRST | OLEMISC_INVISIBLEATRUNTIME |
                                               OLEMISC_INSIDEOUT | OLEMISC_CANTLINKINSIDE |
                                               OLEMISC_RECOMPOSEONRESIZE,
                                           LIBID_VEXLOLib, VEXLOLIB_MAJOR, VEXLOLIB_MINOR});
    }

protected:
    CComPtr<IUnknown> OnCreateObject() override
    {
        CComPtr<CVexloCtrl> ctrl = MakeComObject<CVexloCtrl>();
        // The cast names the base through which the object becomes an IUnknown; the returned
        // pointer holds the object once ctrl lets go.
        return CComPtr<IUnknown>(static_cast<IDispatch*>(ctrl.get()));
    }
};

// Built during static initialisation, so the constructor takes just the ids; the resource string
// is loaded later, in UpdateRegistry. For the same reason VexloCtrlFactory must not be used from
// another file's static initialisers, whose order is not fixed.
CVexloCtrlFactory g_vexloCtrlFactory;

} // namespace

CClassFactory& VexloCtrlFactory() { return g_vexloCtrlFactory; }
