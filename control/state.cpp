// The control's state records and the line-state mapping.
#include "control/state.h"

#include "control/messages.h"
#include "platform/base/text.h"
#include "telegram/basic_telegram.h"

#include <algorithm>

void ResetBChannels(BChannelTable& table)
{
    table.fill(BChannelEntry{});
}

bool LineInfoChanged(const BChannelEntry& before, const BChannelEntry& after)
{
    return before.callerId != after.callerId || before.lineIndex != after.lineIndex ||
           before.state != after.state || !EqualNoCaseAnsi(before.dialNumber, after.dialNumber) ||
           !EqualNoCaseAnsi(before.linkedDialNumber, after.linkedDialNumber);
}

void ExchangeBChannelRecord(CBasicTelegram& tg, int& cursor, BChannelEntry& entry, bool store,
                            bool grow)
{
    int32_t callerId = entry.callerId;
    tg.ExchangeByte(cursor, entry.lineIndex, store, grow);
    tg.ExchangeByte(cursor, entry.state, store, grow);
    tg.ExchangeInt(cursor, callerId, store, 4, false, grow);
    entry.callerId = callerId;
    std::string dial = entry.dialNumber;  // storing trims: keep the caller's entry as it is
    std::string linked = entry.linkedDialNumber;
    tg.ExchangeString(cursor, dial, store, kDialNumberMax, grow, false);
    tg.ExchangeString(cursor, linked, store, kDialNumberMax, grow, false);
    if (!store) {
        entry.dialNumber = std::move(dial);
        entry.linkedDialNumber = std::move(linked);
    }
}

void ReadBChannelRecord(const CBasicTelegram& tg, int& cursor, BChannelEntry& entry)
{
    // Loading only reads; the field operations are non-const because they also store.
    ExchangeBChannelRecord(const_cast<CBasicTelegram&>(tg), cursor, entry, false, false);
}

int BChannelRecordSizeBound(const BChannelEntry& entry)
{
    auto text = [](const std::string& s) {
        return 1 + static_cast<int>(std::min<size_t>(s.size(), kDialNumberMax));
    };
    return 1 + 1 + 4 + text(entry.dialNumber) + text(entry.linkedDialNumber);
}

void ApplyPlaceConfig(const PlaceConfigMsg& msg, BYTE studioId, BYTE placeId, PlacePositions& pos)
{
    if (studioId != 255) {
        pos.firstKindPosition = msg.firstKindPosition;
        pos.secondKindPosition = msg.secondKindPosition;
    }
    const BYTE index = static_cast<BYTE>(placeId - 1);
    if (index < kPlaceCount)
        pos.placeIndex = index;
}

// MapLineState as one table. Rows are tried in order; the first that matches gives the
// result, and a raw value that no row matches maps to s. Bit 6 is applied last, as
// the sign. The families: first kind 17..28 (16 + position A), second kind 33..44
// (32 + position B) with 45 beside it, and the three plain states 1, 2 and 10 that
// move into a family when this place has a position of that kind.
namespace {

enum class Pos { None, A, B };
enum class Cond { Any, Matches, NonZero, Zero };  // on the position named by Pos
enum class Bit7 { Any, Set, Clear };
enum class Out { Value, S, SPlus128 };

struct LineStateRule {
    int low, high;  // range of s = raw & 63
    Pos pos;
    Cond cond;
    Bit7 bit7;
    Out out;
    short value;  // for Out::Value
};

constexpr LineStateRule kLineStateRules[] = {
    {17, 28, Pos::A, Cond::Matches, Bit7::Any, Out::Value, 1},
    {17, 28, Pos::None, Cond::Any, Bit7::Any, Out::S, 0},
    {1, 1, Pos::A, Cond::NonZero, Bit7::Any, Out::Value, 16},
    {1, 1, Pos::A, Cond::Zero, Bit7::Any, Out::Value, 1},
    {33, 44, Pos::B, Cond::Matches, Bit7::Clear, Out::Value, 2},
    {33, 44, Pos::B, Cond::Matches, Bit7::Set, Out::Value, 10},
    {33, 44, Pos::None, Cond::Any, Bit7::Set, Out::SPlus128, 0},
    {33, 44, Pos::None, Cond::Any, Bit7::Clear, Out::S, 0},
    {45, 45, Pos::None, Cond::Any, Bit7::Set, Out::Value, 173},
    {45, 45, Pos::None, Cond::Any, Bit7::Clear, Out::Value, 45},
    {2, 2, Pos::B, Cond::NonZero, Bit7::Clear, Out::Value, 32},
    {2, 2, Pos::B, Cond::NonZero, Bit7::Set, Out::Value, 160},
    {2, 2, Pos::B, Cond::Zero, Bit7::Any, Out::Value, 2},
    {10, 10, Pos::B, Cond::NonZero, Bit7::Any, Out::Value, 160},
    {10, 10, Pos::B, Cond::Zero, Bit7::Any, Out::Value, 10},
};

bool RuleMatches(const LineStateRule& r, int s, bool f7, int a, int b)
{
    if (s < r.low || s > r.high)
        return false;
    if (r.bit7 == Bit7::Set && !f7)
        return false;
    if (r.bit7 == Bit7::Clear && f7)
        return false;
    const int position = r.pos == Pos::A ? a : b;
    const int base = r.pos == Pos::A ? 16 : 32;
    switch (r.cond) {
    case Cond::Any:
        return true;
    case Cond::Matches:
        return position != 0 && s == position + base;
    case Cond::NonZero:
        return position != 0;
    case Cond::Zero:
        return position == 0;
    }
    return false;
}

}  // namespace

short MapLineState(BYTE raw, BYTE firstKind, BYTE secondKind)
{
    const int s = raw & 63;
    const bool f7 = (raw & 0x80) != 0;
    const bool f6 = (raw & 0x40) != 0;
    int result = s;
    for (const LineStateRule& r : kLineStateRules) {
        if (RuleMatches(r, s, f7, firstKind, secondKind)) {
            result = r.out == Out::Value ? r.value : r.out == Out::S ? s : s + 128;
            break;
        }
    }
    return static_cast<short>(f6 ? -result : result);
}

void ApplyScreeningInfo(const ScreeningInfoMsg& msg, ScreeningRecord& rec)
{
    rec.flags = 0;
    for (std::string& text : rec.userDefined)
        text.clear();
    rec.callerNumber.clear();
    rec.lineIndex = msg.lineIndex;
    rec.mood = msg.mood;
    rec.sex = msg.sex;
    rec.callerId = msg.callerId;
    rec.name = msg.name;
    rec.firstName = msg.firstName;
    rec.town = msg.town;
    rec.postalCode = msg.postalCode;
    rec.street = msg.street;
    rec.district = msg.district;
    rec.dateOfBirth = msg.dateOfBirth;
    if (msg.marker == 1 || msg.marker == 2) {
        rec.rating = msg.rating;
        rec.reserved = msg.reserved;
    }
    if (msg.marker == 2) {
        rec.flags = msg.flags;
        rec.callerNumber = msg.callerNumber;
    }
}

bool ApplyScreeningUserData(const ScreeningUserDataMsg& msg, ScreeningRecord& rec)
{
    if (msg.lineIndex != rec.lineIndex)
        return false;
    rec.userDefined = msg.userDefined;
    return true;
}
