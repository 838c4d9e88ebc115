// `vexlo decode FILE|-`: prints a stream of TCP records (raw bytes, or a hex dump of
// them) record by record, with the message names and fields. Pure functions over the
// caller's bytes and streams; any thread.
//
// Garbage stops the decoding: a record has no delimiter, so once one cannot be parsed
// the position of the next is unknown, and resyncing byte by byte would mostly print
// phantom records. The offset where the garbage starts is reported instead.
#pragma once

#include "control/messages.h"
#include "platform/base/types.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct RecordParse;

// Exit codes.
inline constexpr int kDecodeOk = 0;          // every byte belonged to a complete record
inline constexpr int kDecodeGarbage = 1;     // garbage or a record cut short was found
inline constexpr int kDecodeUnreadable = 2;  // the input could not be read or is a bad hex dump

// The port a control connects to when its settings name none.
inline constexpr uint16_t kDecodeDefaultPort = 700;

// Inputs larger than this are refused (a capture of many hours, or the wrong file).
inline constexpr std::size_t kDecodeMaxInput = 64 * 1024 * 1024;

struct DecodeOptions {
    std::optional<Direction> direction;  // absent: guessed per telegram
    bool showBytes = false;              // also print each telegram's bytes
    enum class Format { Auto, Binary, Hex } format = Format::Auto;
    // The input is a packet capture (RunDecodePcap), its server listening on this port.
    bool pcap = false;
    uint16_t serverPort = kDecodeDefaultPort;
};

// A hex dump is text of hex digits, white space and "|" separators only (so the byte
// examples "00 00 00 00 | 00 | 02 00 ..." can be pasted as they are). Empty input counts.
bool LooksLikeHexDump(std::string_view text);
// Pairs of hex digits; a token of white-space-free digits may hold several pairs.
// nullopt and error ("odd number of hex digits in \"ABC\"") when it is not a dump.
std::optional<std::vector<BYTE>> ParseHexDump(std::string_view text, std::string& error);

// Prints the records in bytes; returns kDecodeOk or kDecodeGarbage.
int DecodeRecords(std::span<const BYTE> bytes, std::ostream& out, const DecodeOptions& options = {});

// Input as read from a file: hex dump or raw bytes (by options.format, or detected).
int DecodeInput(std::string_view input, std::ostream& out, std::ostream& err, const DecodeOptions& options = {});

// Reads path ("-" for standard input) and decodes it (as a capture when options.pcap).
int RunDecode(const std::string& path, std::ostream& out, std::ostream& err, const DecodeOptions& options = {});

// `vexlo decode --pcap`: follows every TCP connection of a capture file (classic pcap
// or pcapng, as libpcap reads them) in both directions and prints its records with
// time stamp, connection and sending side. The side whose port is options.serverPort
// is the server; when neither is, the side that sent the SYN is the control, and
// without a SYN the direction of each telegram is guessed. A segment the capture lost
// (a jump in the sequence numbers) is reported as a gap, and so is garbage; decoding
// of that direction then goes on at the next offset where a record parses. Returns
// kDecodeOk, kDecodeGarbage (a gap, garbage or a record cut short) or kDecodeUnreadable.
int RunDecodePcap(const std::string& path, std::ostream& out, std::ostream& err, const DecodeOptions& options = {});

// One record as `vexlo decode` prints it: its header line's rest and the telegram's
// description; bytes are the record's own.
void PrintRecord(const RecordParse& parse, std::span<const BYTE> bytes, std::ostream& out,
                 const DecodeOptions& options);
