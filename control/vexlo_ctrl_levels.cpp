// Level-meter forwarding: the 16 meter slots, the server's subscription switch and
// the passing on of every level telegram. Host thread only. A meter is a host object
// answering the level-meter interface; the control holds one reference per slot and
// calls its dispatch id 1 with a short by reference that points at the 16 levels.
#include "control/vexlo_ctrl.h"

#include "control/messages.h"
#include "telegram/telegram_kinds.h"

#include <algorithm>

namespace {
constexpr BYTE kStateNoLevel = 5;  // a B channel in this state shows no level

// Clears the module-wide flag however forwarding ends.
struct ForwardingScope {
    explicit ForwardingScope(bool& flag) : m_flag(flag) { m_flag = true; }
    ~ForwardingScope() { m_flag = false; }
    bool& m_flag;
};
} // namespace

BOOL CVexloCtrl::AddLevelMeterControl(IUnknown* pLevelMeterObject)
{
    // A null object has nothing to ask: refused, where it would have crashed.
    if (pLevelMeterObject == nullptr)
        return FALSE;
    for (int i = 0; i < kBChannelCount; ++i) {
        if (m_levelMeterKeys[i] != nullptr)
            continue;
        CComPtr<IDispatch> meter;
        if (FAILED(pLevelMeterObject->QueryInterface(DIID_VexloLevelMeter, meter.PutVoid())) || !meter)
            continue;  // the same object again at the next free slot, with the same answer
        m_levelMeters[i] = std::move(meter);
        m_levelMeterKeys[i] = pLevelMeterObject;  // the key only; no reference through it
        if (m_interface->IsConnected())
            SendLevelMeterSwitch();
        return TRUE;
    }
    return FALSE;
}

BOOL CVexloCtrl::RemoveLevelMeterControl(IUnknown* pLevelMeterObject)
{
    // A null key would match the first free slot and report a removal that did not happen.
    if (pLevelMeterObject == nullptr)
        return FALSE;
    auto it = std::find(m_levelMeterKeys.begin(), m_levelMeterKeys.end(), pLevelMeterObject);
    if (it == m_levelMeterKeys.end())
        return FALSE;
    const auto slot = static_cast<std::size_t>(it - m_levelMeterKeys.begin());
    *it = nullptr;
    m_levelMeters[slot] = nullptr;  // may destroy the meter
    if (m_interface->IsConnected())
        SendLevelMeterSwitch();
    return TRUE;
}

void CVexloCtrl::ReleaseLevelMeters()
{
    for (int i = 0; i < kBChannelCount; ++i) {
        m_levelMeterKeys[i] = nullptr;
        m_levelMeters[i] = nullptr;
    }
}

void CVexloCtrl::SendLevelMeterSwitch()
{
    const bool none = std::all_of(m_levelMeterKeys.begin(), m_levelMeterKeys.end(),
                                  [](IUnknown* key) { return key == nullptr; });
    // A link command: not stamped, header bytes 0 and 1 stay 0.
    CCmdTelegram tg;
    BuildLevelMeterSwitch(tg, none);
    m_interface->Send(&tg);
}

BOOL CVexloCtrl::HandleLevelMeterData(const CQMXStyleTelegram& tg)
{
    if (!PassesStudioFilter(tg))
        return FALSE;
    if (CodeOf(tg) != static_cast<BYTE>(IfeCode::LevelMeterData))
        return FALSE;
    // A level telegram that arrives while meters are being called (one of them pumps
    // messages, or another control's meter does) is dropped.
    if (s_bForwarding)
        return TRUE;
    ForwardingScope scope(s_bForwarding);

    const int length = tg.GetReadableLength();
    for (int i = 0; i < kBChannelCount; ++i) {
        const BChannelEntry& e = m_BChannels[i];
        const int offset = 7 + e.lineIndex;  // 255 without a line: past every telegram
        m_levels[i] = (e.state == kStateNoLevel || offset >= length)
                          ? kNoLevel
                          : static_cast<SHORT>(static_cast<int8_t>(tg.GetByteAt(offset)));
    }
    for (int j = 0; j < kBChannelCount; ++j) {
        // Our own reference for the call: a meter may remove itself meanwhile.
        CComPtr<IDispatch> meter = m_levelMeters[j];
        if (!meter)
            continue;
        try {
            InvokeMethod(meter.get(), dispidLevelMeterSetLevels, {CVariant::I2Ref(m_levels.data())});
        } catch (...) {
            // One meter's failure is its own: the next is called all the same.
        }
    }
    return TRUE;
}
