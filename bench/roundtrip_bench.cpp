// The control against a loopback peer, next to the raw socket work it stands on,
// measured in one run with the rounds interleaved (ratios: medians of the per-round
// pairs), every figure once on free cores and once with a CPU hog on every core:
// - round trip: SendCommand -> the peer echoes the record -> NewCommand, typed and
//   through IDispatch, against a blocking ping-pong of the same 39-byte record
//   (p50 and p99 of the single round trips); for information, the same ping-pong
//   whose answers a second thread reads and hands over, one thread hop more;
// - send rate: SendCommand in a loop against a plain write loop, one send per record;
// - receive rate: NewCommand events from a peer that blasts Command records against
//   a hand-written one-thread client doing the same per-event work (read, frame,
//   parse, the studio and screener filters, two strings, a std::function call); for
//   information, the same client whose bytes a second thread reads and hands over
//   (one hop more), and a bare archive parse;
// - Open against 127.0.0.1 against a TCP connect with the hello write plus one echo;
// - memory: peak RSS above idle after a send burst and a receive burst (nothing lost),
//   for information.
#include "bench_ratios.h"
#include "counting_sink.h"

#include "control/messages.h"
#include "comm/link_telegrams.h"
#include "control/typelib.h"
#include "control/vexlo_ctrl.h"
#include "platform/com/com_dispatch.h"
#include "platform/loop/message_queue.h"
#include "platform/net/icmp.h"
#include "platform/store/archive.h"
#include "platform/store/file.h"
#include "telegram/tcpip_telegram.h"
#include "telegram/telegram_kinds.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vexlo_bench;

namespace {

constexpr int kRounds = 5;
constexpr int kBatch = 1000;  // records per iteration of the rate benchmarks
constexpr DWORD kWaitMs = 10000;
const char* const kScreener = "S1";

using Bytes = std::vector<BYTE>;

// ---- Records -----------------------------------------------------------------------

Bytes RecordBytes(const CBasicTelegram& telegram)
{
    struct VectorFile : CFile {
        Bytes bytes;
        UINT Read(void*, UINT) override { return 0; }
        void Write(const void* buf, UINT count) override
        {
            bytes.insert(bytes.end(), static_cast<const BYTE*>(buf), static_cast<const BYTE*>(buf) + count);
        }
    } file;
    CTcpIpTelegram record;
    record.m_pTelegram = const_cast<CBasicTelegram*>(&telegram);
    {
        CArchive ar(&file, CArchive::store);
        record.Serialize(ar);
        ar.Flush();
    }
    record.m_pTelegram = nullptr;
    return file.bytes;
}

// The record SendCommand(1, 2, "hello") of a control with screener "S1", studio 255,
// place 1 puts on the wire: 39 bytes.
Bytes CommandRecord()
{
    CPc2PcTelegram tg;
    BuildCommand(tg, kScreener, 1, 2, "hello");
    tg.m_pData[0] = 1;
    tg.m_pData[1] = 255;
    return RecordBytes(tg);
}

// Length of the complete record at the start of data, or 0 while it is incomplete.
std::size_t CompleteRecordLength(const BYTE* data, std::size_t size)
{
    auto u32 = [&](std::size_t at) {
        return static_cast<std::size_t>(data[at]) | static_cast<std::size_t>(data[at + 1]) << 8 |
               static_cast<std::size_t>(data[at + 2]) << 16 | static_cast<std::size_t>(data[at + 3]) << 24;
    };
    if (size < 9)
        return 0;
    if (u32(5) != RECORD_WITH_TELEGRAM)
        return 9;
    if (size < 14)
        return 0;
    std::size_t total = 0;
    if (data[9] == CQMXStyleTelegram::START_BYTE)
        total = 14 + u32(10) + 4;
    else if (size >= 18)
        total = 18 + u32(10);
    else
        return 0;
    return size >= total ? total : 0;
}

bool IsCommandRecord(const BYTE* record, std::size_t length)
{
    return length > 16 && record[9] == CQMXStyleTelegram::START_BYTE && record[14 + 5] == TELEGRAM_TYPE_PC2PC &&
           record[14 + 6] == static_cast<BYTE>(Pc2PcCode::Command);
}

bool WriteAll(int fd, const BYTE* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int ConnectLoopback(UINT port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// ---- The loopback peer -------------------------------------------------------------

// What the peer does with each connection it accepts.
enum class PeerMode {
    echo,   // writes every Command record back at once, drops the other records
    drain,  // reads and counts every byte
    blast,  // reads and drops; on Blast(n) writes n Command records as fast as it can
};

// A listener on 127.0.0.1 with one thread per accepted connection.
class LoopbackPeer {
public:
    explicit LoopbackPeer(PeerMode mode) : m_mode(mode), m_record(CommandRecord())
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, SOMAXCONN);
        socklen_t len = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &len);
        m_port = ntohs(address.sin_port);
        m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }

    ~LoopbackPeer()
    {
        const uint64_t one = 1;
        (void)!write(m_stopFd, &one, sizeof one);
        m_acceptor.join();
        for (std::thread& t : m_connections)
            t.join();
        close(m_listener);
        close(m_stopFd);
    }

    UINT Port() const { return m_port; }
    const Bytes& Record() const { return m_record; }

    std::size_t BytesRead()
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    bool WaitForBytes(std::size_t total)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return m_bytes >= total; });
    }
    // Blast mode: every connection gets n more Command records.
    void Blast(int n)
    {
        {
            std::lock_guard lock(m_mutex);
            m_blastOrdered += n;
        }
        m_changed.notify_all();
    }

private:
    void AcceptLoop()
    {
        for (;;) {
            pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            m_connections.emplace_back([this, fd] { Serve(fd); });
        }
    }

    void Serve(int fd)
    {
        std::thread blaster;
        if (m_mode == PeerMode::blast)
            blaster = std::thread([this, fd] { BlastLoop(fd); });
        Bytes buffer(1 << 16);
        std::size_t filled = 0;
        Bytes echo;
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                break;
            if (fds[1].revents)
                break;
            const ssize_t n = read(fd, buffer.data() + filled, buffer.size() - filled);
            if (n <= 0)
                break;
            if (m_mode != PeerMode::echo) {
                {
                    std::lock_guard lock(m_mutex);
                    m_bytes += static_cast<std::size_t>(n);
                }
                m_changed.notify_all();
                continue;
            }
            filled += static_cast<std::size_t>(n);
            std::size_t at = 0;
            echo.clear();
            while (std::size_t length = CompleteRecordLength(buffer.data() + at, filled - at)) {
                if (IsCommandRecord(buffer.data() + at, length))
                    echo.insert(echo.end(), buffer.begin() + at, buffer.begin() + at + length);
                at += length;
            }
            std::memmove(buffer.data(), buffer.data() + at, filled - at);
            filled -= at;
            if (!echo.empty() && !WriteAll(fd, echo.data(), echo.size()))
                break;
        }
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_changed.notify_all();
        shutdown(fd, SHUT_RDWR);
        if (blaster.joinable())
            blaster.join();
        close(fd);
    }

    void BlastLoop(int fd)
    {
        Bytes burst;
        for (int i = 0; i < kBatch; ++i)
            burst.insert(burst.end(), m_record.begin(), m_record.end());
        long long sent = 0;
        for (;;) {
            long long ordered = 0;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_closing || m_blastOrdered > sent; });
                if (m_closing)
                    return;
                ordered = m_blastOrdered;
            }
            while (sent < ordered) {
                const long long n = std::min<long long>(kBatch, ordered - sent);
                if (!WriteAll(fd, burst.data(), static_cast<std::size_t>(n) * m_record.size()))
                    return;
                sent += n;
            }
        }
    }

    const PeerMode m_mode;
    const Bytes m_record;
    int m_listener = -1;
    int m_stopFd = -1;
    UINT m_port = 0;
    std::thread m_acceptor;
    std::vector<std::thread> m_connections;  // the acceptor's only, joined after it

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_bytes = 0;
    long long m_blastOrdered = 0;
    bool m_closing = false;
};

// ---- The host side -----------------------------------------------------------------

// A settings folder of its own for the run, removed at the end.
class TempConfigHome {
public:
    TempConfigHome()
    {
        char pattern[] = "/tmp/vexlo-bench-XXXXXX";
        if (mkdtemp(pattern))
            m_path = pattern;
        setenv("XDG_CONFIG_HOME", m_path.c_str(), 1);
    }
    ~TempConfigHome()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

private:
    std::string m_path;
};

// A control of this thread with its event sink, connected to a peer once Open ran.
class HostControl {
public:
    explicit HostControl(UINT port) : m_port(port)
    {
        m_ctrl = CreateVexloControl();
        m_sink = MakeComObject<CountingSink>();
        m_ctrl->FindConnectionPoint(DIID__DVexloEvents, m_events.Put());
        m_events->Advise(static_cast<IDispatch*>(m_sink.get()), &m_cookie);
    }
    ~HostControl()
    {
        m_ctrl->Close();
        m_events->Unadvise(m_cookie);
        PumpMessagesUntil(nullptr, 20);  // the closed report and the thread's end
    }

    // The settings are the user's, shared by every control: each writes its own
    // port before it opens, when another one was written last (a write syncs the file).
    bool Open()
    {
        static UINT s_written = 0;
        if (s_written != m_port)
            m_ctrl->SetConnectData2("127.0.0.1", static_cast<SHORT>(m_port), kScreener, 255, 1, 0);
        s_written = m_port;
        LONG error = 0;
        return m_ctrl->Open(&error) != FALSE;
    }
    void Close() { m_ctrl->Close(); }
    CVexloCtrl& Ctrl() { return *m_ctrl; }
    IDispatch* Disp() { return static_cast<IDispatch*>(m_ctrl.get()); }
    long long Commands() const { return m_sink->commands; }
    // Pumps until at least total NewCommand events have been raised.
    bool WaitForCommands(long long total)
    {
        return PumpMessagesUntil([&] { return m_sink->commands >= total; }, kWaitMs) != FALSE;
    }

private:
    UINT m_port;
    CComPtr<CVexloCtrl> m_ctrl;
    CComPtr<CountingSink> m_sink;
    CComPtr<IConnectionPoint> m_events;
    DWORD m_cookie = 0;
};

// Peers, connections and controls made once and shared by every round.
struct Environment {
    TempConfigHome config;
    LoopbackPeer echo{PeerMode::echo};
    LoopbackPeer drain{PeerMode::drain};
    LoopbackPeer blastRaw{PeerMode::blast};
    LoopbackPeer blastClient{PeerMode::blast};
    LoopbackPeer blastHandOff{PeerMode::blast};
    LoopbackPeer blast{PeerMode::blast};
    LoopbackPeer opener{PeerMode::drain};
    int rawEcho = ConnectLoopback(echo.Port());
    int handOffEcho = ConnectLoopback(echo.Port());
    int rawDrain = ConnectLoopback(drain.Port());
    int rawBlast = ConnectLoopback(blastRaw.Port());
    int clientBlast = ConnectLoopback(blastClient.Port());
    int handOffBlast = ConnectLoopback(blastHandOff.Port());
    std::unique_ptr<HostControl> echoCtrl;
    std::unique_ptr<HostControl> drainCtrl;
    std::unique_ptr<HostControl> blastCtrl;
    std::unique_ptr<HostControl> openCtrl;
    std::size_t drained = 0;  // bytes the drain peer has been sent so far

    Environment()
    {
        echoCtrl = std::make_unique<HostControl>(echo.Port());
        drainCtrl = std::make_unique<HostControl>(drain.Port());
        blastCtrl = std::make_unique<HostControl>(blast.Port());
        openCtrl = std::make_unique<HostControl>(opener.Port());
        ok = rawEcho >= 0 && handOffEcho >= 0 && rawDrain >= 0 && rawBlast >= 0 && clientBlast >= 0 && handOffBlast >= 0 && echoCtrl->Open() && drainCtrl->Open() &&
             blastCtrl->Open();
        // The opening records (hello and the six requests) of the drain control.
        PumpMessagesUntil(nullptr, 100);
        drained = drain.BytesRead();
    }
    ~Environment()
    {
        echoCtrl.reset();
        drainCtrl.reset();
        blastCtrl.reset();
        openCtrl.reset();
        close(rawEcho);
        close(handOffEcho);
        close(rawDrain);
        close(rawBlast);
        close(clientBlast);
        close(handOffBlast);
    }
    bool ok = false;
};

// A CFile over a connected descriptor: plain blocking reads.
class FdFile : public CFile {
public:
    explicit FdFile(int fd) : m_fd(fd) {}
    UINT Read(void* buf, UINT count) override
    {
        for (;;) {
            const ssize_t n = read(m_fd, buf, count);
            if (n >= 0)
                return static_cast<UINT>(n);
            if (errno != EINTR)
                throw CFileException(CFileException::genericException, errno);
        }
    }
    void Write(const void*, UINT) override {}

private:
    int m_fd;
};

Environment* g_env = nullptr;

// ---- Round trip ----------------------------------------------------------------------

// Each round trip timed on its own: p50 and p99 in microseconds as counters.
class Latencies {
public:
    explicit Latencies(benchmark::State& state) : m_state(state) { m_us.reserve(state.max_iterations); }
    ~Latencies()
    {
        if (m_us.empty())
            return;
        std::sort(m_us.begin(), m_us.end());
        m_state.counters["p50_us"] = m_us[m_us.size() / 2];
        m_state.counters["p99_us"] = m_us[std::min(m_us.size() - 1, m_us.size() * 99 / 100)];
    }
    template <class F>
    bool Time(F&& roundTrip)
    {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = roundTrip();
        m_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        return ok;
    }

private:
    benchmark::State& m_state;
    std::vector<double> m_us;
};

void RoundTripRaw(benchmark::State& state)
{
    const Bytes& record = g_env->echo.Record();
    Bytes answer(record.size());
    Latencies latencies(state);
    for (auto _ : state) {
        const bool ok = latencies.Time([&] {
            WriteAll(g_env->rawEcho, record.data(), record.size());
            std::size_t got = 0;
            while (got < answer.size()) {
                const ssize_t n = read(g_env->rawEcho, answer.data() + got, answer.size() - got);
                if (n <= 0)
                    return false;
                got += static_cast<std::size_t>(n);
            }
            return true;
        });
        if (!ok) {
            state.SkipWithError("echo connection lost");
            return;
        }
    }
}

// The same ping-pong with one thread hop more, as the control has one: a reader thread
// waits on the socket and hands each answer to the timing thread through an eventfd,
// and the timing thread sleeps in poll until it comes. For information: what one more
// hop costs at least, without any work and without looking again before sleeping.
void RoundTripHandOff(benchmark::State& state)
{
    const int fd = g_env->handOffEcho;
    const Bytes& record = g_env->echo.Record();
    const int wake = eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> lost{false};
    const auto answers = static_cast<long long>(state.max_iterations);
    std::thread reader([&] {
        Bytes answer(record.size());
        for (long long i = 0; i < answers && !lost; ++i) {
            std::size_t got = 0;
            while (got < answer.size()) {
                pollfd ready{fd, POLLIN, 0};
                const ssize_t n = poll(&ready, 1, kWaitMs) == 1
                                      ? read(fd, answer.data() + got, answer.size() - got)
                                      : -1;
                if (n <= 0) {
                    lost = true;
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            const std::uint64_t one = 1;
            if (write(wake, &one, sizeof one) != sizeof one)
                lost = true;
        }
    });
    {
        Latencies latencies(state);
        for (auto _ : state) {
            const bool ok = latencies.Time([&] {
                WriteAll(fd, record.data(), record.size());
                pollfd ready{wake, POLLIN, 0};
                std::uint64_t count = 0;
                return poll(&ready, 1, kWaitMs) == 1 && read(wake, &count, sizeof count) == sizeof count && !lost;
            });
            if (!ok) {
                lost = true;
                state.SkipWithError("echo connection lost");
                break;
            }
        }
    }
    reader.join();
    close(wake);
}

void RoundTripTyped(benchmark::State& state)
{
    HostControl& host = *g_env->echoCtrl;
    Latencies latencies(state);
    for (auto _ : state) {
        const bool ok = latencies.Time([&] {
            const long long before = host.Commands();
            host.Ctrl().SendCommand(1, 2, "hello");
            return host.WaitForCommands(before + 1);
        });
        if (!ok) {
            state.SkipWithError("no NewCommand");
            return;
        }
    }
}

void RoundTripDispatch(benchmark::State& state)
{
    HostControl& host = *g_env->echoCtrl;
    Latencies latencies(state);
    for (auto _ : state) {
        const bool ok = latencies.Time([&] {
            const long long before = host.Commands();
            CVariant result;
            InvokeMethod(host.Disp(), dispidSendCommand,
                         {CVariant::I2(1), CVariant::I4(2), CVariant::Bstr("hello")}, &result.get());
            return host.WaitForCommands(before + 1);
        });
        if (!ok) {
            state.SkipWithError("no NewCommand");
            return;
        }
    }
}

// ---- Send rate -------------------------------------------------------------------------

void SendRaw(benchmark::State& state)
{
    const Bytes& record = g_env->drain.Record();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            WriteAll(g_env->rawDrain, record.data(), record.size());
        g_env->drained += kBatch * record.size();
        if (!g_env->drain.WaitForBytes(g_env->drained)) {
            state.SkipWithError("the peer did not get everything");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void SendControl(benchmark::State& state)
{
    HostControl& host = *g_env->drainCtrl;
    const std::size_t size = g_env->drain.Record().size();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            host.Ctrl().SendCommand(1, 2, "hello");
        g_env->drained += kBatch * size;
        if (!g_env->drain.WaitForBytes(g_env->drained)) {
            state.SkipWithError("the peer did not get everything");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- Receive rate ----------------------------------------------------------------------

// What a lean client reads of a Command record: the studio in telegram byte 1, then
// from byte 7 the screener number (a count byte and the characters), the command byte,
// the parameter (4 bytes, least significant first) and the text (count and characters).
struct CommandFields {
    bool ok = false;
    BYTE studio = 0;
    std::string screener;
    BYTE command = 0;
    LONG parameter = 0;
    std::string text;
};

CommandFields ParseCommand(const BYTE* record, std::size_t length)
{
    CommandFields f;
    const BYTE* tg = record + 14;  // the telegram's bytes behind the record and QMX headers
    const std::size_t size = length - 14;
    std::size_t at = 7;
    auto text = [&](std::string& out) {
        if (at >= size || at + 1 + tg[at] > size)
            return false;
        out.assign(reinterpret_cast<const char*>(tg + at + 1), tg[at]);
        at += 1 + tg[at];
        return true;
    };
    f.studio = tg[1];
    if (!text(f.screener) || at + 5 > size)
        return f;
    f.command = tg[at];
    f.parameter = static_cast<LONG>(static_cast<DWORD>(tg[at + 1]) | static_cast<DWORD>(tg[at + 2]) << 8 |
                                    static_cast<DWORD>(tg[at + 3]) << 16 | static_cast<DWORD>(tg[at + 4]) << 24);
    at += 5;
    f.ok = text(f.text);
    return f;
}

bool SameNoCase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// The per-event work of the fair client: frame, parse, the studio and screener
// filters, two strings, a std::function call. Bytes go in at Room and are counted
// with Parsed; a record cut off at the end stays for the next bytes.
class ClientParser {
public:
    ClientParser()
        : m_onCommand([this](const std::string& screener, BYTE command, LONG parameter, const std::string& text) {
              m_events += command + parameter + static_cast<long long>(screener.size() + text.size() > 0);
          })
    {
    }
    ClientParser(const ClientParser&) = delete;  // the handler points at this object
    ClientParser& operator=(const ClientParser&) = delete;
    BYTE* Room() { return m_buffer.data() + m_filled; }
    std::size_t RoomSize() const { return m_buffer.size() - m_filled; }
    // Takes count more bytes written at Room.
    void Parsed(std::size_t count)
    {
        m_filled += count;
        std::size_t at = 0;
        while (std::size_t length = CompleteRecordLength(m_buffer.data() + at, m_filled - at)) {
            const BYTE* record = m_buffer.data() + at;
            at += length;
            ++m_records;
            if (!IsCommandRecord(record, length))
                continue;
            const CommandFields f = ParseCommand(record, length);
            if (!f.ok || !(f.studio == 255 || f.studio == 1))
                continue;
            if (!f.screener.empty() && !SameNoCase(f.screener, kScreener))
                continue;
            m_onCommand(f.screener, f.command, f.parameter, f.text);
        }
        std::memmove(m_buffer.data(), m_buffer.data() + at, m_filled - at);
        m_filled -= at;
    }
    long long Records() const { return m_records; }
    long long Events() const { return m_events; }

private:
    Bytes m_buffer = Bytes(1 << 16);
    std::size_t m_filled = 0;
    long long m_records = 0;
    long long m_events = 0;
    const std::function<void(const std::string&, BYTE, LONG, const std::string&)> m_onCommand;
};

// The fair baseline of the receive rate: a hand-written client on one thread that does
// the control's per-event work (read, frame, parse, the studio and screener filters,
// two strings, a std::function call) and nothing more.
void ReceiveClient(benchmark::State& state)
{
    static ClientParser parser;  // lives as long as the connection: it may hold part of a record
    for (auto _ : state) {
        g_env->blastClient.Blast(kBatch);
        const long long until = parser.Records() + kBatch;
        while (parser.Records() < until) {
            const ssize_t n = read(g_env->clientBlast, parser.Room(), parser.RoomSize());
            if (n <= 0) {
                state.SkipWithError("blast connection lost");
                return;
            }
            parser.Parsed(static_cast<std::size_t>(n));
        }
    }
    benchmark::DoNotOptimize(parser.Events());
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same client with one thread hop more, for information: a second thread reads the
// socket (up to 64 KiB a read) and hands each read's bytes over through a locked queue
// and an eventfd; the timing thread does the per-event work. What a design with a
// reading thread and a handling thread costs at the least on this machine.
void ReceiveHandOff(benchmark::State& state)
{
    static ClientParser parser;
    const int fd = g_env->handOffBlast;
    const int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        state.SkipWithError("no eventfd for the hand-over");
        return;
    }
    std::mutex mutex;
    std::deque<Bytes> chunks;
    std::atomic<bool> lost{false};
    const std::size_t total =
        static_cast<std::size_t>(state.max_iterations) * kBatch * g_env->blastHandOff.Record().size();
    std::thread reader([&] {
        Bytes buffer(1 << 16);  // reused; each read's bytes are handed over as a copy
        std::size_t got = 0;
        while (got < total && !lost) {
            pollfd ready{fd, POLLIN, 0};
            const std::size_t want = std::min(buffer.size(), total - got);
            const ssize_t n = poll(&ready, 1, kWaitMs) == 1 ? read(fd, buffer.data(), want) : -1;
            if (n <= 0) {
                lost = true;
                break;
            }
            got += static_cast<std::size_t>(n);
            Bytes chunk(buffer.begin(), buffer.begin() + n);
            {
                std::lock_guard lock(mutex);
                chunks.push_back(std::move(chunk));
            }
            const std::uint64_t one = 1;
            if (write(wake, &one, sizeof one) != sizeof one)
                lost = true;
        }
    });
    for (auto _ : state) {
        g_env->blastHandOff.Blast(kBatch);
        const long long until = parser.Records() + kBatch;
        while (parser.Records() < until && !lost) {
            pollfd ready{wake, POLLIN, 0};
            std::uint64_t count = 0;
            if (poll(&ready, 1, kWaitMs) != 1 || read(wake, &count, sizeof count) != sizeof count) {
                lost = true;
                break;
            }
            std::deque<Bytes> taken;
            {
                std::lock_guard lock(mutex);
                taken.swap(chunks);
            }
            for (const Bytes& chunk : taken) {
                // In pieces that fit beside a record cut off at the last one's end.
                for (std::size_t at = 0; at < chunk.size();) {
                    const std::size_t piece = std::min(parser.RoomSize(), chunk.size() - at);
                    std::memcpy(parser.Room(), chunk.data() + at, piece);
                    parser.Parsed(piece);
                    at += piece;
                }
            }
        }
        if (lost) {
            state.SkipWithError("blast connection lost");
            break;
        }
    }
    reader.join();
    close(wake);
    benchmark::DoNotOptimize(parser.Events());
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Reading and parsing through the archive on one thread, for information. The archive
// lives as long as the connection: it may hold bytes of the next record.
void ReceiveRaw(benchmark::State& state)
{
    static FdFile file(g_env->rawBlast);
    static CArchive in(&file, CArchive::load);
    long long commands = 0;
    for (auto _ : state) {
        g_env->blastRaw.Blast(kBatch);
        for (int i = 0; i < kBatch; ++i) {
            CTcpIpTelegram record;
            record.Serialize(in);
            if (record.m_pTelegram) {
                const CommandMsg m = ReadCommand(static_cast<const CQMXStyleTelegram&>(*record.m_pTelegram));
                commands += m.command;
            }
        }
    }
    benchmark::DoNotOptimize(commands);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void ReceiveControl(benchmark::State& state)
{
    HostControl& host = *g_env->blastCtrl;
    for (auto _ : state) {
        const long long before = host.Commands();
        g_env->blast.Blast(kBatch);
        if (!host.WaitForCommands(before + kBatch)) {
            state.SkipWithError("not every NewCommand arrived");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- Open --------------------------------------------------------------------------

void OpenRaw(benchmark::State& state)
{
    CIPAdresse local;
    local.SetFromSocketAddress(sockaddr_in{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}});
    const Bytes helloRecord = RecordBytes(*MakeHello(local, GetComputerName()));
    const IPAddr loopback = htonl(INADDR_LOOPBACK);
    char request[59] = "Ping gniP Ping gniP Ping gniP Ping gniP";
    std::vector<BYTE> reply(sizeof(ICMP_ECHO_REPLY) + sizeof request + 8);
    for (auto _ : state) {
        IcmpHandle icmp = IcmpCreateFile();
        const DWORD replies =
            IcmpSendEcho(icmp, loopback, request, sizeof request, nullptr, reply.data(), reply.size(), 5000);
        IcmpCloseHandle(icmp);
        const int fd = ConnectLoopback(g_env->opener.Port());
        if (replies != 1 || fd < 0) {
            state.SkipWithError("no echo or no connection");
            return;
        }
        WriteAll(fd, helloRecord.data(), helloRecord.size());
        state.PauseTiming();
        close(fd);
        PumpMessagesUntil(nullptr, 1);
        state.ResumeTiming();
    }
}

void OpenControl(benchmark::State& state)
{
    HostControl& host = *g_env->openCtrl;
    for (auto _ : state) {
        if (!host.Open()) {
            state.SkipWithError("Open failed");
            return;
        }
        state.PauseTiming();
        host.Close();
        PumpMessagesUntil(nullptr, 1);
        state.ResumeTiming();
    }
}

// ---- Memory --------------------------------------------------------------------------

long ReadStatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0)
            return std::atol(line.c_str() + n + 1);
    return 0;
}

// Resets the peak to the current RSS (Linux 4.0 and later).
void ResetPeakRss()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// Peak RSS above what it was before a burst: send count records as fast as the
// control takes them while the peer drains, or let the peer blast count records
// before the host pumps once.
struct BurstFigure {
    double sendMiB = 0;
    double receiveMiB = 0;
    bool sendComplete = false;
    bool receiveComplete = false;
};

BurstFigure MeasureBursts(int sendCount, int receiveCount)
{
    BurstFigure figure;
    HostControl& sender = *g_env->drainCtrl;
    const std::size_t size = g_env->drain.Record().size();
    ResetPeakRss();
    long before = ReadStatusKiB("VmRSS:");
    for (int i = 0; i < sendCount; ++i)
        sender.Ctrl().SendCommand(1, 2, "hello");
    g_env->drained += static_cast<std::size_t>(sendCount) * size;
    figure.sendComplete = g_env->drain.WaitForBytes(g_env->drained);
    figure.sendMiB = static_cast<double>(ReadStatusKiB("VmHWM:") - before) / 1024;

    HostControl& receiver = *g_env->blastCtrl;
    PumpMessagesUntil(nullptr, 50);
    ResetPeakRss();
    before = ReadStatusKiB("VmRSS:");
    const long long commands = receiver.Commands();
    g_env->blast.Blast(receiveCount);
    // The host is busy elsewhere while the burst arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    figure.receiveComplete = receiver.WaitForCommands(commands + receiveCount);
    figure.receiveMiB = static_cast<double>(ReadStatusKiB("VmHWM:") - before) / 1024;
    return figure;
}

// Information, not a comparison: printed in the table's form with no ratio.
void PrintInformation(const std::string& figure, const std::string& measured)
{
    std::printf("ratio|%s|-|%s|-|information\n", figure.c_str(), measured.c_str());
    std::fflush(stdout);
}

void PrintTable(const RatioReporter& r, const BurstFigure& burst)
{
    for (const char* mode : {"free", "busy"}) {
        const std::string m = mode;
        const std::string cores = m == "free" ? ", free cores" : ", busy cores";
        auto name = [&](const char* bench) { return m + "/" + bench; };
        for (const char* counter : {"p50_us", "p99_us"}) {
            const std::string p = counter == std::string("p50_us") ? "p50" : "p99";
            const std::string target = p == "p50" ? "<= 1.3 x" : "<= 2 x";
            const double raw = r.MedianCounter(name("RoundTrip/raw"), counter);
            if (const double handOff = r.MedianCounter(name("RoundTrip/handoff"), counter); raw > 0 && handOff > 0)
                PrintRatio("ping-pong read by a second thread that wakes the first (one hop more), " + p + cores,
                           Formatted("%.1f us", raw), Formatted("%.1f us", handOff),
                           r.PairedCounterRatio(name("RoundTrip/handoff"), name("RoundTrip/raw"), counter),
                           "information");
            for (const auto& [bench, label] : {std::pair{"RoundTrip/typed", "typed"}, {"RoundTrip/dispatch", "IDispatch"}}) {
                const double figure = r.MedianCounter(name(bench), counter);
                const double ratio = r.PairedCounterRatio(name(bench), name("RoundTrip/raw"), counter);
                if (raw > 0 && figure > 0)
                    PrintRatio("SendCommand -> echo -> NewCommand (" + std::string(label) + "), " + p + cores,
                               Formatted("%.1f us", raw), Formatted("%.1f us", figure), ratio, target);
            }
        }
        const double sendRaw = r.Median(name("Send/raw"));
        const double sendCtrl = r.Median(name("Send/control"));
        if (sendRaw > 0 && sendCtrl > 0)
            PrintRatio("records sent per second (SendCommand loop)" + cores, PerSecond(kBatch / sendRaw),
                       PerSecond(kBatch / sendCtrl), 1 / r.PairedRatio(name("Send/control"), name("Send/raw")),
                       ">= 1.3 x");
        const double recvClient = r.Median(name("Receive/client"));
        const double recvCtrl = r.Median(name("Receive/control"));
        if (recvClient > 0 && recvCtrl > 0)
            PrintRatio("NewCommand events per second (peer blasts)" + cores, PerSecond(kBatch / recvClient),
                       PerSecond(kBatch / recvCtrl), 1 / r.PairedRatio(name("Receive/control"), name("Receive/client")),
                       ">= 0.5 x");
        if (const double recvHandOff = r.Median(name("Receive/handoff")); recvClient > 0 && recvHandOff > 0)
            PrintRatio("the same client with a second thread reading and handing the bytes over (one hop more)" + cores,
                       PerSecond(kBatch / recvClient), PerSecond(kBatch / recvHandOff),
                       1 / r.PairedRatio(name("Receive/handoff"), name("Receive/client")), "information");
        if (const double recvRaw = r.Median(name("Receive/archive")); recvRaw > 0)
            PrintInformation("records read and parsed through the archive, one thread" + cores,
                             PerSecond(kBatch / recvRaw));
        const double openRaw = r.Median(name("Open/raw"));
        const double openCtrl = r.Median(name("Open/control"));
        if (openRaw > 0 && openCtrl > 0)
            PrintRatio("Open against 127.0.0.1 (raw: echo + connect + hello)" + cores, Millis(openRaw),
                       Millis(openCtrl), r.PairedRatio(name("Open/control"), name("Open/raw")), "<= 1.5 x");
    }
    char text[64];
    std::snprintf(text, sizeof text, "+%.1f MiB%s", burst.sendMiB, burst.sendComplete ? "" : " (records lost)");
    PrintInformation("peak RSS, 100 k-record send burst", text);
    std::snprintf(text, sizeof text, "+%.1f MiB%s", burst.receiveMiB,
                  burst.receiveComplete ? "" : " (records lost)");
    PrintInformation("peak RSS, 200 k-record receive burst", text);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Environment env;
    if (!env.ok) {
        std::fprintf(stderr, "roundtrip_bench: no loopback peer or Open failed (ICMP allowed?)\n");
        return 1;
    }
    g_env = &env;
    const Bytes command = CommandRecord();
    const CommandFields parsed = ParseCommand(command.data(), command.size());
    if (!parsed.ok || parsed.screener != kScreener || parsed.command != 1 || parsed.parameter != 2 ||
        parsed.text != "hello" || parsed.studio != 255) {
        std::fprintf(stderr, "roundtrip_bench: the client baseline misreads a Command record\n");
        return 1;
    }

    // Fixed iteration counts: each run is one call of its body, so the hog of a busy
    // run is started once per run and bounded by it.
    auto trips = [](benchmark::internal::Benchmark* b) {
        b->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);
    };
    auto rates = [](benchmark::internal::Benchmark* b) {
        b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(100);
    };
    auto open = [](benchmark::internal::Benchmark* b) {
        b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);
    };
    RegisterInterleaved(FreeAndBusy({
                            {"RoundTrip/raw", RoundTripRaw, trips},
                            {"RoundTrip/handoff", RoundTripHandOff, trips},
                            {"RoundTrip/typed", RoundTripTyped, trips},
                            {"RoundTrip/dispatch", RoundTripDispatch, trips},
                            {"Send/raw", SendRaw, rates},
                            {"Send/control", SendControl, rates},
                            {"Receive/client", ReceiveClient, rates},
                            {"Receive/handoff", ReceiveHandOff, rates},
                            {"Receive/control", ReceiveControl, rates},
                            {"Receive/archive", ReceiveRaw, rates},
                            {"Open/raw", OpenRaw, open},
                            {"Open/control", OpenControl, open},
                        }),
                        kRounds);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const BurstFigure burst = MeasureBursts(100000, 200000);
    PrintTable(reporter, burst);
    g_env = nullptr;
    benchmark::Shutdown();
    return 0;
}
