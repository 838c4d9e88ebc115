// The record of the TCP stream: one telegram, or a notice that the sender closes the
// connection. Serialized one after another through an archive; there is no delimiter,
// so a reader finds the next record only by parsing the current one completely.
// One thread at a time. A record owns m_pTelegram and deletes it when destroyed; a
// caller that lends its own telegram sets m_pTelegram back to null before that.
#pragma once

#include "telegram/basic_telegram.h"
#include "platform/base/types.h"

#include <memory>

// m_nContent values.
inline constexpr DWORD RECORD_NO_TELEGRAM = 1;
inline constexpr DWORD RECORD_WITH_TELEGRAM = 2;
// m_nNotice values.
inline constexpr DWORD RECORD_ORDINARY = 0;
inline constexpr DWORD RECORD_CLOSE_NOTICE = 1;

// Stream layout (little-endian): notice (4), reason (1), content (4); content 2 is
// followed by the telegram's start byte (1) and its own serialization:
//   0xFE: length L (4), L telegram bytes, m_dwDelay (4)
//   0xF9: N (4), N (4), N telegram bytes
class CTcpIpTelegram {
public:
    CTcpIpTelegram() = default;
    // Deletes m_pTelegram; an exception while doing so is swallowed.
    ~CTcpIpTelegram();

    CTcpIpTelegram(const CTcpIpTelegram&) = delete;
    CTcpIpTelegram& operator=(const CTcpIpTelegram&) = delete;

    // Store: writes the record; m_nContent follows from the presence of a telegram,
    //   m_bComplete is set afterwards.
    // Load: replaces the record's contents. The telegram's class follows its type;
    //   a type without a class, and a raw telegram whose own 16-bit length is not the
    //   count on the stream, are consumed and dropped (no telegram, m_bComplete 0).
    //   A record that cannot be parsed to its end (start byte other than 0xFE/0xF9,
    //   a length beyond the reading buffer, a bad raw length) throws
    //   CArchiveException(badRecord): the stream position is lost and the connection
    //   must be closed. A stream that ends inside a record throws endOfFile.
    void Serialize(CArchive& ar);

    // Writes the bytes a store Serialize writes, leaving the record's fields as they are.
    void Store(CArchive& ar) const;
    // How many bytes storing the record writes.
    std::size_t StoredSize() const;

    // New record with the same fields and a clone of the telegram (null stays null).
    std::unique_ptr<CTcpIpTelegram> Clone() const;

    // Hands the telegram to the caller; the record keeps none.
    std::unique_ptr<CBasicTelegram> TakeTelegram();
    // Replaces the telegram (the old one is deleted); the record owns the new one.
    void SetTelegram(std::unique_ptr<CBasicTelegram> telegram);

    CBasicTelegram* m_pTelegram = nullptr;   // owned
    DWORD m_nContent = 0;                    // 1: no telegram follows, 2: a telegram follows
    DWORD m_nNotice = 0;                     // 0: ordinary, 1: the sender closes the connection
    BYTE m_byReason = 0;                     // reason of a close notice
    BOOL m_bComplete = FALSE;                // set after a store, and after a load that gave a telegram

private:
    static std::unique_ptr<CQMXStyleTelegram> LoadHeaderTelegram(CArchive& ar);
    // A record of a header-based telegram whose bytes are all in the archive's buffer
    // (or, storing, fit into it) in one pass over the buffer. False, with nothing
    // read or written, for every other record: the general path then handles it.
    bool LoadBuffered(CArchive& ar);
    bool StoreBuffered(CArchive& ar) const;
};
