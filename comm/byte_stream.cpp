// The telegrams' byte-stream operations: the frame (start byte, telegram, CRC-16),
// its reception with acknowledgement, sending with up to three attempts, the command
// telegram's local execution, and the raw telegram's own variants.
//
// Layering: these are telegram member functions and live in the telegram library,
// although they talk to a CCommInterface. They reach it only through its virtual
// operations (WriteBytes, ReadBytes, Send, DisconnectAll), its public data members
// and its header-inline PutReceived, so the telegram library links without the link
// library (which itself depends on the telegram library).

#include "comm/byte_stream.h"

#include "comm/comm_interface.h"
#include "platform/ui/beep.h"
#include "platform/base/tick.h"
#include "telegram/basic_telegram.h"
#include "telegram/crc.h"
#include "telegram/raw_telegram.h"
#include "telegram/telegram_kinds.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_timingMutex;
ByteStreamTiming g_timing;

constexpr int MAX_ATTEMPTS = 3;
constexpr BYTE ACK_ACCEPTED = 1;
constexpr BYTE ACK_REFUSED = 2;

// What one wait for the peer's answer to a frame gave.
enum class AckWait { accepted, failed, undecided };

// Waits up to ms for the acknowledgement event. No answer in time, or a refusal, is a
// failure; any other result byte decides nothing and only uses up the attempt.
AckWait WaitForAck(CCommInterface& iface, DWORD ms)
{
    if (!iface.m_evAck.Wait(ms))
        return AckWait::failed;
    if (iface.m_byAckResult == ACK_ACCEPTED)
        return AckWait::accepted;
    if (iface.m_byAckResult == ACK_REFUSED)
        return AckWait::failed;
    return AckWait::undecided;
}
constexpr int RAW_PREAMBLE = 4;   // start bytes in front of a raw telegram on the wire
constexpr int RAW_FIRST_READ = 9; // bytes of a raw telegram read before its length is trusted

void Pause(const ByteStreamTiming& timing, DWORD ms)
{
    if (timing.sleep)
        timing.sleep(ms);
    else
        Sleep(ms);
}

// Reads exactly count bytes to dest, asking ReadBytes each time for all that is still
// missing. Gives up as soon as the tick count is later than start + span after a call;
// a read that completes the count late counts as late too. True: complete in time.
bool ReadWithin(CCommInterface& iface, BYTE* dest, int count, DWORD start, DWORD span)
{
    int got = 0;
    while (got < count) {
        const DWORD want = static_cast<DWORD>(count - got);
        // A link that claims more than was asked for is not believed past the request.
        got += static_cast<int>(std::min(iface.ReadBytes(dest + got, want), want));
        if (GetTickCount() - start > span)
            return false;
    }
    return true;
}

// The seven-byte acknowledgement telegram 7, 0, 3, 0, 7, 120, result, handed to Send.
void SendAck(CCommInterface& iface, BYTE result)
{
    CQMXStyleTelegram ack;
    const BYTE bytes[7] = {7, 0, 3, 0, 7, static_cast<BYTE>(TELEGRAM_TYPE_ACK), result};
    ack.PutBytes(0, bytes, 7, false);
    iface.Send(&ack);
}

} // namespace

ByteStreamTiming GetByteStreamTiming()
{
    std::lock_guard lock(g_timingMutex);
    return g_timing;
}

ByteStreamTiming SetByteStreamTiming(ByteStreamTiming timing)
{
    std::lock_guard lock(g_timingMutex);
    std::swap(g_timing, timing);
    return timing;
}

// ------------------------------------------------------------ CQMXStyleTelegram

int CQMXStyleTelegram::SendFrame(CCommInterface& iface)
{
    // Frame: start byte (in the reserved byte before m_pData), the L telegram bytes,
    // CRC low, CRC high; written in one piece. The length byte is not changed.
    const int length = GetLength();
    if (length + 2 > BufferSize())
        return 0;   // no room behind the telegram for its CRC (never for a 300-byte buffer)
    m_pData[-1] = GetStartByte();
    const WORD crc = ComputeCrc(m_pData, length);
    m_pData[length] = static_cast<BYTE>(crc & 0xFF);
    m_pData[length + 1] = static_cast<BYTE>(crc >> 8);
    return static_cast<int>(iface.WriteBytes(m_pData - 1, static_cast<DWORD>(length + 3)));
}

bool CQMXStyleTelegram::Receive(CCommInterface& iface)
{
    // The start byte has been read already. First the five bytes up to the length byte.
    const ByteStreamTiming timing = GetByteStreamTiming();
    if (!ReadWithin(iface, m_pData, 5, GetTickCount(), timing.frameDeadline))
        return false;   // incomplete by its deadline: dropped, no answer

    // A length below the header's six bytes, or one whose CRC would lie past the buffer,
    // cannot be a frame: refused without reading on.
    const int length = m_pData[4];
    if (length < HEADER_SIZE || length + 2 > BufferSize()) {
        if (iface.m_bSendAcks)
            SendAck(iface, ACK_REFUSED);
        return false;
    }

    // The rest of the header and payload, then the two CRC bytes.
    if (!ReadWithin(iface, m_pData + 5, length + 2 - 5, GetTickCount(), timing.frameDeadline))
        return false;

    const WORD crc = ComputeCrc(m_pData, length);
    if (m_pData[length] != static_cast<BYTE>(crc & 0xFF) || m_pData[length + 1] != static_cast<BYTE>(crc >> 8)) {
        if (iface.m_bSendAcks)
            SendAck(iface, ACK_REFUSED);
        return false;
    }

    if (GetType() == TELEGRAM_TYPE_ACK) {
        // The peer's answer to our frame: never answered itself, never delivered.
        // The result byte is written before the event, which orders it for the waiter.
        iface.m_byAckResult = GetByteAt(6);
        iface.m_evAck.SetEvent();
        return false;
    }
    if (iface.m_bSendAcks)
        SendAck(iface, ACK_ACCEPTED);
    return true;
}

bool CQMXStyleTelegram::Transmit(CCommInterface& iface, BOOL& notAcknowledged)
{
    const ByteStreamTiming timing = GetByteStreamTiming();
    notAcknowledged = FALSE;
    for (int attempt = 1; attempt <= MAX_ATTEMPTS && iface.m_bOpen; ++attempt) {
        // An acknowledgement left over from an earlier frame must not count for this one.
        iface.m_evAck.ResetEvent();
        iface.m_byAckResult = 0;
        SendFrame(iface);   // a failed write shows up as a missing acknowledgement

        const AckWait answer = iface.m_bAckExpected ? WaitForAck(iface, iface.m_dwAckTimeout) : AckWait::accepted;
        if (answer == AckWait::accepted) {
            Pause(timing, m_dwDelay);
            notAcknowledged = FALSE;
            return true;
        }
        if (answer == AckWait::failed)
            notAcknowledged = TRUE;
    }
    return false;
}

// ----------------------------------------------------------------- CCmdTelegram

bool CCmdTelegram::Transmit(CCommInterface& iface, BOOL&)
{
    // Not sent: a command addressed to the local interface, chosen by payload byte 0.
    switch (GetByteAt(HEADER_SIZE)) {
    case 33: {
        MessageBeep(0);
        iface.m_byAckResult = 0;
        auto answer = std::make_unique<CCmdTelegram>();
        SetCmdData(*answer, {34});
        iface.PutReceived(std::move(answer));
        break;
    }
    case 64:
        Pause(GetByteStreamTiming(), static_cast<DWORD>(GetByteAt(HEADER_SIZE + 1)) * 1000);
        break;
    case 160:
        iface.PutReceived(Clone());   // comes back to the consumer as if received
        break;
    case 165:
        iface.DisconnectAll();
        break;
    default:
        break;
    }
    return true;
}

// ------------------------------------------------------ CRawDataTransmitTelegram

bool CRawDataTransmitTelegram::Transmit(CCommInterface& iface, BOOL& notAcknowledged)
{
    // Wire: F9 F9 F9 F9, then the N telegram bytes; no checksum. The event is not
    // reset here: a signal left from an earlier exchange ends the wait at once with
    // result 0 and uses up the attempt.
    static constexpr BYTE preamble[RAW_PREAMBLE] = {START_BYTE, START_BYTE, START_BYTE, START_BYTE};
    const ByteStreamTiming timing = GetByteStreamTiming();
    notAcknowledged = FALSE;
    for (int attempt = 1; attempt <= MAX_ATTEMPTS && iface.m_bOpen; ++attempt) {
        iface.m_byAckResult = 0;
        iface.WriteBytes(preamble, RAW_PREAMBLE);
        // Never more than the buffer holds, whatever the length field says.
        iface.WriteBytes(m_pData, static_cast<DWORD>(GetReadableLength()));
        const AckWait answer = WaitForAck(iface, timing.rawAckWait);
        if (answer == AckWait::accepted) {
            notAcknowledged = FALSE;
            return true;
        }
        if (answer == AckWait::failed)
            notAcknowledged = TRUE;
    }
    return false;
}

bool CRawDataTransmitTelegram::Receive(CCommInterface& iface)
{
    // One start byte has been read; three more make the preamble. The reply is sent
    // in every case (m_bSendAcks is not consulted): 1 delivered, 2 refused.
    CIfeTelegram reply;
    SetIfeData(reply, 0, {0});
    reply.SetType(TELEGRAM_TYPE_ACK);
    auto answer = [&](BYTE result) {
        reply.m_pData[CQMXStyleTelegram::HEADER_SIZE] = result;
        iface.Send(&reply);
        return result == ACK_ACCEPTED;
    };

    const ByteStreamTiming timing = GetByteStreamTiming();
    const DWORD start = GetTickCount();   // one deadline for the whole telegram
    std::array<BYTE, RAW_PREAMBLE - 1> preamble{};
    if (!ReadWithin(iface, preamble.data(), static_cast<int>(preamble.size()), start, timing.rawDeadline) ||
        std::any_of(preamble.begin(), preamble.end(), [](BYTE b) { return b != START_BYTE; }))
        return answer(ACK_REFUSED);

    Pause(timing, timing.rawPreamblePause);
    if (BufferSize() < RAW_FIRST_READ)
        Allocate(RAW_FIRST_READ);
    if (!ReadWithin(iface, m_pData, RAW_FIRST_READ, start, timing.rawDeadline))
        return answer(ACK_REFUSED);

    // A length shorter than the nine bytes already read cannot be a raw telegram: what
    // was read belongs partly to whatever follows, so it is refused and the reader
    // looks for the next start byte. The 16-bit field cannot exceed 65535.
    const int length = GetLength();
    if (length < RAW_FIRST_READ || length > MAX_LENGTH)
        return answer(ACK_REFUSED);
    if (length > BufferSize()) {
        BYTE first[RAW_FIRST_READ];
        std::memcpy(first, m_pData, RAW_FIRST_READ);
        Allocate(length + 8);
        std::memcpy(m_pData, first, RAW_FIRST_READ);
    }
    SetLength(length);

    Pause(timing, timing.rawDataPause);
    const bool complete =
        ReadWithin(iface, m_pData + RAW_FIRST_READ, length - RAW_FIRST_READ, start, timing.rawDeadline);
    return answer(complete ? ACK_ACCEPTED : ACK_REFUSED);
}
