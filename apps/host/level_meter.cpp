/*
 * Each accepted call copies its levels out of the caller's memory before the callback runs, and
 * both factories return their objects as plain IUnknown, so a holder has to query for the dispatch
 * interface.
 */
#include "apps/host/level_meter.h"

#include "control/typelib.h"

CLevelMeterObject::CLevelMeterObject(LevelCallback onLevels)
    : CDispatchImpl<>(LevelMeterInterface()), m_onLevels(std::move(onLevels))
{
}

HRESULT CLevelMeterObject::OnInvoke(const FuncDesc& func, const CDispArgs& args, CVariant&)
{
    if (func.id != dispidLevelMeterSetLevels)
        return DISP_E_MEMBERNOTFOUND;
    // The pointer is the first of 16 consecutive levels in the caller's memory.
    const SHORT* first = args.ShortRef(0);
    if (first == nullptr)
        return E_POINTER;
    LevelArray levels;
    for (int i = 0; i < kLevelCount; ++i)
        levels[i] = first[i];
    // Calls refused above are not counted; a call without a callback still is.
    ++m_calls;
    if (m_onLevels)
        m_onLevels(levels);
    return S_OK;
}

CComPtr<IUnknown> MakeLevelMeter(LevelCallback onLevels)
{
    auto meter = MakeComObject<CLevelMeterObject>(std::move(onLevels));
    CComPtr<IUnknown> unknown;
    // QueryInterface adds the reference that the returned pointer holds, so the object outlives
    // the local one.
    meter->QueryInterface(IID_IUnknown, unknown.PutVoid());
    return unknown;
}

CComPtr<IUnknown> MakeObjectWithoutLevelMeter()
{
    auto object = MakeComObject<CPlainObject>();
    CComPtr<IUnknown> unknown;
    object->QueryInterface(IID_IUnknown, unknown.PutVoid());
    return unknown;
}
