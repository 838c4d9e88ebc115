/*
 * Turns a stream of TCP records into readable text. RunDecode reads the whole input into memory,
 * DecodeInput settles whether that is a hex dump or raw bytes, and DecodeRecords walks the bytes
 * and hands each complete record to PrintRecord. With options.pcap set, RunDecode instead passes
 * the path to RunDecodePcap before opening anything. The functions share no state: the outcome
 * travels back as an exit code, records go to out and input errors to err.
 */
#include "apps/cli/decode.h"

#include "apps/sim/sim_describe.h"
#include "apps/sim/sim_records.h"
#include "telegram/tcpip_telegram.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// c must be a hex digit, which ParseHexDump checks before calling. Letters are lowered first, so
// 'F' and 'f' both give 15.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

std::span<const BYTE> TelegramBytes(const CBasicTelegram& tg)
{
    // Clamping keeps the span inside the telegram's buffer whatever length it reports; a negative
    // length gives an empty span.
    const int length = std::clamp(tg.GetLength(), 0, tg.m_nCapacity);
    return {tg.m_pData, static_cast<std::size_t>(length)};
}

}  // namespace

// The caller has already written the start of the line. The parse must be of a complete record,
// since parse.record is dereferenced without a test.
void PrintRecord(const RecordParse& parse, std::span<const BYTE> bytes, std::ostream& out,
                 const DecodeOptions& options)
{
    const CTcpIpTelegram& record = *parse.record;
    if (record.m_nNotice != RECORD_ORDINARY) {
        out << "close notice reason " << int(record.m_byReason) << " (" << CloseReasonName(record.m_byReason) << ")";
        if (record.m_pTelegram)
            out << " with a telegram";
        else if (!parse.dropped.empty())
            out << " with a " << parse.dropped << ", dropped";
    }
    if (record.m_pTelegram) {
        const CBasicTelegram& tg = *record.m_pTelegram;
        out << (record.m_nNotice != RECORD_ORDINARY ? ": " : "") << DescribeHeader(tg) << "\n  "
            << DescribeTelegram(tg, options.direction) << "\n";
        if (options.showBytes)
            out << "  bytes: " << HexBytes(TelegramBytes(tg), 65536) << "\n";
        return;
    }
    if (record.m_nNotice == RECORD_ORDINARY) {
        if (parse.dropped.empty())
            out << "record without telegram";
        else
            out << parse.dropped << ", dropped by a reader";
    }
    out << "\n";
    if (!parse.dropped.empty() && bytes.size() > 14 && bytes[9] == CQMXStyleTelegram::START_BYTE) {
        // The dropped telegram's bytes stand behind its 32-bit length.
        const std::size_t announced = static_cast<std::size_t>(bytes[10]) | static_cast<std::size_t>(bytes[11]) << 8 |
                                      static_cast<std::size_t>(bytes[12]) << 16 |
                                      static_cast<std::size_t>(bytes[13]) << 24;
        // The announced length is only the sender's claim, so the record caps it: 14 bytes stand
        // before the telegram and 4 more are left out. With consumed at 30, an announced 500
        // prints 12 bytes.
        const std::size_t length = std::min(announced, parse.consumed - 18);
        out << "  bytes: " << HexBytes(bytes.subspan(14, length), 65536) << "\n";
    }
}

bool LooksLikeHexDump(std::string_view text)
{
    for (const char c : text)
        if (!IsHexDigit(c) && !IsBlank(c) && c != '|')
            return false;
    return true;
}

std::optional<std::vector<BYTE>> ParseHexDump(std::string_view text, std::string& error)
{
    std::vector<BYTE> bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        if (IsBlank(text[i]) || text[i] == '|') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && IsHexDigit(text[end]))
            ++end;
        if (end == i) {
            error = "character '" + std::string(1, text[i]) + "' at position " + std::to_string(i) +
                    " is not a hex digit";
            return std::nullopt;
        }
        // Pairs are formed within one run of digits, not across a blank or bar: "AB C" fails on
        // "C". The excerpt stops at 40 digits to keep the message short.
        if ((end - i) % 2 != 0) {
            error = "odd number of hex digits in \"" + std::string(text.substr(i, std::min<std::size_t>(end - i, 40))) +
                    "\" at position " + std::to_string(i);
            return std::nullopt;
        }
        // The run's length is even here, so text[k + 1] stays inside it; "1F" gives 1 << 4 | 15 =
        // 31.
        for (std::size_t k = i; k < end; k += 2)
            bytes.push_back(static_cast<BYTE>(HexValue(text[k]) << 4 | HexValue(text[k + 1])));
        i = end;
    }
    return bytes;
}

int DecodeRecords(std::span<const BYTE> bytes, std::ostream& out, const DecodeOptions& options)
{
    std::size_t offset = 0;
    int count = 0;
    int result = kDecodeOk;
    while (offset < bytes.size()) {
        const std::span<const BYTE> rest = bytes.subspan(offset);
        const RecordParse parse = ParseRecord(rest);
        // The whole input is already in memory, so an incomplete record cannot be finished later
        // and counts as a failure.
        if (parse.status == RecordStatus::Incomplete) {
            out << "record cut short at offset " << offset << ": the input ends after " << rest.size()
                << " bytes of it; decoding stops here\n";
            result = kDecodeGarbage;
            break;
        }
        if (parse.status == RecordStatus::Bad) {
            out << "garbage at offset " << offset << ": " << parse.error << "; decoding stops here ("
                << rest.size() << " bytes not decoded)\n";
            result = kDecodeGarbage;
            break;
        }
        ++count;
        out << "record " << count << " at offset " << offset << " (" << parse.consumed << " bytes): ";
        PrintRecord(parse, rest.first(parse.consumed), out, options);
        offset += parse.consumed;
    }
    // After an early stop, offset is still the start of the undecoded part: one good record of 30
    // bytes and 10 stray ones give "1 record in 30 of 40 bytes".
    out << count << (count == 1 ? " record" : " records") << " in " << offset << " of " << bytes.size()
        << " bytes\n";
    return result;
}

int DecodeInput(std::string_view input, std::ostream& out, std::ostream& err, const DecodeOptions& options)
{
    // Auto goes by content alone, so raw bytes that all happen to be hex digits, blanks or bars
    // are taken for a dump; Format::Binary overrides that.
    const bool hex = options.format == DecodeOptions::Format::Hex ||
                     (options.format == DecodeOptions::Format::Auto && LooksLikeHexDump(input));
    if (!hex) {
        const auto* data = reinterpret_cast<const BYTE*>(input.data());
        return DecodeRecords(std::span<const BYTE>(data, input.size()), out, options);
    }
    std::string error;
    const auto bytes = ParseHexDump(input, error);
    if (!bytes) {
        err << "vexlo decode: not a hex dump: " << error << "\n";
        return kDecodeUnreadable;
    }
    return DecodeRecords(*bytes, out, options);
}

int RunDecode(const std::string& path, std::ostream& out, std::ostream& err, const DecodeOptions& options)
{
    if (options.pcap)
        return RunDecodePcap(path, out, err, options);
    std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!file) {
        err << "vexlo decode: cannot open " << path << ": " << std::strerror(errno) << "\n";
        return kDecodeUnreadable;
    }
    // A unique_ptr holding null does not call its deleter, so standard input stays open while a
    // file opened here is closed on every return.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(path == "-" ? nullptr : file, std::fclose);
    std::string input;
    char buffer[64 * 1024];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
        input.append(buffer, n);
        // Checked after each chunk, so memory holds at most one chunk beyond the limit; exactly
        // kDecodeMaxInput bytes still pass.
        if (input.size() > kDecodeMaxInput) {
            err << "vexlo decode: " << path << " is larger than " << kDecodeMaxInput << " bytes\n";
            return kDecodeUnreadable;
        }
        // fread comes back short only at the end of the input or on an error; ferror below tells
        // the two apart.
        if (n < sizeof buffer)
            break;
    }
    if (std::ferror(file)) {
        err << "vexlo decode: cannot read " << path << ": " << std::strerror(errno) << "\n";
        return kDecodeUnreadable;
    }
    return DecodeInput(input, out, err, options);
}
