// The TCP/IP link: a client that connects to its server, or a server that accepts one
// peer, carrying telegrams in records over one connection served by its own thread.
// Connection events reach the consumer as link reports in the receive queue.
// Threads: the consumer's window thread calls every public operation (and, through its
// message loop, the listening socket's accept); connection threads call
// OnSocketReceive and CloseConnection for their own connection.
// Ownership: the link owns its listening socket; once activated, a connection belongs
// to its thread, which destroys it. The link waits for all of them before it goes.
//
// Lock order (outer to inner; never the other way round):
//   m_csConnections (this link's list lock)
//     -> a connection's m_csLink -> that connection's m_csSendQueue
//   m_csReceive (the receive queue) is taken last and alone, for one list operation.
// The sockets never call the link while they hold m_csLink.
#pragma once

#include "comm/comm_interface.h"
#include "comm/connection_end.h"
#include "comm/ip_address.h"
#include "comm/link_telegrams.h"
#include "link/tcpip_parameters.h"
#include "platform/base/sync.h"
#include "platform/base/types.h"
#include "socket/listening_socket.h"
#include "socket/socket_owner.h"

#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CClientSocket;
class CTcpIpTelegram;
struct LinkSocketCensus;

class CTcpIpInterface : public CCommInterface, public CSocketOwner {
public:
    CTcpIpInterface();
    // Close, then waits until every connection thread this link started has ended,
    // so that none calls back into a destroyed link.
    ~CTcpIpInterface() override;

    // --- The link's operations ---
    // Reads the settings of "Interfaces\" + name, closes, then listens (server) or
    // connects (client). FALSE on failure; after a failed connect the
    // thread's last error is the socket error.
    BOOL Open(const std::string& name) override;
    // Open with the settings of the link name as the caller has just read them, so
    // that a check the caller made on them and the connection use the same reading.
    BOOL OpenWith(const std::string& name, const TcpIpParameters& settings);
    // Ends the connection (close notice, reason CLOSE_LOCAL), drops the listening
    // socket, clears m_bOpen. Always TRUE.
    BOOL Close() override;
    // Queues a copy of the telegram for the peer; the caller keeps its telegram. FALSE
    // without a connection, or when the connection failed (it is then ended and reported).
    BOOL Send(CBasicTelegram* telegram) override;
    // The link carries whole records, not a byte stream: 0.
    DWORD WriteBytes(const void* bytes, DWORD length) override;
    DWORD ReadBytes(void* buffer, DWORD length) override;
    DWORD Poll(DWORD value) override;
    // No caller in the system; the link offers no interactive configuration: FALSE.
    BOOL Configure(BOOL reopen, DWORD value) override;
    // No caller in the system; the settings live in the profile only: FALSE.
    BOOL SerializeSettings(CArchive& archive) override;
    // Open link only: re-reads "BasePort", "Port" and "Address" and connects in either
    // role. m_bOpen is not changed.
    BOOL Reconnect() override;
    // Ends every connection with a close notice (reason CLOSE_THREAD_ENDED); a server
    // keeps listening. TRUE.
    BOOL DisconnectAll() override;
    // A connection exists.
    BOOL IsConnected() override;

    // --- Connection life cycle ---
    // Client connection to host (name or dotted address) at port + m_nBasePort. Blocks
    // for the TCP connect. FALSE in the server role unless force, while a connection
    // exists, or when connecting fails (last error = the socket error; nothing queued).
    BOOL Connect(const std::string& host, int port, BOOL force);
    // Listening socket, consumer's thread: accepts the waiting peer, or refuses it
    // while a connection exists.
    void OnSocketAccept() override;
    // Accepts the waiting peer and drops it at once.
    void RefuseConnection();
    // Connection thread: reads every record the input stream already holds; then,
    // with the receive queue full, holds the connection's reading back until the
    // consumer has caught up. The telegrams go to the receive queue in batches: every
    // MAX_RECEIVED_BATCH telegrams, whenever a read would wait for bytes still to come,
    // before any report of the connection's end, and when the pass ends.
    void OnSocketReceive(CClientSocket* connection) override;
    static constexpr std::size_t MAX_RECEIVED_BATCH = 64;
    // Ends one connection (null: every listed one; nothing at all when there is none):
    // with sendNotice a close notice is handed over first (if that fails, the failure
    // path reports instead); the caller that finds the owner link set stops the thread,
    // unlists the connection and queues the closed report with reason, peer address
    // and error; a caller that comes too late reports nothing. A connection the link no longer lists may be named only
    // by its own thread (as the thread's end and receive path do).
    void CloseConnection(CClientSocket* connection, BOOL sendNotice, BYTE reason, DWORD error) override;
    // Hands the record to the connection (null: the current one); on failure ends and
    // reports the connection and returns FALSE. hold: see HoldSends.
    BOOL DeliverRecord(CTcpIpTelegram& record, CClientSocket* connection, bool hold = false);
    // Between HoldSends and the matching ReleaseSends, the records Send hands over
    // wait in the connection and go out together, in one write, when the last hold
    // ends (or with the next record that is not held, such as a close notice). For a
    // burst of requests made at once, such as those of an Open. Nestable.
    void HoldSends();
    void ReleaseSends();
    // Telegrams read but not yet in the receive queue: a pass over the input buffer
    // hands them over together (see OnSocketReceive).
    using ReceivedBatch = std::vector<std::unique_ptr<CBasicTelegram>>;
    // Connection thread: reads one record and dispatches its telegram (consumed
    // level-meter switch, or the receive queue; with a batch, the batch, which is
    // handed over before the connection is ended). Sets connection to null when
    // reading failed and the connection was ended. Leaves the record read, without
    // its telegram, in record: the caller's, reused from one record to the next (what
    // it held before is replaced; after a failure it is empty).
    void ReceiveRecord(CClientSocket*& connection, CTcpIpTelegram& record, ReceivedBatch* batch = nullptr);
    // Connection thread: queues the batch while this link still owns the connection;
    // once the connection has been ended, its telegrams are dropped. Leaves it empty.
    void HandOver(CClientSocket& connection, ReceivedBatch& batch);

    // How the last connection ended (null while none has): its reason for the host,
    // its error, and the telegrams the peer's TCP never acknowledged (final unless
    // deliveryPending: then a CMD_LINK_DELIVERY report follows once it is). Any thread.
    std::shared_ptr<const ConnectionEnd> GetLastEnd() const;
    // A connection's thread, at the end of a connection this side closed: the final
    // account of end `serial`; the report follows in the receive queue.
    void PublishDelivery(std::uint32_t serial, std::vector<UnconfirmedTelegram> unconfirmed);

    // The local IPv4 address of the current connection, first octet in a; 0.0.0.0
    // when there is none.
    void GetLocalAddress(BYTE& a, BYTE& b, BYTE& c, BYTE& d);

    // --- Settings of this link (section "Interfaces\" + m_strName) ---
    // The link's own members are not changed; they take new values at the next Open.
    void ReadParameters(TcpIpParameters& record);
    // FALSE when nothing was stored (see WriteTcpIpParameters; why, when asked for,
    // says why).
    BOOL WriteParameters(const TcpIpParameters& record, std::string* why = nullptr);

    // --- State (consumer's thread unless noted) ---
    BOOL m_bServer = TRUE;
    int m_nBasePort = 0;
    int m_nPort = 0;
    std::string m_strAddress;
    // Any thread: changed under m_csConnections.
    std::atomic<BOOL> m_bConnected{FALSE};
    std::atomic<BOOL> m_bListChanged{FALSE};
    // Server role: owned; created by Open, destroyed by Close.
    CListeningSocket* m_pListeningSocket = nullptr;
    // Read and write time-out of every new connection (tests shorten it). Set it
    // before Open.
    DWORD m_dwConnectionTimeout = 5000;

protected:
    // Consumer's thread: every listed connection may read again.
    void OnReceiveCaughtUp() override;

private:
    struct Addresses {
        CIPAdresse peer;
        CIPAdresse local;
        std::uint32_t serial = 0;  // the connection's number, for its ConnectionEnd
    };
    // How a connection is ended: the reason and error of its closed report, the
    // reason the host is told, and whether its thread writes what is queued first.
    struct EndOfConnection {
        BYTE reason;
        DWORD error;
        BYTE hostReason;
        bool deliver;
    };

    // Both TRUE when a socket was made into a connection: list entry, addresses,
    // m_bConnected, thread started. Runs under m_csConnections.
    void AddConnection(CClientSocket* connection, const Addresses& addresses);
    // The peer address kept for a listed connection; otherwise read from the socket,
    // which only its own thread does for a socket the link has already let go.
    CIPAdresse PeerAddressOf(CClientSocket* connection);
    // Steps of ending one connection: decides under its m_csLink who ends it, stops
    // its thread and unlists it, then queues the closed report. Under m_csConnections.
    // TRUE when this call ended it; a connection ended already gets no second report.
    bool EndConnection(CClientSocket* connection, const EndOfConnection& how, const CIPAdresse& peer);
    // The same under m_csConnections, without a notice (the connection's own thread).
    bool EndConnectionHere(CClientSocket* connection, const EndOfConnection& how);
    // Under the connection's m_csLink, by the caller that ends it: what the host will
    // be told of the end.
    static std::shared_ptr<ConnectionEnd> DescribeEnd(CClientSocket& connection, const EndOfConnection& how);
    void CloseAllConnections(BOOL sendNotice, BYTE reason, DWORD error);
    void UpdateConnectedFlag();
    CClientSocket* NewSocket(int suppressLevelMeters);
    // A telegram Send could not hand to a connection while the link was still open:
    // into the account of the connection that ended last, if no other was made since.
    void NoteUnsent(const CBasicTelegram& telegram);
    // Base port + port as a TCP port; a negative short (-32768..-1) is the port above
    // 32767 it stands for. FALSE (last error 10022) for anything else out of range.
    bool TcpPort(int port, UINT& result) const;

    // Guards m_connections and m_addresses. A sender holds it from the moment it
    // finds a listed connection until SendRecord has queued the record, and every
    // removal takes it: a listed connection's owner link is set, so its thread must
    // call CloseConnection (and wait for this lock) before it may destroy it.
    CCriticalSection m_csConnections;
    CClientSocketList m_connections;  // never more than one entry
    std::map<const CClientSocket*, Addresses> m_addresses;

    std::shared_ptr<LinkSocketCensus> m_census;  // sockets alive, for the destructor
    std::atomic<int> m_nSendHolds{0};              // HoldSends not yet released

    std::uint32_t m_nLastSerial = 0;  // under m_csConnections
    mutable std::mutex m_lastEndMutex;
    std::shared_ptr<const ConnectionEnd> m_lastEnd;  // under m_lastEndMutex
};

// Holds the link's sends for its lifetime (see CTcpIpInterface::HoldSends); a null
// link holds nothing.
class CSendBatch {
public:
    explicit CSendBatch(CTcpIpInterface* link) : m_link(link)
    {
        if (m_link)
            m_link->HoldSends();
    }
    ~CSendBatch()
    {
        if (m_link)
            m_link->ReleaseSends();
    }
    CSendBatch(const CSendBatch&) = delete;
    CSendBatch& operator=(const CSendBatch&) = delete;

private:
    CTcpIpInterface* m_link;
};
