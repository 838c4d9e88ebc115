// One echo request through the echo service bound by name.
#include "ping/ping.h"

#include "platform/base/errors.h"
#include "platform/base/last_error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace {

// The echo service's IP status numbers and their texts.
struct StatusText {
    DWORD code;
    const char* text;
};

// GetErrorText searches from the top, so the order matters only if a code were listed twice: the
// first entry would win.
constexpr StatusText kStatusTexts[] = {
    {IP_SUCCESS, "IP_SUCCESS: Success"},
    {IP_BUFF_TOO_SMALL, "IP_BUFF_TOO_SMALL: Buffer too small"},
    {IP_DEST_NET_UNREACHABLE, "IP_DEST_NET_UNREACHABLE: Network unreachable"},
    {IP_DEST_HOST_UNREACHABLE, "IP_DEST_HOST_UNREACHABLE: Destination Host Unreachable"},
    {IP_DEST_PROT_UNREACHABLE, "IP_DEST_PROT_UNREACHABLE"},
    {IP_DEST_PORT_UNREACHABLE, "IP_DEST_PORT_UNREACHABLE"},
    {IP_NO_RESOURCES, "IP_NO_RESOURCES"},
    {IP_BAD_OPTION, "IP_BAD_OPTION"},
    {IP_HW_ERROR, "IP_HW_ERROR: Hardware Error"},
    {IP_PACKET_TOO_BIG, "IP_PACKET_TOO_BIG: Packet too big"},
    {IP_REQ_TIMED_OUT, "IP_REQ_TIMED_OUT: Request timed out"},
    {IP_BAD_REQ, "IP_BAD_REQ"},
    {IP_BAD_ROUTE, "IP_BAD_ROUTE"},
    {IP_TTL_EXPIRED_TRANSIT, "IP_TTL_EXPIRED_TRANSIT"},
    {IP_TTL_EXPIRED_REASSEM, "IP_TTL_EXPIRED_REASSEM"},
    {IP_PARAM_PROBLEM, "IP_PARAM_PROBLEM"},
    {IP_SOURCE_QUENCH, "IP_SOURCE_QUENCH"},
    {IP_OPTION_TOO_BIG, "IP_OPTION_TOO_BIG"},
    {IP_BAD_DESTINATION, "IP_BAD_DESTINATION"},
    {IP_ADDR_DELETED, "IP_ADDR_DELETED"},
    {IP_SPEC_MTU_CHANGE, "IP_SPEC_MTU_CHANGE"},
    {IP_MTU_CHANGE, "IP_MTU_CHANGE"},
    {IP_GENERAL_FAILURE, "IP_GENERAL_FAILURE"},
    {IP_PENDING, "IP_PENDING"},
};

// The request data: "Ping gniP Ping gniP " and "Ping gniP Ping gniP", 39
// characters, in a zeroed 60-byte buffer of which 59 bytes are sent.
constexpr char kRequestText[] = "Ping gniP Ping gniP Ping gniP Ping gniP";
// Ping copies these 39 bytes without the terminator; the rest of its 60-byte buffer stays zero.
static_assert(sizeof kRequestText - 1 == 39);

// One reply record and the echoed request data.
constexpr DWORD kReplySize = sizeof(ICMP_ECHO_REPLY) + CPing::REQUEST_SIZE;

// Closes the echo handle on every path out of Ping.
class EchoHandleCloser {
public:
    EchoHandleCloser(IcmpHandle handle, PFN_IcmpCloseHandle close) : m_handle(handle), m_close(close) {}
    // Calls both members unchecked, so a closer may be built only with an open handle and a close
    // function that is not null. Ping tests both beforehand.
    ~EchoHandleCloser() { m_close(m_handle); }
    // A copy would close the same handle a second time.
    EchoHandleCloser(const EchoHandleCloser&) = delete;
    EchoHandleCloser& operator=(const EchoHandleCloser&) = delete;

private:
    IcmpHandle m_handle;
    PFN_IcmpCloseHandle m_close;
};

}  // namespace

// Both directions use the same order: length prefix, address bytes, round trip time, TTL. The
// prefix grows with the length: 12 characters give the byte 12; 300 give 0xFF and the WORD 300;
// 70000 give 0xFF, the WORD 0xFFFF and the DWORD 70000.
void CPingResults::Serialize(CArchive& ar)
{
    if (ar.IsStoring()) {
        const std::size_t length = m_strAddress.size();
        // 0xFF itself announces the longer form, so a length of 255 cannot use the single byte: it
        // is written as 0xFF followed by the WORD 255. The WORD 0xFFFF is reserved in the same
        // way.
        if (length < 0xFF) {
            ar << static_cast<BYTE>(length);
        } else if (length < 0xFFFF) {
            ar << BYTE{0xFF} << static_cast<WORD>(length);
        } else {
            ar << BYTE{0xFF} << WORD{0xFFFF} << static_cast<DWORD>(length);
        }
        ar.Write(m_strAddress.data(), static_cast<UINT>(length));
        ar << m_dwRoundTripTime << m_nTTL;
        return;
    }
    BYTE shortLength = 0;
    ar >> shortLength;
    DWORD length = shortLength;
    if (shortLength == 0xFF) {
        WORD mediumLength = 0;
        ar >> mediumLength;
        length = mediumLength;
        if (mediumLength == 0xFFFF)
            ar >> length;
    }
    // Read in pieces, so that a hostile count allocates no more than arrives.
    std::string text;
    char piece[256];
    while (text.size() < length) {
        // The last piece is cut to what remains: a length of 600 is read as 256, 256 and 88 bytes,
        // so nothing of the round trip time behind the text is consumed.
        const UINT n = static_cast<UINT>(std::min<std::size_t>(sizeof piece, length - text.size()));
        ar.ReadExact(piece, n);
        text.append(piece, n);
    }
    // The members are set only after the last read, so an exception from the archive leaves the
    // previous result whole.
    DWORD roundTrip = 0;
    BYTE ttl = 0;
    ar >> roundTrip >> ttl;
    m_strAddress = std::move(text);
    m_dwRoundTripTime = roundTrip;
    m_nTTL = ttl;
}

// Lets no exception out: if building the address text fails, the result is emptied rather than
// left half old and half new. A null reply empties it too.
void CPingResults::SetFromReply(const ICMP_ECHO_REPLY* pReply)
{
    try {
        if (pReply)
            AssignReply(*pReply);
        else
            Clear();
    } catch (...) {
        Clear();
    }
}

void CPingResults::AssignReply(const ICMP_ECHO_REPLY& reply)
{
    unsigned char b[4];
    std::memcpy(b, &reply.Address, sizeof b);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    m_strAddress = text;
    m_dwRoundTripTime = reply.RoundTripTime;
    m_nTTL = reply.Options.Ttl;
}

void CPingResults::SetFrom(const CPingResults* pOther)
{
    if (pOther)
        Assign(*pOther);
    else
        Clear();
}

void CPingResults::Assign(const CPingResults& other)
{
    if (&other == this)
        return;
    m_strAddress = other.m_strAddress;
    m_dwRoundTripTime = other.m_dwRoundTripTime;
    m_nTTL = other.m_nTTL;
}

void CPingResults::Clear()
{
    m_strAddress.clear();
    m_dwRoundTripTime = 0;
    m_nTTL = 0;
}

CPing::CPing() : CPing("ICMP.DLL") {}

CPing::CPing(const char* pszIcmpLibrary)
{
    // Failure is not reported from here: the object is still constructed, and Ping tests each
    // function pointer before it uses it.
    m_hIcmpLibrary = LoadIcmpLibrary(pszIcmpLibrary);
    if (!m_hIcmpLibrary)
        return;
    m_pfnIcmpCreateFile = reinterpret_cast<PFN_IcmpCreateFile>(GetIcmpProcAddress(m_hIcmpLibrary, "IcmpCreateFile"));
    m_pfnIcmpCloseHandle = reinterpret_cast<PFN_IcmpCloseHandle>(GetIcmpProcAddress(m_hIcmpLibrary, "IcmpCloseHandle"));
    m_pfnIcmpSendEcho = reinterpret_cast<PFN_IcmpSendEcho>(GetIcmpProcAddress(m_hIcmpLibrary, "IcmpSendEcho"));
}

CPing::~CPing()
{
    if (m_hIcmpLibrary)
        FreeIcmpLibrary(m_hIcmpLibrary);
    // The function pointers lead into the library just released, so they are dropped together with
    // it.
    m_hIcmpLibrary = nullptr;
    m_pfnIcmpCreateFile = nullptr;
    m_pfnIcmpCloseHandle = nullptr;
    m_pfnIcmpSendEcho = nullptr;
}

void CPing::GetErrorText(DWORD dwCode, std::string& strText)
{
    for (const StatusText& entry : kStatusTexts) {
        if (entry.code == dwCode) {
            strText = entry.text;
            return;
        }
    }
    // The longest result, "Unknown error 4294967295", takes 24 characters and the terminator.
    char text[32];
    std::snprintf(text, sizeof text, "Unknown error %lu", static_cast<unsigned long>(dwCode));
    strText = text;
}

// Returns the number of replies, or 0 on any failure, with no exception passed on. The handle is
// opened before the host is resolved, and the request goes out last. pResults may be null; it is
// written only when a reply came, so after a failure it still holds what the caller had in it.
DWORD CPing::Ping(const std::string& strHost, CPingResults* pResults)
{
    // Cleared on each call, so that a failed lookup does not colour the outcome of a later ping.
    m_bNameNotResolved = false;
    // Without a way to close the handle none is opened.
    if (!m_pfnIcmpCreateFile || !m_pfnIcmpCloseHandle) {
        m_dwLastError = ERROR_INVALID_ADDRESS;
        return 0;
    }
    try {
        const IcmpHandle echo = m_pfnIcmpCreateFile();
        if (echo == INVALID_ICMP_HANDLE) {
            m_dwLastError = ERROR_INVALID_HANDLE;
            return 0;
        }
        // Declared after the handle check, so an invalid handle is never closed, while each later
        // return and any exception closes the open one.
        const EchoHandleCloser closer(echo, m_pfnIcmpCloseHandle);

        BYTE request[60] = {};
        std::memcpy(request, kRequestText, sizeof kRequestText - 1);
        const std::unique_ptr<BYTE[]> reply(new (std::nothrow) BYTE[kReplySize]());
        if (!reply)
            return 0;

        SetHost(strHost.c_str());
        if (!m_pfnIcmpSendEcho) {
            m_dwLastError = ERROR_INVALID_ADDRESS;
            return 0;
        }
        // A name that cannot be resolved leaves no address. Its conversion would be
        // 255.255.255.255, the broadcast address: send nothing and report the
        // resolver's error instead.
        if (m_strHostAddress.empty()) {
            // An error code already present is kept; this one only fills the gap, so that a failed
            // lookup does not end with error 0.
            if (m_dwLastError == 0)
                m_dwLastError = WSAHOST_NOT_FOUND;
            // Lets the caller tell a 0 caused by the name lookup from a 0 caused by the echo
            // request.
            m_bNameNotResolved = true;
            return 0;
        }
        // inet_addr returns the address in network byte order, the form IcmpSendEcho takes, so no
        // conversion is needed between the two.
        const IPAddr address = Sockets().pfn_inet_addr(m_strHostAddress.c_str());

        // Blocks until a reply arrives or m_dwTimeout milliseconds have passed. The null argument
        // means no IP options are set for the request.
        const DWORD replies = m_pfnIcmpSendEcho(echo, address, request, REQUEST_SIZE, nullptr, reply.get(),
                                                kReplySize, m_dwTimeout);
        if (replies != 0) {
            if (pResults)
                pResults->SetFromReply(reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.get()));
        } else {
            // Fetched before anything else runs: closing the echo handle on return could overwrite
            // the thread's error value.
            m_dwLastError = GetLastError();
        }
        return replies;
    } catch (...) {
        // By the time this runs, unwinding has already closed the echo handle and freed the reply
        // buffer.
        m_dwLastError = ERROR_EXCEPTION_IN_SERVICE;
        return 0;
    }
}
