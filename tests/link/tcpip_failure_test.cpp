// How a connection ends when the peer closes it, breaks it or sends what cannot be
// read: the closed reports the consumer gets, one per row of the failure table, and
// nothing more once every connection thread has ended.
#include "tcpip_link_fixture.h"

#include "platform/base/errors.h"

#include <ostream>
#include <vector>

namespace tcpip_test {
namespace {

using Bytes = std::vector<BYTE>;

enum class Then {
    nothing,        // the peer stays silent
    shutdownWrite,  // FIN: the stream ends
    reset,          // RST
};

struct FailureRow {
    const char* name;
    Bytes trailing;  // sent right behind a marker, in the same segment
    Then then;
    DWORD connectionTimeoutMs;
    std::vector<ClosedReport> expected;
};

std::ostream& operator<<(std::ostream& os, const FailureRow& row)
{
    return os << row.name;
}

Bytes CloseNotice(BYTE reason)
{
    CTcpIpTelegram notice;
    notice.m_nNotice = RECORD_CLOSE_NOTICE;
    notice.m_byReason = reason;
    return RecordPeer::RecordBytes(notice);
}

// The first bytes of an ordinary record: the rest never comes.
Bytes PartialRecord()
{
    Bytes bytes = RecordPeer::TelegramRecordBytes(*Marker(99));
    bytes.resize(14);
    return bytes;
}

const CIPAdresse NONE;

class ConnectionFailure : public TcpIpLinkTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(ConnectionFailure, EndsTheConnectionWithTheseReports)
{
    const FailureRow& row = GetParam();
    m_link.m_dwConnectionTimeout = row.connectionTimeoutMs;
    RecordListener server;
    std::unique_ptr<RecordPeer> peer = OpenClient(server);
    ASSERT_TRUE(peer);

    // Marker and trailing bytes arrive together: once the consumer has the marker, the
    // link's thread holds the trailing bytes too.
    Bytes bytes = RecordPeer::TelegramRecordBytes(*Marker(1));
    bytes.insert(bytes.end(), row.trailing.begin(), row.trailing.end());
    peer->SendBytes(bytes);
    ASSERT_TRUE(m_consumer.WaitFor([&] { return HasMarker(1); }, WAIT_MS));
    switch (row.then) {
    case Then::nothing:
        break;
    case Then::shutdownWrite:
        peer->ShutdownWrite();
        break;
    case Then::reset:
        peer->Reset();
        break;
    }

    ASSERT_TRUE(m_consumer.WaitFor([&] { return m_consumer.ClosedReports().size() >= row.expected.size(); },
                                   WAIT_MS));
    ASSERT_TRUE(ConnectionThreadsEnded());
    m_consumer.Drain();
    const std::vector<ClosedReport> reports = m_consumer.ClosedReports();
    ASSERT_EQ(reports.size(), row.expected.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].reason, row.expected[i].reason);
        EXPECT_EQ(reports[i].peer, row.expected[i].peer);
        EXPECT_EQ(reports[i].error, row.expected[i].error);
    }
    EXPECT_FALSE(m_link.IsConnected());
    EXPECT_TRUE(m_link.m_bOpen);
    EXPECT_FALSE(m_link.Send(Marker(3).get()));
    EXPECT_EQ(m_consumer.ConnectedReports().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionFailure,
    ::testing::Values(
        // The peer's notice: reason 3 with its address, then its own reason with zeros.
        FailureRow{"close notice", CloseNotice(7), Then::nothing, 5000,
                   {{CLOSE_LOCAL, LOOPBACK, 0}, {7, NONE, 0}}},
        // A read fails with the socket error.
        FailureRow{"reset inside a record", PartialRecord(), Then::reset, 5000,
                   {{CLOSE_RECEIVE_FAILED, LOOPBACK, WSAECONNRESET}}},
        FailureRow{"silent inside a record", PartialRecord(), Then::nothing, 200,
                   {{CLOSE_RECEIVE_FAILED, LOOPBACK, WSAECONNABORTED}}},
        // Records that cannot be read to their end: the stream is lost, no socket error.
        FailureRow{"record cut short", PartialRecord(), Then::shutdownWrite, 5000,
                   {{CLOSE_RECEIVE_FAILED, LOOPBACK, 0}}},
        FailureRow{"unknown start byte", Bytes{0, 0, 0, 0, 0, 2, 0, 0, 0, 0x77, 1, 2, 3}, Then::nothing, 5000,
                   {{CLOSE_RECEIVE_FAILED, LOOPBACK, 0}}},
        FailureRow{"telegram longer than its buffer", Bytes{0, 0, 0, 0, 0, 2, 0, 0, 0, 0xFE, 0xE8, 3, 0, 0, 1, 2},
                   Then::nothing, 5000, {{CLOSE_RECEIVE_FAILED, LOOPBACK, 0}}},
        // Between records: the end of the stream and a reset are noticed at once, not
        // at the next write, with the socket's error.
        FailureRow{"end of stream", Bytes{}, Then::shutdownWrite, 5000, {{CLOSE_RECEIVE_FAILED, LOOPBACK, 0}}},
        FailureRow{"reset while idle", Bytes{}, Then::reset, 5000,
                   {{CLOSE_RECEIVE_FAILED, LOOPBACK, WSAECONNRESET}}}),
    [](const ::testing::TestParamInfo<FailureRow>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

}  // namespace
}  // namespace tcpip_test
