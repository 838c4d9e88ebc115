// The host's calls on a CVexloCtrl, made either through the typed C++ methods or
// through IDispatch::Invoke by dispatch id, so one test body checks both paths.
// A dispatch call that does not return S_OK, or whose result has another type than
// described (VT_BOOL exactly -1 or 0), is a test failure. Header only; one thread.
#pragma once

#include "control/typelib.h"
#include "control/vexlo_ctrl.h"
#include "platform/com/com_dispatch.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vexlo_test {

// The test parameter: it picks the path for a whole CCtrlApi object, not for a single call.
enum class Via { Typed, Dispatch };

// GoogleTest finds this operator by argument-dependent lookup and prints the parameter with it in
// failure messages; otherwise it would show raw bytes.
inline std::ostream& operator<<(std::ostream& os, Via via) { return os << (via == Via::Typed ? "Typed" : "Dispatch"); }
// Name generator for INSTANTIATE_TEST_SUITE_P. GoogleTest accepts only letters, digits and
// underscores here, and the names must be unique within one instantiation.
inline std::string ViaName(const ::testing::TestParamInfo<Via>& info)
{
    return info.param == Via::Typed ? "Typed" : "Dispatch";
}

// Each call wrapper branches on m_via: Typed forwards straight to the control, while Dispatch
// packs the arguments into variants and goes through Bool or Void, depending on whether the method
// returns a BOOL. A new wrapper must keep both branches equal in argument order, and its variant
// types must match the parameter widths.
class CCtrlApi {
public:
    CCtrlApi(CVexloCtrl& ctrl, Via via) : m_ctrl(ctrl), m_via(via) {}

    // A plain upcast without AddRef, so the caller must not release the pointer.
    IDispatch* Disp() { return static_cast<IDispatch*>(&m_ctrl); }

    void SetTcpIpParameter(SHORT a1, SHORT a2, SHORT a3, SHORT a4, SHORT nPort)
    {
        // Returning a void expression is legal in a void function, so this one line both makes the
        // call and skips the dispatch branch.
        if (m_via == Via::Typed)
            return m_ctrl.SetTcpIpParameter(a1, a2, a3, a4, nPort);
        // The braces list the arguments in declaration order, first parameter first, unlike
        // DISPPARAMS::rgvarg, which holds the last one first.
        Void(dispidSetTcpIpParameter, {I2(a1), I2(a2), I2(a3), I2(a4), I2(nPort)});
    }
    BOOL Open(LONG* pnError)
    {
        if (m_via == Via::Typed)
            return m_ctrl.Open(pnError);
        // The caller's own pointer goes into the argument, so it has to stay valid until the call
        // returns.
        return Bool(dispidOpen, {CVariant::I4Ref(pnError)});
    }
    void Close()
    {
        if (m_via == Via::Typed)
            return m_ctrl.Close();
        Void(dispidClose, {});
    }
    BOOL SetScreenerNumber(std::string_view s)
    {
        if (m_via == Via::Typed)
            return m_ctrl.SetScreenerNumber(s);
        return Bool(dispidSetScreenerNumber, {Str(s)});
    }
    BOOL SendCommand(SHORT nCommand, LONG nParamNum, std::string_view text)
    {
        if (m_via == Via::Typed)
            return m_ctrl.SendCommand(nCommand, nParamNum, text);
        // SHORT parameters travel as I2 and LONG ones as I4. The compiler checks neither the
        // dispatch id nor this list against the typed signature.
        return Bool(dispidSendCommand, {I2(nCommand), CVariant::I4(nParamNum), Str(text)});
    }
    BOOL RequestBChannelInfo() { return Simple(&CVexloCtrl::RequestBChannelInfo, dispidRequestBChannelInfo); }
    BOOL RequestKonstantenInfo() { return Simple(&CVexloCtrl::RequestKonstantenInfo, dispidRequestKonstantenInfo); }
    void GetBChannelInfo(SHORT index, LONG* callerId, SHORT* lineIndex, SHORT* state)
    {
        if (m_via == Via::Typed)
            return m_ctrl.GetBChannelInfo(index, callerId, lineIndex, state);
        // There is no return value to test here, so Void checks for an empty result and the
        // answers come back through the three pointers.
        Void(dispidGetBChannelInfo, {I2(index), CVariant::I4Ref(callerId), CVariant::I2Ref(lineIndex),
                                     CVariant::I2Ref(state)});
    }
    BOOL GetLineInfo(SHORT line, LONG* callerId, SHORT* state)
    {
        if (m_via == Via::Typed)
            return m_ctrl.GetLineInfo(line, callerId, state);
        return Bool(dispidGetLineInfo, {I2(line), CVariant::I4Ref(callerId), CVariant::I2Ref(state)});
    }
    BOOL ReqLineInfo() { return Simple(&CVexloCtrl::ReqLineInfo, dispidReqLineInfo); }
    BOOL RequestTimeInfo() { return Simple(&CVexloCtrl::RequestTimeInfo, dispidRequestTimeInfo); }
    BOOL RequestScreenerNumberCheck()
    {
        return Simple(&CVexloCtrl::RequestScreenerNumberCheck, dispidRequestScreenerNumberCheck);
    }
    BOOL SendScreenerNumber() { return Simple(&CVexloCtrl::SendScreenerNumber, dispidSendScreenerNumber); }
    BOOL SendModuleVersion() { return Simple(&CVexloCtrl::SendModuleVersion, dispidSendModuleVersion); }
    BOOL IsCallerIdInUse(LONG id)
    {
        if (m_via == Via::Typed)
            return m_ctrl.IsCallerIdInUse(id);
        return Bool(dispidIsCallerIdInUse, {CVariant::I4(id)});
    }
    void SetCallerId(SHORT line, LONG id, std::string_view dial)
    {
        if (m_via == Via::Typed)
            return m_ctrl.SetCallerId(line, id, dial);
        Void(dispidSetCallerId, {I2(line), CVariant::I4(id), Str(dial)});
    }
    void SetStudioId(SHORT studio, SHORT place)
    {
        if (m_via == Via::Typed)
            return m_ctrl.SetStudioId(studio, place);
        Void(dispidSetStudioId, {I2(studio), I2(place)});
    }
    void SetConnectData1(SHORT a1, SHORT a2, SHORT a3, SHORT a4, SHORT nPort, std::string_view number, SHORT studio,
                         SHORT place, SHORT master)
    {
        if (m_via == Via::Typed)
            return m_ctrl.SetConnectData1(a1, a2, a3, a4, nPort, number, studio, place, master);
        // The address is four separate SHORT values here, whereas SetConnectData2 takes one host
        // text in their place; the remaining arguments have the same order in both.
        Void(dispidSetConnectData1,
             {I2(a1), I2(a2), I2(a3), I2(a4), I2(nPort), Str(number), I2(studio), I2(place), I2(master)});
    }
    void SetConnectData2(std::string_view host, SHORT nPort, std::string_view number, SHORT studio, SHORT place,
                         SHORT master)
    {
        if (m_via == Via::Typed)
            return m_ctrl.SetConnectData2(host, nPort, number, studio, place, master);
        Void(dispidSetConnectData2, {Str(host), I2(nPort), Str(number), I2(studio), I2(place), I2(master)});
    }
    BOOL SendScreeningInfo(SHORT line, LONG callerId, std::string_view name, std::string_view firstName,
                           std::string_view town, SHORT mood, SHORT sex, std::string_view info, DATE birthday,
                           std::string_view zip, std::string_view street, std::string_view district)
    {
        if (m_via == Via::Typed)
            return m_ctrl.SendScreeningInfo(line, callerId, name, firstName, town, mood, sex, info, birthday, zip,
                                            street, district);
        // DATE is just a double in C++, so the birthday needs CVariant::Date to be marked as a
        // date rather than as an ordinary number.
        return Bool(dispidSendScreeningInfo,
                    {I2(line), CVariant::I4(callerId), Str(name), Str(firstName), Str(town), I2(mood), I2(sex),
                     Str(info), CVariant::Date(birthday), Str(zip), Str(street), Str(district)});
    }
    BOOL AddLevelMeterControl(IUnknown* meter)
    {
        if (m_via == Via::Typed)
            return m_ctrl.AddLevelMeterControl(meter);
        return Bool(dispidAddLevelMeterControl, {CVariant::Unknown(meter)});
    }
    BOOL RemoveLevelMeterControl(IUnknown* meter)
    {
        if (m_via == Via::Typed)
            return m_ctrl.RemoveLevelMeterControl(meter);
        return Bool(dispidRemoveLevelMeterControl, {CVariant::Unknown(meter)});
    }
    BOOL SendScreeningInfo2(SHORT line, LONG callerId, OptText number, OptText name, OptText firstName, OptText town,
                            SHORT mood, SHORT sex, OptText info, DATE birthday, OptText zip, OptText street,
                            OptText district, OptText keyword, SHORT rating, OptText url, OptText ud1, OptText ud2,
                            OptText ud3, LONG flags)
    {
        if (m_via == Via::Typed)
            return m_ctrl.SendScreeningInfo2(line, callerId, number, name, firstName, town, mood, sex, info,
                                             birthday, zip, street, district, keyword, rating, url, ud1, ud2, ud3,
                                             flags);
        // The texts are OptText here, so they go to CVariant::Bstr directly instead of through
        // Str, which takes a std::string_view. All twenty entries must follow the parameter order:
        // two swapped texts would still compile and would go wrong only on the dispatch path.
        return Bool(dispidSendScreeningInfo2,
                    {I2(line), CVariant::I4(callerId), CVariant::Bstr(number), CVariant::Bstr(name),
                     CVariant::Bstr(firstName), CVariant::Bstr(town), I2(mood), I2(sex), CVariant::Bstr(info),
                     CVariant::Date(birthday), CVariant::Bstr(zip), CVariant::Bstr(street), CVariant::Bstr(district),
                     CVariant::Bstr(keyword), I2(rating), CVariant::Bstr(url), CVariant::Bstr(ud1),
                     CVariant::Bstr(ud2), CVariant::Bstr(ud3), CVariant::I4(flags)});
    }

    BOOL SetLivenessCheck(LONG quiet, LONG giveUp)
    {
        if (m_via == Via::Typed)
            return m_ctrl.SetLivenessCheck(quiet, giveUp);
        return Bool(dispidSetLivenessCheck, {CVariant::I4(quiet), CVariant::I4(giveUp)});
    }

private:
    static CVariant I2(SHORT v) { return CVariant::I2(v); }
    static CVariant Str(std::string_view s) { return CVariant::Bstr(s); }

    // Shared body for the methods that take no arguments and return BOOL. The member pointer
    // serves the typed path and the id the dispatch path, so both must name the same method.
    BOOL Simple(BOOL (CVexloCtrl::*typed)(), DISPID id)
    {
        if (m_via == Via::Typed)
            return (m_ctrl.*typed)();
        return Bool(id, {});
    }
    // Uses EXPECT because the fatal ASSERT macros need a function returning void. A failed check
    // is therefore recorded, but the test goes on with the value returned here.
    BOOL Bool(DISPID id, std::vector<CVariant> args)
    {
        CVariant result;
        HRESULT hr = InvokeMethod(Disp(), id, std::move(args), &result.get());
        EXPECT_EQ(hr, S_OK) << "dispatch id " << id;
        EXPECT_EQ(result.vt(), VT_BOOL) << "dispatch id " << id;
        // VARIANT_BOOL is a 16-bit type whose true value is -1, while TRUE is 1, hence the
        // conversion below. An answer of 1 would fail the check and come back as FALSE.
        const VARIANT_BOOL b = result.get().boolVal;
        EXPECT_TRUE(b == VARIANT_TRUE || b == VARIANT_FALSE) << "dispatch id " << id << " answered " << b;
        return b == VARIANT_TRUE ? TRUE : FALSE;
    }
    // A result variant is passed even though none is expected, so that a method which wrongly
    // fills it is noticed by the VT_EMPTY check.
    void Void(DISPID id, std::vector<CVariant> args)
    {
        CVariant result;
        HRESULT hr = InvokeMethod(Disp(), id, std::move(args), &result.get());
        EXPECT_EQ(hr, S_OK) << "dispatch id " << id;
        EXPECT_EQ(result.vt(), VT_EMPTY) << "dispatch id " << id;
    }

    // Held by reference without a COM reference count, so the control must outlive this object;
    // CtrlFixture::TearDown resets its api before it lets go of ctrl.
    CVexloCtrl& m_ctrl;
    Via m_via;
};

} // namespace vexlo_test
