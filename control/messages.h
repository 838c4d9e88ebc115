// The control's message catalogue: builders for every telegram the control or the
// server sends and readers for every telegram either side receives, byte for byte.
// Pure functions on telegrams the caller owns; any thread, one telegram at a time.
//
// Builders fill the telegram given (a fresh one or one to be reused) and leave header
// bytes 0 and 1 as the telegram class writes them (7, 0 for a Pc2Pc telegram): the
// sender stamps its place and studio there. Texts are Windows-1252 bytes; every text
// is trimmed of white space at both ends and clipped to its field's maximum.
// Readers never look past the telegram's length: what is not there reads as 0 or "".
#pragma once

#include "control/state.h"
#include "platform/base/types.h"
#include "telegram/telegram_kinds.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Codes of the type-110 messages (header byte 6). Some codes mean one message
// towards the server and another towards the control.
enum class Pc2PcCode : BYTE {
    Alive = 0,
    ScreeningInfo = 11,
    ScreeningText = 12,
    ScreeningUrl = 14,
    Command = 15,
    BChannelRequest = 16,
    BChannelInfo = 17,
    KonstantenRequest = 18,
    KonstantenReply = 19,
    ModuleVersionRequest = 26,
    ModuleVersion = 27,    // towards the server
    VersionRejected = 27,  // towards the control
    PortRejected = 28,
    TimeRequest = 29,
    TimeInfo = 30,
    ScreenerNumberCheck = 31,    // towards the server
    ScreenerNumberRequest = 31,  // towards the control
    ScreenerNumber = 32,         // towards the server
    ScreenerNumberReport = 32,   // towards the control
    CallerIdAssignment = 33,     // towards the server
    CallerIdNotice = 33,         // towards the control
    PlaceConfig = 58,
    PlaceConfigRequest = 59,
    ServerKind = 60,
    StudioList = 73,
    LongCommand = 81,
    ScreeningUserData = 93,
};

// Code of the type-108 message the control handles.
enum class IfeCode : BYTE {
    LevelMeterData = 161,
};

// Codes of the type-128 command telegrams (header byte 6) the control meets.
enum class CmdCode : BYTE {
    LinkConnected = 10,     // CMD_LINK_CONNECTED, from the link
    LinkHello = 11,         // CMD_LINK_HELLO, client to server
    LinkClosed = 16,        // CMD_LINK_CLOSED, from the link
    Pause = 64,             // server to control
    LevelMeterSwitch = 175, // CMD_LEVEL_METER_SWITCH, control to server
};

enum class Direction {
    ToServer,   // sent by the control
    ToControl,  // sent by the server (or the link's reports)
};

inline constexpr BYTE kModuleVersionMajor = 5;
inline constexpr BYTE kModuleVersionMinor = 5;
inline constexpr BYTE kServerKindTouch = 0;       // "TALMO Touch"
inline constexpr BYTE kServerKindTouchAdmin = 1;  // "TALMO Touch Admin"

// Field maxima.
inline constexpr BYTE kScreenerNumberMax = 20;  // in requests and reports
inline constexpr BYTE kCommandScreenerMax = 30; // in Command and LongCommand
inline constexpr BYTE kCommandTextMax = 200;
inline constexpr BYTE kCallerNumberMax = 20;
inline constexpr BYTE kUserDefinedMax = 50;

// Header byte 6 of a telegram, and whether it is the type-110 message with code c.
inline BYTE CodeOf(const CQMXStyleTelegram& tg) { return tg.GetByteAt(6); }
bool IsPc2Pc(const CQMXStyleTelegram& tg, Pc2PcCode c);

// The catalogue name of a telegram ("Alive", "VersionRejected", "CMD_LINK_CLOSED",
// ...) travelling in the given direction; nullptr for a type or code not in it.
const char* MessageName(const CQMXStyleTelegram& tg, Direction dir);
// The same by the telegram's type (header byte 5) and code (byte 6).
const char* MessageName(int type, BYTE code, Direction dir);

using IpOctets = std::array<BYTE, 4>;  // first octet first

// ---------------------------------------------------------------------------------
// Message contents (what readers return, and what some builders take)

// KonstantenRequest and TimeRequest.
struct ScreenerRequestMsg {
    std::string screenerNumber;
};

struct ModuleVersionMsg {
    BYTE major = kModuleVersionMajor;
    BYTE minor = kModuleVersionMinor;
    std::string screenerNumber;
};

struct ScreenerNumberCheckMsg {
    IpOctets address{};
    std::string screenerNumber;
};

struct ScreenerNumberMsg {
    IpOctets address{};
    BYTE preparedForMaster = 0;  // 1 or 0 as sent
    std::string screenerNumber;
};

struct CallerIdAssignmentMsg {
    SHORT line = 0;
    LONG callerId = 0;
    std::string dialNumber;
};

// Command (both directions). The text holds at most 200 bytes.
struct CommandMsg {
    std::string screenerNumber;
    BYTE command = 0;
    LONG parameter = 0;
    std::string text;
};
// A received Command as views of the telegram's bytes: valid while the telegram lives.
struct CommandView {
    std::string_view screenerNumber;
    BYTE command = 0;
    LONG parameter = 0;
    std::string_view text;
};

// ScreeningInfo (both directions). marker: 2 when the sender passed a keyword, 0 when
// not; a reader accepts 1 too. A reader fills rating and reserved only for marker 1
// or 2, flags and callerNumber only for marker 2; otherwise they stay 0 / empty.
struct ScreeningInfoMsg {
    BYTE lineIndex = 0;
    BYTE mood = 0;
    BYTE sex = 0;
    BYTE marker = 0;
    LONG callerId = 0;
    std::string name;        // str(50)
    std::string firstName;   // str(20)
    std::string town;        // str(40)
    std::string postalCode;  // str(10)
    std::string street;      // str(40)
    std::string district;    // str(40)
    DATE dateOfBirth = 0.0;
    BYTE rating = 0;
    LONG reserved = 0;
    LONG flags = 0;
    std::string callerNumber;  // str(20), shortened so the telegram stays within 255
};

struct ScreeningUserDataMsg {
    BYTE lineIndex = 0;
    BYTE marker = 0;
    std::array<std::string, 3> userDefined;  // str(50) each
};

// One chunk of ScreeningText (named long text, code 12) or ScreeningUrl (code 14).
struct LongTextChunk {
    BYTE lineIndex = 0;  // the tag byte
    bool last = false;
    int32_t sequence = 0;
    bool flag = false;    // ignored by the control
    std::string keyword;  // ScreeningText, chunk 0 only
    std::string chunk;
};

// One chunk of LongCommand: command.text is this chunk's part of the text.
struct LongCommandChunk {
    bool last = false;
    BYTE sequence = 0;
    CommandMsg command;
};

struct BChannelRecord {
    int bChannel = 0;  // first + r, always 0..15
    BChannelEntry entry;
};

// BChannelInfo: [7] = count * 16 + first. records holds the records for B channels
// 0..15 that lie wholly within the telegram, in order.
struct BChannelInfoMsg {
    BYTE first = 0;
    BYTE count = 0;
    std::vector<BChannelRecord> records;
};

struct KonstantenReplyMsg {
    BYTE bChannels = 0;
    BYTE forwardingLines = 0;
    BYTE vipLines = 0;
    std::string screenerNumber;  // empty = for every workstation
};

struct TimeInfoMsg {
    DATE time = 0.0;
};

struct ScreenerNumberReportMsg {
    std::string screenerNumber;
};

struct CallerIdNoticeMsg {
    LONG callerId = 0;
};

// PlaceConfig, length 56: [7] unused byte, [8..17] first-kind and [18..27]
// second-kind positions of places 1 to 10, [28..55] bytes the control does not use.
struct PlaceConfigMsg {
    BYTE unused = 0;
    std::array<BYTE, kPlaceCount> firstKindPosition{};
    std::array<BYTE, kPlaceCount> secondKindPosition{};
    std::array<BYTE, 28> rest{};
};

struct ServerKindMsg {
    BYTE kind = kServerKindTouch;
};

// StudioList: count as announced in [7]; ids only those within the telegram; marker
// the byte behind the announced ids, present when the length exceeds 8 + count.
struct StudioListMsg {
    BYTE count = 0;
    std::vector<BYTE> ids;
    std::optional<BYTE> marker;
};

struct PauseMsg {
    BYTE seconds = 0;
};

// LevelMeterData: one signed level per line, line k at [7 + k].
struct LevelMeterDataMsg {
    std::vector<int8_t> levels;
};

// CMD_LEVEL_METER_SWITCH: 0 = send level telegrams, any other value = do not.
struct LevelMeterSwitchMsg {
    BYTE value = 0;
    bool StopsLevels() const { return value != 0; }
};

// ---------------------------------------------------------------------------------
// Builders of what the control sends

void BuildAlive(CPc2PcTelegram& tg);              // length 12
void BuildBChannelRequest(CPc2PcTelegram& tg);    // length 12
void BuildPlaceConfigRequest(CPc2PcTelegram& tg); // length 12
// [7] 0, [8] str(20), then 4 zero bytes: length 13 + n.
void BuildKonstantenRequest(CPc2PcTelegram& tg, const std::string& screenerNumber);
void BuildTimeRequest(CPc2PcTelegram& tg, const std::string& screenerNumber);
// [7] major, [8] minor, [9] str(20), then 3 zero bytes: length 13 + n.
void BuildModuleVersion(CPc2PcTelegram& tg, const std::string& screenerNumber,
                        BYTE major = kModuleVersionMajor, BYTE minor = kModuleVersionMinor);
// [7..10] local address, [11] str(20), one zero byte: length 13 + n.
void BuildScreenerNumberCheck(CPc2PcTelegram& tg, const IpOctets& localAddress,
                              const std::string& screenerNumber);
// [7..10] local address, [11] 1 when preparedForMaster is not 0, [12] str(20): 13 + n.
void BuildScreenerNumber(CPc2PcTelegram& tg, const IpOctets& localAddress, int preparedForMaster,
                         const std::string& screenerNumber);
// [11] short line, [13] long caller id, [17] str(30), one zero byte: length 19 + n.
void BuildCallerIdAssignment(CPc2PcTelegram& tg, SHORT line, LONG callerId,
                             const std::string& dialNumber);
// Also what the server sends. [7] str(30), byte command, long parameter, str(200).
void BuildCommand(CPc2PcTelegram& tg, const std::string& screenerNumber, BYTE command,
                  LONG parameter, const std::string& text);
// Also what the server sends. Writes every field whatever the marker.
void BuildScreeningInfo(CPc2PcTelegram& tg, const ScreeningInfoMsg& msg);
// Also what the server sends. [7] line, [10] marker, [11] 3 x str(50), one zero byte.
void BuildScreeningUserData(CPc2PcTelegram& tg, BYTE lineIndex, BYTE marker,
                            const std::array<std::string, 3>& userDefined);
// One chunk per call (also what the server sends). Start with sequence 0 and call
// with a fresh telegram until the call returns true (the last chunk). The keyword
// travels in chunk 0; the flag byte is 0.
bool BuildScreeningTextChunk(CPc2PcTelegram& tg, BYTE lineIndex, const std::string& keyword,
                             const std::string& infoText, int32_t& sequence);
bool BuildScreeningUrlChunk(CPc2PcTelegram& tg, BYTE lineIndex, const std::string& url,
                            int32_t& sequence);
// [6] 175, [7] 1 when stopLevels (no meter registered), else 0; header 0, 0; length 8.
void BuildLevelMeterSwitch(CCmdTelegram& tg, bool stopLevels);

// ---------------------------------------------------------------------------------
// Builders of what the server sends

void BuildModuleVersionRequest(CPc2PcTelegram& tg);   // length 12
void BuildVersionRejected(CPc2PcTelegram& tg);        // length 12
void BuildPortRejected(CPc2PcTelegram& tg);           // length 12
void BuildScreenerNumberRequest(CPc2PcTelegram& tg);  // length 12
void BuildServerKind(CPc2PcTelegram& tg, BYTE kind);  // [7] kind, length 12
// [7] B channels, [8] forwarding lines, [9] VIP lines, [11] str(20), one zero byte.
void BuildKonstantenReply(CPc2PcTelegram& tg, BYTE bChannels, BYTE forwardingLines,
                          BYTE vipLines, const std::string& screenerNumber);
// Records for B channels first, first + 1, ... from entries, as many as the telegram
// holds (at most 15, and only while they fit within 255 bytes); 4 bytes of 0-fill
// follow. Returns the number written, which [7] announces with first (0..15). Records
// past B channel 15 are written when asked for: a simulator may send them.
int BuildBChannelInfo(CPc2PcTelegram& tg, int first, std::span<const BChannelEntry> entries);
// [7..14] the date; length 20.
void BuildTimeInfo(CPc2PcTelegram& tg, DATE time);
// [12] str(20): length 13 + n.
void BuildScreenerNumberReport(CPc2PcTelegram& tg, const std::string& screenerNumber);
// [11] long caller id; length 16.
void BuildCallerIdNotice(CPc2PcTelegram& tg, LONG callerId);
// Length 56.
void BuildPlaceConfig(CPc2PcTelegram& tg, const PlaceConfigMsg& msg);
// [7] n, [8..] the ids (at most 246), then the marker byte when given: length 8 + n,
// or 9 + n with the marker.
void BuildStudioList(CPc2PcTelegram& tg, std::span<const BYTE> ids, std::optional<BYTE> marker);
// One chunk per call, like BuildScreeningUrlChunk: chunk k carries the text bytes
// 200k .. 200k + 199 of command.text; an empty text is one chunk.
bool BuildLongCommandChunk(CPc2PcTelegram& tg, const CommandMsg& command, int32_t& sequence);
// Type 108, [6] 161, [7 + k] level of line k (at most 248 lines).
void BuildLevelMeterData(CIfeTelegram& tg, std::span<const int8_t> levels);
// Type 128, [6] 64, [7] seconds; length 8.
void BuildPause(CCmdTelegram& tg, BYTE seconds);

// ---------------------------------------------------------------------------------
// Readers (the telegram's type and code are the caller's to check)

// Received by the control
CommandMsg ReadCommand(const CQMXStyleTelegram& tg);
// The same fields without copying the texts.
CommandView ReadCommandView(const CQMXStyleTelegram& tg);
ScreeningInfoMsg ReadScreeningInfo(const CQMXStyleTelegram& tg);
ScreeningUserDataMsg ReadScreeningUserData(const CQMXStyleTelegram& tg);
LongTextChunk ReadScreeningText(const CQMXStyleTelegram& tg);
LongTextChunk ReadScreeningUrl(const CQMXStyleTelegram& tg);
LongCommandChunk ReadLongCommand(const CQMXStyleTelegram& tg);
BChannelInfoMsg ReadBChannelInfo(const CQMXStyleTelegram& tg);
KonstantenReplyMsg ReadKonstantenReply(const CQMXStyleTelegram& tg);
TimeInfoMsg ReadTimeInfo(const CQMXStyleTelegram& tg);
ScreenerNumberReportMsg ReadScreenerNumberReport(const CQMXStyleTelegram& tg);
CallerIdNoticeMsg ReadCallerIdNotice(const CQMXStyleTelegram& tg);
PlaceConfigMsg ReadPlaceConfig(const CQMXStyleTelegram& tg);
ServerKindMsg ReadServerKind(const CQMXStyleTelegram& tg);
StudioListMsg ReadStudioList(const CQMXStyleTelegram& tg);
PauseMsg ReadPause(const CQMXStyleTelegram& tg);
LevelMeterDataMsg ReadLevelMeterData(const CQMXStyleTelegram& tg);

// Received by the server
ScreenerRequestMsg ReadKonstantenRequest(const CQMXStyleTelegram& tg);
ScreenerRequestMsg ReadTimeRequest(const CQMXStyleTelegram& tg);
ModuleVersionMsg ReadModuleVersion(const CQMXStyleTelegram& tg);
ScreenerNumberCheckMsg ReadScreenerNumberCheck(const CQMXStyleTelegram& tg);
ScreenerNumberMsg ReadScreenerNumber(const CQMXStyleTelegram& tg);
CallerIdAssignmentMsg ReadCallerIdAssignment(const CQMXStyleTelegram& tg);
LevelMeterSwitchMsg ReadLevelMeterSwitch(const CQMXStyleTelegram& tg);
