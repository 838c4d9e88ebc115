// The reachability check: one ICMP echo to a host through the echo service
// "ICMP.DLL" (platform/icmp.h), bound by name, and the texts of its status codes.
// A CPing and its CPingResults are used by one thread; Ping blocks it for up to
// the time-out (5000 ms) plus the name lookup.
#pragma once

#include "ping/simple_socket.h"
#include "platform/store/archive.h"
#include "platform/net/icmp.h"
#include "platform/base/types.h"

#include <string>

// What the reply of an echo reported. A plain value; the caller owns it.
class CPingResults {
public:
    CPingResults() { Clear(); }
    CPingResults(const CPingResults& other) : CPingResults() { Assign(other); }
    virtual ~CPingResults() { Clear(); }

    // Stores or loads the address text (a count, then the bytes: the count is one
    // byte below 255, else 0xFF and 16 bits below 0xFFFF, else 0xFF, 0xFFFF and 32
    // bits), the round-trip time as 32 bits and the time-to-live as 8 bits.
    // Archive exceptions pass through.
    virtual void Serialize(CArchive& ar);

    // AssignReply(*pReply), or Clear() for a null pReply or when that throws.
    virtual void SetFromReply(const ICMP_ECHO_REPLY* pReply);
    // The replying address as "%d.%d.%d.%d" (bytes in network order), the
    // round-trip time and the reply's time-to-live.
    virtual void AssignReply(const ICMP_ECHO_REPLY& reply);
    // Assign(*pOther), or Clear() for a null pOther.
    virtual void SetFrom(const CPingResults* pOther);
    virtual void Assign(const CPingResults& other);
    // Empty text, both numbers 0.
    virtual void Clear();
    CPingResults& operator=(const CPingResults& other)
    {
        Assign(other);
        return *this;
    }

    std::string m_strAddress;
    DWORD m_dwRoundTripTime;
    BYTE m_nTTL;
};

class CPing : public CSimpleSocket {
public:
    static constexpr DWORD ECHO_TIMEOUT = 5000;  // milliseconds
    static constexpr WORD REQUEST_SIZE = 59;     // 39 characters and 20 zero bytes

    // Binds "IcmpCreateFile", "IcmpCloseHandle" and "IcmpSendEcho" of "ICMP.DLL";
    // an entry point that cannot be bound stays null and Ping reports 487.
    CPing();
    // The same with the echo library of another name (a stand-in, in tests).
    explicit CPing(const char* pszIcmpLibrary);
    ~CPing() override;
    CPing(const CPing&) = delete;
    CPing& operator=(const CPing&) = delete;

    // The text of an IP status code: "IP_REQ_TIMED_OUT: Request timed out" for
    // 11010, ...; "Unknown error <code>" for a code the table does not list.
    virtual void GetErrorText(DWORD dwCode, std::string& strText);

    // Sends one echo request to strHost (a host name or a dotted IPv4 address)
    // and returns the number of replies, 1 when the host answered. 0 means no
    // answer or no check possible; GetLastErrorCode() then says why: the echo
    // service's status (11010 timed out, 11003 host unreachable, 11018 bad
    // destination, ...), the resolver's error for a name that cannot be resolved
    // (11001 name not found, ...; nothing is sent then), 487 without the echo
    // service, 6 when no echo handle can be opened, 1064 after an exception.
    // pResults, if given, receives the reply.
    virtual DWORD Ping(const std::string& strHost, CPingResults* pResults);

    // TRUE when the last Ping stopped because the host name could not be resolved
    // (nothing was sent; GetLastErrorCode() is the resolver's error, whose numbers
    // 11001 to 11004 are also echo status numbers).
    bool NameNotResolved() const { return m_bNameNotResolved; }

    // How long Ping waits for the reply; ECHO_TIMEOUT unless changed.
    void SetTimeout(DWORD dwMilliseconds) { m_dwTimeout = dwMilliseconds; }
    DWORD GetTimeout() const { return m_dwTimeout; }

protected:
    IcmpLibrary m_hIcmpLibrary = nullptr;
    PFN_IcmpCreateFile m_pfnIcmpCreateFile = nullptr;
    PFN_IcmpCloseHandle m_pfnIcmpCloseHandle = nullptr;
    PFN_IcmpSendEcho m_pfnIcmpSendEcho = nullptr;
    DWORD m_dwTimeout = ECHO_TIMEOUT;
    bool m_bNameNotResolved = false;
};
