/*
 * Fills telegrams for sending and picks classes for received ones. A builder resets the caller's
 * object through the virtual InitHeader, so the address byte follows the object's class, then
 * writes type, length and payload. On the receiving side one switch maps a type number to a class,
 * either empty or constructed from the first bytes. MakeTelegramForType runs the whole receive
 * path in order: length check, class choice, copy, text terminator.
 */
#include "telegram/telegram_kinds.h"

#include <algorithm>

namespace {

// T is the static type of the caller's *this, so each class needs a Clone override of its own: an
// inherited one would return an object of the base class.
template <class T>
std::unique_ptr<CBasicTelegram> CloneAs(const T& src)
{
    auto copy = std::make_unique<T>();
    copy->CopyFrom(src);
    return copy;
}

void WriteHeader(CQMXStyleTelegram& tg, BYTE address, BYTE studio)
{
    // Covers offsets 0 to 3 only; the type in byte 5 and the length are set separately.
    const BYTE header[4] = {address, studio, 3, 0};
    tg.PutBytes(0, header, 4, false);
}

void FillBuilder(CQMXStyleTelegram& tg, int type, std::span<const BYTE> bytes)
{
    tg.InitHeader(0);
    tg.SetType(type);
    // The minimum is taken in std::size_t before the cast, so a huge span cannot overflow the int.
    // 300 bytes give 249, and 6 + 249 = 255.
    const int count = static_cast<int>(std::min<std::size_t>(bytes.size(), MAX_BUILDER_BYTES));
    // Drops the length left from an earlier use; the payload write then extends it from 6, so
    // three bytes give 9.
    tg.SetLength(CQMXStyleTelegram::HEADER_SIZE);
    tg.PutBytes(CQMXStyleTelegram::HEADER_SIZE, bytes.data(), count, true);
}

} // namespace

void CCmdTelegram::InitHeader(BYTE studio) { WriteHeader(*this, 0, studio); }
std::unique_ptr<CBasicTelegram> CCmdTelegram::Clone() const { return CloneAs(*this); }

void CStringCmdTelegram::InitHeader(BYTE studio) { WriteHeader(*this, 7, studio); }
std::unique_ptr<CBasicTelegram> CStringCmdTelegram::Clone() const { return CloneAs(*this); }

void CIfeTelegram::InitHeader(BYTE studio) { WriteHeader(*this, 7, studio); }
std::unique_ptr<CBasicTelegram> CIfeTelegram::Clone() const { return CloneAs(*this); }

void CPc2PcTelegram::InitHeader(BYTE studio) { WriteHeader(*this, 7, studio); }
std::unique_ptr<CBasicTelegram> CPc2PcTelegram::Clone() const { return CloneAs(*this); }

void CAudioCodecTelegram::InitHeader(BYTE studio) { WriteHeader(*this, 7, studio); }
std::unique_ptr<CBasicTelegram> CAudioCodecTelegram::Clone() const { return CloneAs(*this); }

void CS0Telegram::InitHeader(BYTE studio) { WriteHeader(*this, 9, studio); }
std::unique_ptr<CBasicTelegram> CS0Telegram::Clone() const { return CloneAs(*this); }

void SetIfeData(CQMXStyleTelegram& tg, DWORD delay, std::span<const BYTE> bytes)
{
    FillBuilder(tg, TELEGRAM_TYPE_IFE, bytes);
    tg.m_dwDelay = delay;
}

void SetCmdData(CQMXStyleTelegram& tg, std::span<const BYTE> bytes)
{
    FillBuilder(tg, TELEGRAM_TYPE_CMD, bytes);
    // A reused telegram may still carry the delay of an earlier SetIfeData.
    tg.m_dwDelay = 0;
}

namespace {

// The class a received type selects, made with the given constructor arguments.
template <class... Args>
std::unique_ptr<CQMXStyleTelegram> MakeForType(int type, const Args&... args)
{
    // Without arguments the object starts empty, with ReceivedBytes its constructor fills it; both
    // entry points share this table. Types 120 and 249 have no case and give null.
    switch (type) {
    case TELEGRAM_TYPE_STRING_CMD_48:
    case TELEGRAM_TYPE_STRING_CMD_112:
    case TELEGRAM_TYPE_STRING_CMD_114: return std::make_unique<CStringCmdTelegram>(args...);
    case TELEGRAM_TYPE_IFE: return std::make_unique<CIfeTelegram>(args...);
    case TELEGRAM_TYPE_PC2PC: return std::make_unique<CPc2PcTelegram>(args...);
    case TELEGRAM_TYPE_CMD: return std::make_unique<CCmdTelegram>(args...);
    case TELEGRAM_TYPE_QMX: return std::make_unique<CQMXStyleTelegram>(args...);
    case TELEGRAM_TYPE_AUDIO_CODEC_164:
    case TELEGRAM_TYPE_AUDIO_CODEC_165: return std::make_unique<CAudioCodecTelegram>(args...);
    case TELEGRAM_TYPE_S0: return std::make_unique<CS0Telegram>(args...);
    default: return nullptr;
    }
}

} // namespace

std::unique_ptr<CQMXStyleTelegram> NewTelegramForType(int type) { return MakeForType(type); }

std::unique_ptr<CQMXStyleTelegram> NewTelegramFromBytes(ReceivedBytes first)
{
    // The length check and the terminator of a type-114 text are left to the caller here.
    return MakeForType(first.bytes[5], first);
}

void TerminateReceivedText(CQMXStyleTelegram& tg)
{
    if (tg.GetType() != TELEGRAM_TYPE_STRING_CMD_114)
        return;
    const int length = tg.GetLength();
    const BYTE terminator = 0;
    // Length 20 puts the zero at offset 20 and becomes 21; length 254 is the last that can still
    // grow.
    if (length < CQMXStyleTelegram::MAX_LENGTH) {
        tg.PutBytes(length, &terminator, 1, false);
        tg.SetLength(length + 1);
    } else {
        tg.PutBytes(CQMXStyleTelegram::MAX_LENGTH - 1, &terminator, 1, false);
    }
}

std::unique_ptr<CQMXStyleTelegram> MakeTelegramForType(const CQMXStyleTelegram& temp)
{
    // Shorter than its own header: the type byte is not part of the telegram.
    if (temp.GetLength() < CQMXStyleTelegram::HEADER_SIZE)
        return nullptr;
    std::unique_ptr<CQMXStyleTelegram> tg = NewTelegramForType(temp.GetType());
    if (!tg)
        return nullptr;
    // Must precede the terminator, which reads type and length from tg itself.
    tg->CopyFrom(temp);
    TerminateReceivedText(*tg);
    return tg;
}
