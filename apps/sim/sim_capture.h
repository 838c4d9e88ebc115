// Capture files (classic pcap, Ethernet link type) of TCP streams with synthetic
// Ethernet, IPv4 and TCP headers: what `vexlo sim --capture` writes, and what tests
// use to build captures with chosen segment boundaries. The headers carry what a
// reader needs to follow the streams (addresses, ports, sequence and acknowledgement
// numbers, SYN/FIN); the TCP checksum is left 0, which Wireshark does not check by
// default.
// A writer serialises its calls; any thread.
#pragma once

#include "platform/base/types.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <span>
#include <string>

struct TcpEndpoint {
    std::array<BYTE, 4> address{127, 0, 0, 1};  // first octet first
    uint16_t port = 0;
};

// The largest payload one synthetic segment carries; longer writes are split.
inline constexpr std::size_t kCaptureSegmentMax = 1460;

class PcapWriter {
public:
    using Time = std::chrono::system_clock::time_point;

    PcapWriter() = default;
    ~PcapWriter();  // closes the file
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Creates (truncates) path and writes the file header; false with the reason.
    bool Open(const std::string& path, std::string* error = nullptr);
    bool IsOpen() const { return m_file != nullptr; }
    void Close();

    // One TCP connection from client to server and the next sequence number of each side.
    struct Flow {
        TcpEndpoint client, server;
        uint32_t clientSeq = 1000;
        uint32_t serverSeq = 5000;
    };

    // SYN, SYN-ACK, ACK.
    void Connect(Flow& flow, Time when);
    // The bytes as one or more segments (at most max bytes each) from the client or
    // the server; every packet is flushed to the file at once, so that a capture cut
    // off by a kill is readable up to its last packet.
    void Data(Flow& flow, bool fromClient, std::span<const BYTE> bytes, Time when,
              std::size_t max = kCaptureSegmentMax);
    // The sequence number moves on by count bytes that are not written: a segment the
    // capture lost.
    void Lose(Flow& flow, bool fromClient, std::size_t count);
    // FIN from the side that closes, and the other side's FIN and the last ACK.
    void Disconnect(Flow& flow, bool fromClient, Time when);

private:
    void Packet(const TcpEndpoint& from, const TcpEndpoint& to, uint32_t seq, uint32_t ack, BYTE flags,
                std::span<const BYTE> payload, Time when);

    std::FILE* m_file = nullptr;
    std::mutex m_lock;
    uint16_t m_ipId = 0;
};

// Turns the simulator's stream events into a capture: one flow per workstation.
struct SimStreamEvent;
class SimCapture {
public:
    // Opens path; false with the reason.
    bool Open(const std::string& path, std::string* error = nullptr) { return m_writer.Open(path, error); }
    void operator()(const SimStreamEvent& event);

private:
    PcapWriter m_writer;
    std::mutex m_lock;
    std::map<int, PcapWriter::Flow> m_flows;
};
