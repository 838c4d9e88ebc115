// The control's picture of the server: B-channel table, this place's positions, the
// screening record being received, and the mapping of raw line states to the states
// the host sees. Plain values; used only in the host's thread, owned by the control.
#pragma once

#include "platform/base/types.h"

#include <array>
#include <string>

class CBasicTelegram;
struct PlaceConfigMsg;
struct ScreeningInfoMsg;
struct ScreeningUserDataMsg;

inline constexpr int kBChannelCount = 16;  // B channels 0 to 15
inline constexpr int kLineCount = 16;      // lines 0 to 15 on the wire, 1 to 16 to the host
inline constexpr int kPlaceCount = 10;     // places 1 to 10
inline constexpr BYTE kNoLine = 255;       // line index of a B channel without a line

// One B channel as the server last described it (BChannelInfo).
struct BChannelEntry {
    LONG callerId = 1;
    BYTE lineIndex = kNoLine;  // 0-based; only values below 16 are a line
    BYTE state = 0;            // raw, as sent; MapLineState gives the host's view
    std::string dialNumber;
    std::string linkedDialNumber;

    bool HasLine() const { return lineIndex < kLineCount; }
    bool operator==(const BChannelEntry&) const = default;
};

using BChannelTable = std::array<BChannelEntry, kBChannelCount>;

// Sets every entry to its initial value (caller id 1, no line, state 0, no numbers).
void ResetBChannels(BChannelTable& table);

// True when a SetLineInfo is due after an entry was overwritten: caller id, line or
// state differ, or a dial number differs without regard to (ASCII) case.
bool LineInfoChanged(const BChannelEntry& before, const BChannelEntry& after);

// The wire layout of one BChannelInfo record, used for reading and writing:
// byte line index, byte state, long caller id, str(30) dial number, str(30) linked
// dial number. Fields are exchanged one by one in that order. Loading leaves the
// telegram untouched (the cast away of const is safe: the field operations only
// read when not storing).
inline constexpr BYTE kDialNumberMax = 30;
void ExchangeBChannelRecord(CBasicTelegram& tg, int& cursor, BChannelEntry& entry, bool store,
                            bool grow);
void ReadBChannelRecord(const CBasicTelegram& tg, int& cursor, BChannelEntry& entry);
// Bytes a record takes on the wire at most (its texts before trimming).
int BChannelRecordSizeBound(const BChannelEntry& entry);

// Which place this workstation is, and for each of the ten places the number k by
// which line states 16 + k (first kind) and 32 + k (second kind) denote it; 0 = none.
struct PlacePositions {
    BYTE placeIndex = 0;
    std::array<BYTE, kPlaceCount> firstKindPosition{};
    std::array<BYTE, kPlaceCount> secondKindPosition{};

    // This place's positions ("A" and "B"); 0 when placeIndex is out of range.
    BYTE FirstKind() const { return placeIndex < kPlaceCount ? firstKindPosition[placeIndex] : 0; }
    BYTE SecondKind() const { return placeIndex < kPlaceCount ? secondKindPosition[placeIndex] : 0; }
    bool operator==(const PlacePositions&) const = default;
};

// Stores a received PlaceConfig: the per-place bytes only when studioId is not 255;
// then placeId - 1 (as a byte) becomes the place index when it is below 10.
void ApplyPlaceConfig(const PlaceConfigMsg& msg, BYTE studioId, BYTE placeId, PlacePositions& pos);

// The state the host sees for a raw line state, relative to this place.
short MapLineState(BYTE raw, BYTE firstKind, BYTE secondKind);
inline short MapLineState(BYTE raw, const PlacePositions& pos)
{
    return MapLineState(raw, pos.FirstKind(), pos.SecondKind());
}

// The screening information being received, built across ScreeningInfo,
// ScreeningUserData and ScreeningText telegrams. Texts are Windows-1252 as received.
struct ScreeningRecord {
    int lineIndex = 0;  // 1 to 16 as sent
    LONG callerId = 0;
    std::string callerNumber;
    std::string name;
    std::string firstName;
    std::string town;
    BYTE mood = 0;
    BYTE sex = 0;
    BYTE rating = 0;
    LONG reserved = 0;
    DATE dateOfBirth = 0.0;
    std::string postalCode;
    std::string street;
    std::string district;
    LONG flags = 0;
    std::array<std::string, 3> userDefined;
    std::string infoText;
    std::string keyword;
};

// Received URL per line 1 to 16 (index 0 is line 1).
using UrlTable = std::array<std::string, kLineCount>;

// A received ScreeningInfo starts a new record: flags 0, the user-defined texts and
// the caller's number emptied; line, mood, sex and the fields up to the date of birth
// taken; rating and reserved only with marker 1 or 2, flags and caller's number only
// with marker 2. Keyword, info text and URLs are left alone.
void ApplyScreeningInfo(const ScreeningInfoMsg& msg, ScreeningRecord& rec);

// A received ScreeningUserData fills the user-defined texts only when its line index
// equals the record's. Returns whether it did.
bool ApplyScreeningUserData(const ScreeningUserDataMsg& msg, ScreeningRecord& rec);
