/*
 * Builds pcap records in memory and appends them to one file. SimCapture looks up the flow that
 * belongs to an event and calls Connect, Data or Disconnect, which all write through Packet.
 * Packet knows nothing of flows: its callers choose the sequence numbers and move them on, even
 * while no file is open. SimCapture's lock is taken first and the writer's lock inside it.
 */
#include "apps/sim/sim_capture.h"

#include "apps/sim/simulator.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond time stamps
constexpr uint32_t kLinkEthernet = 1;
constexpr uint32_t kSnapLength = 65535;

constexpr BYTE kFin = 0x01;
constexpr BYTE kSyn = 0x02;
constexpr BYTE kPsh = 0x08;
constexpr BYTE kAck = 0x10;

void Put16(std::vector<BYTE>& out, uint32_t v)  // network order
{
    out.push_back(static_cast<BYTE>(v >> 8));
    out.push_back(static_cast<BYTE>(v));
}

void Put32(std::vector<BYTE>& out, uint32_t v)
{
    Put16(out, v >> 16);
    Put16(out, v & 0xFFFF);
}

// The magic number 0xA1B2C3D4 becomes D4 C3 B2 A1, from which a reader learns the byte order of
// the other header fields.
void PutLe32(std::vector<BYTE>& out, uint32_t v)  // the file's own numbers: host order, written little-endian
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Locally administered MAC addresses that tell the two ends apart by their IPv4 address.
void PutMac(std::vector<BYTE>& out, const std::array<BYTE, 4>& address)
{
    out.insert(out.end(), {0x02, 0x00});
    out.insert(out.end(), address.begin(), address.end());
}

}  // namespace

PcapWriter::~PcapWriter() { Close(); }

// An open file is closed first, so a failed Open leaves the writer without a file and Packet then
// writes nothing.
bool PcapWriter::Open(const std::string& path, std::string* error)
{
    std::lock_guard guard(m_lock);
    if (m_file)
        std::fclose(m_file);
    m_file = std::fopen(path.c_str(), "wb");
    if (!m_file) {
        if (error)
            *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<BYTE> header;
    PutLe32(header, kPcapMagic);
    header.insert(header.end(), {2, 0, 4, 0});  // version 2.4
    PutLe32(header, 0);                         // time zone
    PutLe32(header, 0);                         // accuracy
    PutLe32(header, kSnapLength);
    PutLe32(header, kLinkEthernet);
    // fwrite may only fill the buffer, so the flush is what brings a full disk to light here.
    if (std::fwrite(header.data(), 1, header.size(), m_file) != header.size() || std::fflush(m_file) != 0) {
        if (error)
            *error = "cannot write " + path + ": " + std::strerror(errno);
        std::fclose(m_file);
        m_file = nullptr;
        return false;
    }
    return true;
}

void PcapWriter::Close()
{
    std::lock_guard guard(m_lock);
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
}

void PcapWriter::Packet(const TcpEndpoint& from, const TcpEndpoint& to, uint32_t seq, uint32_t ack, BYTE flags,
                        std::span<const BYTE> payload, Time when)
{
    std::lock_guard guard(m_lock);
    if (!m_file)
        return;
    std::vector<BYTE> frame;
    // 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP header.
    frame.reserve(54 + payload.size());
    // Ethernet puts the destination first, IPv4 and TCP below put the source first.
    PutMac(frame, to.address);
    PutMac(frame, from.address);
    Put16(frame, 0x0800);  // IPv4

    const std::size_t ipStart = frame.size();
    frame.push_back(0x45);  // version 4, 20 header bytes
    frame.push_back(0);
    Put16(frame, static_cast<uint32_t>(20 + 20 + payload.size()));
    // One counter for both directions and all flows; it wraps from 65535 to 0.
    Put16(frame, ++m_ipId);
    Put16(frame, 0x4000);  // don't fragment
    frame.push_back(64);   // TTL
    frame.push_back(6);    // TCP
    Put16(frame, 0);       // checksum, filled in below
    frame.insert(frame.end(), from.address.begin(), from.address.end());
    frame.insert(frame.end(), to.address.begin(), to.address.end());
    // The header is added up as ten 16-bit words while its checksum field is still 0.
    uint32_t sum = 0;
    for (std::size_t i = ipStart; i < ipStart + 20; i += 2)
        sum += static_cast<uint32_t>(frame[i]) << 8 | frame[i + 1];
    // Carries are folded back into the low 16 bits: 0x2A5C3 becomes 0xA5C5, whose complement
    // 0x5A3A is stored.
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    frame[ipStart + 10] = static_cast<BYTE>(~sum >> 8);
    frame[ipStart + 11] = static_cast<BYTE>(~sum);

    Put16(frame, from.port);
    Put16(frame, to.port);
    Put32(frame, seq);
    Put32(frame, ack);
    frame.push_back(0x50);  // 20 header bytes
    frame.push_back(flags);
    Put16(frame, 65535);  // window
    Put16(frame, 0);      // checksum: not computed
    Put16(frame, 0);      // urgent pointer
    frame.insert(frame.end(), payload.begin(), payload.end());

    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    std::vector<BYTE> record;
    PutLe32(record, static_cast<uint32_t>(micros / 1000000));
    PutLe32(record, static_cast<uint32_t>(micros % 1000000));
    // Captured and original length are equal because no frame is cut.
    PutLe32(record, static_cast<uint32_t>(frame.size()));
    PutLe32(record, static_cast<uint32_t>(frame.size()));
    record.insert(record.end(), frame.begin(), frame.end());
    std::fwrite(record.data(), 1, record.size(), m_file);
    std::fflush(m_file);
}

// The flow holds the number of the next data byte and a SYN uses up the one before it: with the
// defaults the SYNs carry 999 and 4999, data starts at 1000 and 5000, and the flow stays
// unchanged.
void PcapWriter::Connect(Flow& flow, Time when)
{
    Packet(flow.client, flow.server, flow.clientSeq - 1, 0, kSyn, {}, when);
    Packet(flow.server, flow.client, flow.serverSeq - 1, flow.clientSeq, kSyn | kAck, {}, when);
    Packet(flow.client, flow.server, flow.clientSeq, flow.serverSeq, kAck, {}, when);
}

// With the default max, 3000 bytes from a new client become segments of 1460, 1460 and 80 bytes at
// 1000, 2460 and 3920, and clientSeq ends at 4000. Empty input writes no packet.
void PcapWriter::Data(Flow& flow, bool fromClient, std::span<const BYTE> bytes, Time when, std::size_t max)
{
    // A max of 0 would give empty pieces and a loop without end.
    max = std::max<std::size_t>(max, 1);
    while (!bytes.empty()) {
        const std::span<const BYTE> piece = bytes.first(std::min(bytes.size(), max));
        if (fromClient)
            Packet(flow.client, flow.server, flow.clientSeq, flow.serverSeq, kAck | kPsh, piece, when);
        else
            Packet(flow.server, flow.client, flow.serverSeq, flow.clientSeq, kAck | kPsh, piece, when);
        (fromClient ? flow.clientSeq : flow.serverSeq) += static_cast<uint32_t>(piece.size());
        bytes = bytes.subspan(piece.size());
    }
}

void PcapWriter::Lose(Flow& flow, bool fromClient, std::size_t count)
{
    (fromClient ? flow.clientSeq : flow.serverSeq) += static_cast<uint32_t>(count);
}

// A FIN uses up one sequence number, so each side's number moves on before the other side
// acknowledges it. The references make these steps count in the flow itself.
void PcapWriter::Disconnect(Flow& flow, bool fromClient, Time when)
{
    const TcpEndpoint& closer = fromClient ? flow.client : flow.server;
    const TcpEndpoint& other = fromClient ? flow.server : flow.client;
    uint32_t& closerSeq = fromClient ? flow.clientSeq : flow.serverSeq;
    uint32_t& otherSeq = fromClient ? flow.serverSeq : flow.clientSeq;
    Packet(closer, other, closerSeq, otherSeq, kFin | kAck, {}, when);
    ++closerSeq;
    Packet(other, closer, otherSeq, closerSeq, kFin | kAck, {}, when);
    ++otherSeq;
    Packet(closer, other, closerSeq, otherSeq, kAck, {}, when);
}

void SimCapture::operator()(const SimStreamEvent& event)
{
    const auto now = std::chrono::system_clock::now();
    // The writer's own lock covers a single packet; this one keeps a flow's numbers and the
    // packets of one event together.
    std::lock_guard guard(m_lock);
    if (event.kind == SimStreamEvent::Kind::Accepted) {
        PcapWriter::Flow flow;
        flow.client = {event.workstationAddress, event.workstationPort};
        flow.server = {event.serverAddress, event.serverPort};
        // A workstation number that comes again replaces its old flow and starts from the default
        // sequence numbers.
        m_writer.Connect(m_flows[event.workstation] = flow, now);
        return;
    }
    // Events without an accepted connection, or after its end, are dropped.
    const auto it = m_flows.find(event.workstation);
    if (it == m_flows.end())
        return;
    switch (event.kind) {
    case SimStreamEvent::Kind::Received: m_writer.Data(it->second, true, event.bytes, now); break;
    case SimStreamEvent::Kind::Sent: m_writer.Data(it->second, false, event.bytes, now); break;
    case SimStreamEvent::Kind::Ended:
        // The server is shown as the side that closes, whichever side ended the connection.
        m_writer.Disconnect(it->second, false, now);
        m_flows.erase(it);
        break;
    case SimStreamEvent::Kind::Accepted: break;
    }
}
