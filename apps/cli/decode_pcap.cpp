/*
 * Rebuilds the TCP byte streams in a packet capture and prints the records they carry.
 * RunDecodePcap reads packet by packet, ParseSegment strips the link, IPv4 and TCP headers, and
 * PcapDecoder::Add files the payload under its connection and direction, using sequence numbers to
 * trim repeats and report gaps. Drain then cuts records off the front of that direction's buffer,
 * or searches for one when the position is lost. Finish has to follow the last segment, since it
 * settles what is still buffered and prints the totals; only then is Trouble complete.
 */
#include "apps/cli/decode.h"

#include "apps/sim/sim_records.h"

#include <pcap/pcap.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <tuple>

namespace {

// The defaulted comparison orders by address, then port; Find relies on it for its map key.
struct Endpoint {
    std::array<BYTE, 4> address{};
    uint16_t port = 0;
    auto operator<=>(const Endpoint&) const = default;
};

std::string Text(const Endpoint& e)
{
    return std::to_string(e.address[0]) + "." + std::to_string(e.address[1]) + "." + std::to_string(e.address[2]) +
           "." + std::to_string(e.address[3]) + ":" + std::to_string(e.port);
}

// Printed in UTC, so the output does not depend on the machine's time zone; 1500 microseconds
// appear as .001500.
std::string Stamp(const timeval& tv)
{
    const std::time_t t = tv.tv_sec;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec));
    return text;
}

// Reads network byte order; the caller makes sure the bytes are there. 02 BC gives 2 * 256 + 188 =
// 700.
uint32_t Be16(const BYTE* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t Be32(const BYTE* p) { return Be16(p) << 16 | Be16(p + 2); }

// The payload points into the captured frame, so a Segment is valid only as long as that frame.
struct Segment {
    Endpoint from, to;
    uint32_t seq = 0;
    bool syn = false, ack = false, fin = false, rst = false;
    std::span<const BYTE> payload;
};

// The IPv4 packet behind the link layer header, or an empty span for anything else.
std::span<const BYTE> Ipv4Packet(int linkType, std::span<const BYTE> frame)
{
    std::size_t at = 0;
    // Raw IP link types carry no type field; this preset lets them pass the test after the switch.
    uint32_t ethertype = 0x0800;
    switch (linkType) {
    case DLT_EN10MB:
        if (frame.size() < 14)
            return {};
        ethertype = Be16(&frame[12]);
        at = 14;
        // Tags can be stacked, each moving the packet back by 4: it starts at 18 behind one tag
        // and at 22 behind two. If the frame ends inside a tag, the type is still a tag's and the
        // test below refuses it.
        while ((ethertype == 0x8100 || ethertype == 0x88A8) && frame.size() >= at + 4) {  // VLAN tags
            ethertype = Be16(&frame[at + 2]);
            at += 4;
        }
        break;
    case DLT_LINUX_SLL:
        if (frame.size() < 16)
            return {};
        ethertype = Be16(&frame[14]);
        at = 16;
        break;
    case DLT_LINUX_SLL2:
        if (frame.size() < 20)
            return {};
        ethertype = Be16(&frame[0]);
        at = 20;
        break;
    case DLT_NULL:
    case DLT_LOOP:
        if (frame.size() < 4)
            return {};
        // The address family, in the capturing host's order (NULL) or network order (LOOP).
        ethertype = (frame[0] == 2 || frame[3] == 2) ? 0x0800 : 0;
        at = 4;
        break;
    case DLT_RAW:
#ifdef DLT_IPV4
    case DLT_IPV4:
#endif
        break;
    default:
        return {};
    }
    if (ethertype != 0x0800 || frame.size() <= at)
        return {};
    return frame.subspan(at);
}

bool ParseSegment(int linkType, std::span<const BYTE> frame, Segment& s)
{
    const std::span<const BYTE> ip = Ipv4Packet(linkType, frame);
    // Protocol 6 is TCP. The version test also turns away IPv6 from raw captures, where no link
    // type has ruled it out.
    if (ip.size() < 20 || (ip[0] >> 4) != 4 || ip[9] != 6)
        return false;
    const std::size_t ipHeader = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
    // The header's total length cuts off the padding of short Ethernet frames, which would
    // otherwise pass for payload. The captured size limits it when only part of the packet was
    // kept.
    const std::size_t total = std::min<std::size_t>(Be16(&ip[2]), ip.size());
    // The mask covers the more-fragments flag and the fragment offset but not don't-fragment, so
    // 0x4000 passes and 0x2000 does not. The 20 bytes required beyond the IP header cover the
    // fixed TCP fields read below.
    if ((Be16(&ip[6]) & 0x3FFF) != 0 || ipHeader < 20 || total < ipHeader + 20)
        return false;  // fragments are not followed
    const BYTE* tcp = ip.data() + ipHeader;
    // The high four bits count 32-bit words: 8 means a header of 32 bytes, options included.
    const std::size_t tcpHeader = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    if (tcpHeader < 20 || ipHeader + tcpHeader > total)
        return false;
    std::copy(ip.begin() + 12, ip.begin() + 16, s.from.address.begin());
    std::copy(ip.begin() + 16, ip.begin() + 20, s.to.address.begin());
    s.from.port = static_cast<uint16_t>(Be16(tcp));
    s.to.port = static_cast<uint16_t>(Be16(tcp + 2));
    s.seq = Be32(tcp + 4);
    const BYTE flags = tcp[13];
    s.fin = flags & 0x01;
    s.syn = flags & 0x02;
    s.rst = flags & 0x04;
    s.ack = flags & 0x10;
    s.payload = ip.subspan(ipHeader + tcpHeader, total - ipHeader - tcpHeader);
    return true;
}

// One direction of a connection: the bytes not yet parsed into records.
struct HalfStream {
    std::optional<uint32_t> nextSeq;
    std::vector<BYTE> buffer;
    std::size_t offset = 0;  // stream offset of buffer[0]
    std::size_t records = 0;
    bool searching = false;  // after a gap or garbage: looking for the next record that parses
};

struct Connection {
    int id = 0;
    Endpoint client, server;
    bool rolesKnown = false;  // false: "client" is merely the side seen first
    HalfStream fromClient, fromServer;
};

class PcapDecoder {
public:
    PcapDecoder(std::ostream& out, const DecodeOptions& options) : m_out(out), m_options(options) {}

    void Add(const Segment& s, const timeval& when)
    {
        Connection& c = Find(s, when);
        const bool fromClient = s.from == c.client;
        HalfStream& half = fromClient ? c.fromClient : c.fromServer;
        std::span<const BYTE> payload = s.payload;
        if (s.syn) {
            // A SYN takes up one sequence number itself: after seq 1000 the first data byte is
            // 1001.
            half.nextSeq = s.seq + 1;
            return;
        }
        if (payload.empty())
            return;
        if (!half.nextSeq) {
            // The capture began inside the connection: the first segment may start anywhere in a record.
            half.nextSeq = s.seq;
            half.searching = true;
        }
        // The signed 32-bit difference survives the wrap of sequence numbers: expecting 0xFFFFFFF0
        // and getting 0x10 gives 32 ahead.
        const auto ahead = static_cast<int32_t>(s.seq - *half.nextSeq);
        if (ahead < 0) {  // a retransmission, wholly or partly of what was seen
            // Expecting 1000, a segment at 900 with 150 bytes repeats 100 and adds 50. The value
            // is widened first because the lowest int32_t cannot be negated in 32 bits.
            const auto seen = static_cast<std::size_t>(-static_cast<int64_t>(ahead));
            if (seen >= payload.size())
                return;
            payload = payload.subspan(seen);
        } else if (ahead > 0) {
            Line(c, fromClient, when) << "gap: " << ahead << " bytes at stream offset "
                                      << half.offset + half.buffer.size() << " are missing from the capture";
            if (!half.buffer.empty())
                m_out << " (the " << half.buffer.size() << " bytes of a record before it are dropped)";
            m_out << "\n";
            // Stream offsets count the missing bytes too: with offset 100, 20 bytes buffered and
            // 30 lost, the gap is reported at 120 and the buffer resumes at 150. The old bytes
            // must go, or they would be joined to bytes that never followed them.
            half.offset += half.buffer.size() + static_cast<std::size_t>(ahead);
            half.buffer.clear();
            half.searching = true;
            m_trouble = true;
        }
        // The next number expected counts from the whole segment, not the trimmed payload: 900 +
        // 150 = 1050.
        half.buffer.insert(half.buffer.end(), payload.begin(), payload.end());
        *half.nextSeq = s.seq + static_cast<uint32_t>(s.payload.size());
        Drain(c, fromClient, when, false);
    }

    // Whatever is left at the end of the capture.
    void Finish(const timeval& when)
    {
        for (auto& [key, c] : m_connections) {
            for (const bool fromClient : {true, false}) {
                // A half that is still searching runs through to the end of its buffer here, so
                // whatever remains belongs to a record whose start was known.
                Drain(c, fromClient, when, true);
                HalfStream& half = fromClient ? c.fromClient : c.fromServer;
                if (!half.buffer.empty()) {
                    Line(c, fromClient, when) << "record cut short at stream offset " << half.offset
                                              << ": the capture ends after " << half.buffer.size()
                                              << " bytes of it\n";
                    m_trouble = true;
                }
            }
        }
        std::size_t records = 0;
        for (const auto& [key, c] : m_connections)
            records += c.fromClient.records + c.fromServer.records;
        m_out << records << (records == 1 ? " record" : " records") << " in " << m_connections.size()
              << (m_connections.size() == 1 ? " connection" : " connections") << "\n";
    }

    bool Trouble() const { return m_trouble; }

private:
    using Key = std::pair<Endpoint, Endpoint>;

    Connection& Find(const Segment& s, const timeval& when)
    {
        // With the smaller endpoint first, packets of both directions find the same entry.
        const Key key = s.from < s.to ? Key{s.from, s.to} : Key{s.to, s.from};
        auto it = m_connections.find(key);
        if (it != m_connections.end()) {
            // A new connection on the same ports starts with a SYN: the old one is over.
            if (!(s.syn && !s.ack))
                return it->second;
            End(it->second, when);
            m_connections.erase(it);
        }
        Connection c;
        c.id = ++m_nextId;
        c.rolesKnown = true;
        // The configured port outweighs the handshake. With serverPort 700, a plain SYN from 5000
        // to 800 makes 5000 the control, but a SYN sent from port 700 falls to the next branch,
        // which makes its sender the server.
        if (s.to.port == m_options.serverPort || (s.syn && !s.ack && s.from.port != m_options.serverPort)) {
            c.client = s.from;
            c.server = s.to;
        } else if (s.from.port == m_options.serverPort || (s.syn && s.ack)) {
            c.client = s.to;
            c.server = s.from;
        } else {
            c.client = s.from;
            c.server = s.to;
            c.rolesKnown = false;
        }
        m_out << Stamp(when) << " #" << c.id << " connection ";
        if (c.rolesKnown)
            m_out << "control " << Text(c.client) << ", server " << Text(c.server) << "\n";
        else
            m_out << Text(c.client) << " - " << Text(c.server)
                  << " (which side is the server is not known: directions are guessed)\n";
        return m_connections.emplace(key, c).first->second;
    }

    // Earlier drains may have stopped at an incomplete candidate; with final set, a searching half
    // steps over it and may still find records behind it.
    void End(Connection& c, const timeval& when)
    {
        for (const bool fromClient : {true, false})
            Drain(c, fromClient, when, true);
    }

    std::ostream& Line(const Connection& c, bool fromClient, const timeval& when)
    {
        const Endpoint& from = fromClient ? c.client : c.server;
        const Endpoint& to = fromClient ? c.server : c.client;
        m_out << Stamp(when) << " #" << c.id << " ";
        if (c.rolesKnown)
            m_out << (fromClient ? "control " : "server ");
        return m_out << Text(from) << " -> " << Text(to) << " ";
    }

    // Prints the records the half's buffer holds; final: no more bytes will come.
    void Drain(Connection& c, bool fromClient, const timeval& when, bool final)
    {
        HalfStream& half = fromClient ? c.fromClient : c.fromServer;
        std::size_t at = 0;
        while (at < half.buffer.size()) {
            const std::span<const BYTE> rest = std::span<const BYTE>(half.buffer).subspan(at);
            RecordParse parse = ParseRecord(rest);
            // An incomplete record normally waits for more bytes. Once kMaxRecordBytes are there,
            // waiting is pointless: a half in step turns to garbage, while a searching one tries
            // the next byte. In the final drain a searching half also moves on, but a half in step
            // leaves its rest in the buffer.
            if (parse.status == RecordStatus::Incomplete && (final || rest.size() >= kMaxRecordBytes)) {
                if (!half.searching && !final) {
                    parse.status = RecordStatus::Bad;
                    parse.error = "no record ends within " + std::to_string(kMaxRecordBytes) + " bytes";
                } else if (half.searching) {
                    ++at;
                    continue;
                }
            }
            if (parse.status == RecordStatus::Incomplete)
                break;
            if (half.searching) {
                // Only what a peer really sends counts as found: a telegram of a known
                // class, or a close notice.
                const bool plausible = parse.status == RecordStatus::Complete && parse.dropped.empty() &&
                                       (parse.record->m_pTelegram || parse.record->m_nNotice != RECORD_ORDINARY);
                if (!plausible) {
                    ++at;
                    continue;
                }
                Line(c, fromClient, when) << "decoding goes on at stream offset " << half.offset + at;
                if (at > 0)
                    m_out << " (" << at << " bytes skipped)";
                m_out << "\n";
                half.searching = false;
            }
            // While searching, a bad record is already skipped by the plausibility test, so a
            // stretch of garbage is reported once and not again for each byte.
            if (parse.status == RecordStatus::Bad) {
                Line(c, fromClient, when) << "garbage at stream offset " << half.offset + at << ": " << parse.error
                                          << "; looking for the next record that parses\n";
                half.searching = true;
                m_trouble = true;
                ++at;
                continue;
            }
            ++half.records;
            Line(c, fromClient, when) << "record " << half.records << " at stream offset " << half.offset + at
                                      << " (" << parse.consumed << " bytes): ";
            // Copied because the direction changes from record to record; with the roles unknown,
            // the caller's own setting stays.
            DecodeOptions options = m_options;
            if (c.rolesKnown)
                options.direction = fromClient ? Direction::ToServer : Direction::ToControl;
            PrintRecord(parse, rest.first(parse.consumed), m_out, options);
            at += parse.consumed;
        }
        // Erased only after the loop, since rest points into the buffer; offset moves along to
        // remain the position of buffer[0].
        half.buffer.erase(half.buffer.begin(), half.buffer.begin() + static_cast<std::ptrdiff_t>(at));
        half.offset += at;
    }

    // Both references must outlive the decoder.
    std::ostream& m_out;
    const DecodeOptions& m_options;
    std::map<Key, Connection> m_connections;
    int m_nextId = 0;
    bool m_trouble = false;
};

}  // namespace

int RunDecodePcap(const std::string& path, std::ostream& out, std::ostream& err, const DecodeOptions& options)
{
    char error[PCAP_ERRBUF_SIZE] = "";
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> capture(pcap_open_offline(path.c_str(), error), pcap_close);
    if (!capture) {
        err << "vexlo decode: cannot read the capture " << path << ": " << error << "\n";
        return kDecodeUnreadable;
    }
    const int linkType = pcap_datalink(capture.get());
    PcapDecoder decoder(out, options);
    timeval last{};
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int status = 0;
    // The result is 1 for each packet and negative at the end of the file or on an error. The data
    // lasts only until the next call, which is enough because Add copies the payload.
    while ((status = pcap_next_ex(capture.get(), &header, &data)) == 1) {
        Segment s;
        last = header->ts;
        if (ParseSegment(linkType, std::span<const BYTE>(data, header->caplen), s))
            decoder.Add(s, header->ts);
    }
    // Runs after a read error too, so the records before it are still counted; the error then
    // outweighs Trouble in the exit code.
    decoder.Finish(last);
    if (status == PCAP_ERROR) {
        err << "vexlo decode: " << path << ": " << pcap_geterr(capture.get()) << "\n";
        return kDecodeUnreadable;
    }
    return decoder.Trouble() ? kDecodeGarbage : kDecodeOk;
}
