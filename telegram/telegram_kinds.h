// The telegram classes derived from CQMXStyleTelegram, the builders that fill header
// and payload in one call, and the class chosen for a received telegram type.
// One thread at a time per telegram; the caller owns every telegram returned.
// Every class has a constructor of its own, even an empty one: std::make_unique would
// otherwise zero the whole object before the base constructor fills its buffer.
#pragma once

#include "telegram/basic_telegram.h"

#include <concepts>
#include <initializer_list>
#include <memory>
#include <span>

// Local command telegram (type 128): header 0, studio, 3, 0.
class CCmdTelegram : public CQMXStyleTelegram {
public:
    CCmdTelegram() {}
    explicit CCmdTelegram(ReceivedBytes first) : CQMXStyleTelegram(first) {}
    void InitHeader(BYTE studio) override;
    std::unique_ptr<CBasicTelegram> Clone() const override;
    // Not sent: executed on the local interface by payload byte 0. 33 beeps, clears
    // m_byAckResult and queues a command telegram with byte 34; 64 sleeps payload
    // byte 1 seconds; 160 queues a clone of itself; 165 calls DisconnectAll; others
    // do nothing. Always true; notAcknowledged is left as it is.
    bool Transmit(CCommInterface& iface, BOOL& notAcknowledged) override;
};

// Text command telegram (types 48, 112, 114): header 7, studio, 3, 0.
class CStringCmdTelegram : public CQMXStyleTelegram {
public:
    CStringCmdTelegram() {}
    explicit CStringCmdTelegram(ReceivedBytes first) : CQMXStyleTelegram(first) {}
    void InitHeader(BYTE studio) override;
    std::unique_ptr<CBasicTelegram> Clone() const override;
};

// Interface telegram (type 108): header 7, studio, 3, 0.
class CIfeTelegram : public CQMXStyleTelegram {
public:
    CIfeTelegram() {}
    explicit CIfeTelegram(ReceivedBytes first) : CQMXStyleTelegram(first) {}
    void InitHeader(BYTE studio) override;
    std::unique_ptr<CBasicTelegram> Clone() const override;
};

// PC-to-PC telegram (type 110), the control's messages: header 7, studio, 3, 0.
class CPc2PcTelegram : public CIfeTelegram {
public:
    CPc2PcTelegram() {}
    explicit CPc2PcTelegram(ReceivedBytes first) : CIfeTelegram(first) {}
    void InitHeader(BYTE studio) override;
    std::unique_ptr<CBasicTelegram> Clone() const override;
};

// Audio codec telegram (types 164, 165): header 7, studio, 3, 0.
class CAudioCodecTelegram : public CIfeTelegram {
public:
    CAudioCodecTelegram() {}
    explicit CAudioCodecTelegram(ReceivedBytes first) : CIfeTelegram(first) {}
    void InitHeader(BYTE studio) override;
    std::unique_ptr<CBasicTelegram> Clone() const override;
};

// S0 telegram (type 197): header 9, studio, 3, 0.
class CS0Telegram : public CIfeTelegram {
public:
    CS0Telegram() {}
    explicit CS0Telegram(ReceivedBytes first) : CIfeTelegram(first) {}
    void InitHeader(BYTE studio) override;
    std::unique_ptr<CBasicTelegram> Clone() const override;
};

// Telegram types with a meaning of their own.
inline constexpr int TELEGRAM_TYPE_STRING_CMD_48 = 48;
inline constexpr int TELEGRAM_TYPE_IFE = 108;
inline constexpr int TELEGRAM_TYPE_PC2PC = 110;
inline constexpr int TELEGRAM_TYPE_STRING_CMD_112 = 112;
inline constexpr int TELEGRAM_TYPE_STRING_CMD_114 = 114;
inline constexpr int TELEGRAM_TYPE_ACK = 120;
inline constexpr int TELEGRAM_TYPE_CMD = 128;
inline constexpr int TELEGRAM_TYPE_QMX = 129;
inline constexpr int TELEGRAM_TYPE_AUDIO_CODEC_164 = 164;
inline constexpr int TELEGRAM_TYPE_AUDIO_CODEC_165 = 165;
inline constexpr int TELEGRAM_TYPE_S0 = 197;
inline constexpr int TELEGRAM_TYPE_RAW = 249;

// Most payload bytes a builder takes: 6 header bytes + 249 = 255.
inline constexpr int MAX_BUILDER_BYTES = 249;

// Builders. Each calls InitHeader(0) first (the address byte follows the class),
// writes the type and the payload bytes from offset 6 and sets the length to
// 6 + count. More than 249 bytes are cut to 249. Bytes behind the payload keep
// what they held.
//
// The byte values come as a span, a braced list of bytes, or as separate integer
// arguments of which the low eight bits are taken:
//   SetIfeData(tg, 0, {14, 1, 0});  SetIfeData(tg, 0, 15, last, sequence);

// Type 108, m_dwDelay := delay.
void SetIfeData(CQMXStyleTelegram& tg, DWORD delay, std::span<const BYTE> bytes);
inline void SetIfeData(CQMXStyleTelegram& tg, DWORD delay, std::initializer_list<BYTE> bytes)
{
    SetIfeData(tg, delay, std::span<const BYTE>(bytes.begin(), bytes.size()));
}
template <std::integral... B>
void SetIfeData(CQMXStyleTelegram& tg, DWORD delay, B... bytes)
{
    const BYTE values[sizeof...(B) + 1] = {static_cast<BYTE>(bytes & 0xFF)..., 0};
    SetIfeData(tg, delay, std::span<const BYTE>(values, sizeof...(B)));
}

// Type 128, m_dwDelay := 0.
void SetCmdData(CQMXStyleTelegram& tg, std::span<const BYTE> bytes);
inline void SetCmdData(CQMXStyleTelegram& tg, std::initializer_list<BYTE> bytes)
{
    SetCmdData(tg, std::span<const BYTE>(bytes.begin(), bytes.size()));
}
template <std::integral... B>
void SetCmdData(CQMXStyleTelegram& tg, B... bytes)
{
    const BYTE values[sizeof...(B) + 1] = {static_cast<BYTE>(bytes & 0xFF)..., 0};
    SetCmdData(tg, std::span<const BYTE>(values, sizeof...(B)));
}

// The object for a telegram read from the stream into a temporary: the class its
// type selects (48/112/114 string command, 108 Ife, 110 Pc2Pc, 128 Cmd, 129 QMX,
// 164/165 audio codec, 197 S0) with the temporary's bytes and delay; null for any
// other type (the telegram is dropped). A telegram whose length byte is below the
// six header bytes is dropped as well: its type byte is not part of it.
// Type 114 carries a text that the receiver terminates: a zero byte is written at
// offset length and the length raised by one. A type-114 telegram that already has
// the largest length, 255, has no room behind its last byte: its last byte (offset
// 254) is replaced by the zero and the length stays 255, so the text loses its last
// character but the telegram stays deliverable and terminated.
std::unique_ptr<CQMXStyleTelegram> MakeTelegramForType(const CQMXStyleTelegram& temp);

// The steps of MakeTelegramForType for a reader that fills the telegram itself:
// a new, empty object of the class the type selects (null for any other type), and
// the terminator of a type-114 text (nothing for other types).
std::unique_ptr<CQMXStyleTelegram> NewTelegramForType(int type);
void TerminateReceivedText(CQMXStyleTelegram& tg);
// NewTelegramForType for the type in header byte 5 of first (which must hold the
// header), the object filled from first (ReceivedBytes) instead of empty.
std::unique_ptr<CQMXStyleTelegram> NewTelegramFromBytes(ReceivedBytes first);
