// Level-meter objects as a host makes them for AddLevelMeterControl: an object with
// the level-meter dispatch interface whose dispatch id 1 (a short by reference that
// points at 16 consecutive levels) hands the levels to a callback, and an object
// without that interface (what a host passes by mistake). Reference counted; called in
// the thread of the control that holds them, which is where the callback runs.
#pragma once

#include "platform/com/com.h"
#include "platform/com/com_dispatch.h"

#include <array>
#include <functional>

inline constexpr int kLevelCount = 16;
// The level of a B channel without a line or a level.
inline constexpr SHORT kNoLevel = -126;

using LevelArray = std::array<SHORT, kLevelCount>;
using LevelCallback = std::function<void(const LevelArray& levels)>;

// Answers QueryInterface for IUnknown, IDispatch and the level-meter interface id.
class CLevelMeterObject final : public CDispatchImpl<> {
public:
    explicit CLevelMeterObject(LevelCallback onLevels);

    // Calls received so far.
    unsigned CallCount() const { return m_calls; }

protected:
    HRESULT OnInvoke(const FuncDesc& func, const CDispArgs& args, CVariant& result) override;

private:
    LevelCallback m_onLevels;
    unsigned m_calls = 0;
};

// Reference counted, IUnknown only: QueryInterface for the level-meter interface fails.
class CPlainObject final : public CUnknownImpl<IUnknown> {};

// A new level-meter object as IUnknown, the type AddLevelMeterControl takes.
CComPtr<IUnknown> MakeLevelMeter(LevelCallback onLevels);
CComPtr<IUnknown> MakeObjectWithoutLevelMeter();
