// The control against a loopback peer, next to the raw socket work it stands on,
// measured in one run with the rounds interleaved (medians compared):
// - round trip: SendCommand -> the peer echoes the record -> NewCommand, typed and
//   through IDispatch, against a blocking ping-pong of the same 39-byte record;
// - send rate: SendCommand in a loop against a plain write loop, one send per record;
// - receive rate: NewCommand events from a peer that blasts Command records against
//   reading and parsing the same records on one thread;
// - Open against 127.0.0.1 against a TCP connect with the hello write plus one echo;
// - memory: peak RSS above idle after a send burst and a receive burst (nothing lost).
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

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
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
    LoopbackPeer blast{PeerMode::blast};
    LoopbackPeer opener{PeerMode::drain};
    int rawEcho = ConnectLoopback(echo.Port());
    int rawDrain = ConnectLoopback(drain.Port());
    int rawBlast = ConnectLoopback(blastRaw.Port());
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
        ok = rawEcho >= 0 && rawDrain >= 0 && rawBlast >= 0 && echoCtrl->Open() && drainCtrl->Open() &&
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
        close(rawDrain);
        close(rawBlast);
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

void RoundTripRaw(benchmark::State& state)
{
    const Bytes& record = g_env->echo.Record();
    Bytes answer(record.size());
    for (auto _ : state) {
        WriteAll(g_env->rawEcho, record.data(), record.size());
        std::size_t got = 0;
        while (got < answer.size()) {
            const ssize_t n = read(g_env->rawEcho, answer.data() + got, answer.size() - got);
            if (n <= 0) {
                state.SkipWithError("echo connection lost");
                return;
            }
            got += static_cast<std::size_t>(n);
        }
    }
}

void RoundTripTyped(benchmark::State& state)
{
    HostControl& host = *g_env->echoCtrl;
    for (auto _ : state) {
        const long long before = host.Commands();
        host.Ctrl().SendCommand(1, 2, "hello");
        if (!host.WaitForCommands(before + 1)) {
            state.SkipWithError("no NewCommand");
            return;
        }
    }
}

void RoundTripDispatch(benchmark::State& state)
{
    HostControl& host = *g_env->echoCtrl;
    for (auto _ : state) {
        const long long before = host.Commands();
        CVariant result;
        InvokeMethod(host.Disp(), dispidSendCommand, {CVariant::I2(1), CVariant::I4(2), CVariant::Bstr("hello")},
                     &result.get());
        if (!host.WaitForCommands(before + 1)) {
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

// Reading and parsing on one thread, the baseline of the receive path. The archive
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

void PrintTable(const RatioReporter& r, const BurstFigure& burst)
{
    const double raw = r.Median("RoundTrip/raw");
    const double typed = r.Median("RoundTrip/typed");
    const double disp = r.Median("RoundTrip/dispatch");
    if (raw > 0 && typed > 0)
        PrintRatio("SendCommand -> echo -> NewCommand (typed)", Micros(raw), Micros(typed), typed / raw, "<= 1.5 x");
    if (raw > 0 && disp > 0)
        PrintRatio("SendCommand -> echo -> NewCommand (IDispatch)", Micros(raw), Micros(disp), disp / raw,
                   "<= 1.5 x");
    const double sendRaw = r.Median("Send/raw");
    const double sendCtrl = r.Median("Send/control");
    if (sendRaw > 0 && sendCtrl > 0)
        PrintRatio("records sent per second (SendCommand loop)", PerSecond(kBatch / sendRaw),
                   PerSecond(kBatch / sendCtrl), sendRaw / sendCtrl, ">= 1.0 x");
    const double recvRaw = r.Median("Receive/raw");
    const double recvCtrl = r.Median("Receive/control");
    if (recvRaw > 0 && recvCtrl > 0)
        PrintRatio("NewCommand events per second (peer blasts)", PerSecond(kBatch / recvRaw),
                   PerSecond(kBatch / recvCtrl), recvRaw / recvCtrl, ">= 0.8 x");
    const double openRaw = r.Median("Open/raw");
    const double openCtrl = r.Median("Open/control");
    if (openRaw > 0 && openCtrl > 0)
        PrintRatio("Open against 127.0.0.1 (raw: echo + connect + hello)", Millis(openRaw), Millis(openCtrl),
                   openCtrl / openRaw, "<= 2 x");
    char text[64];
    std::snprintf(text, sizeof text, "+%.1f MiB%s", burst.sendMiB, burst.sendComplete ? "" : " (records lost)");
    PrintRatio("peak RSS, 100 k-record send burst", "8 MiB", text, burst.sendMiB / 8, "<= 1.0 x, nothing lost");
    std::snprintf(text, sizeof text, "+%.1f MiB%s", burst.receiveMiB,
                  burst.receiveComplete ? "" : " (records lost)");
    PrintRatio("peak RSS, 200 k-record receive burst", "8 MiB", text, burst.receiveMiB / 8,
               "<= 1.0 x, nothing lost");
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

    auto quick = [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kMicrosecond); };
    auto timed = [](benchmark::internal::Benchmark* b) {
        b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.2);
    };
    auto open = [](benchmark::internal::Benchmark* b) {
        b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);
    };
    RegisterInterleaved(
        {
            {"RoundTrip/raw", RoundTripRaw, quick},
            {"RoundTrip/typed", RoundTripTyped, quick},
            {"RoundTrip/dispatch", RoundTripDispatch, quick},
            {"Send/raw", SendRaw, timed},
            {"Send/control", SendControl, timed},
            {"Receive/raw", ReceiveRaw, timed},
            {"Receive/control", ReceiveControl, timed},
            {"Open/raw", OpenRaw, open},
            {"Open/control", OpenControl, open},
        },
        kRounds);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const BurstFigure burst = MeasureBursts(100000, 200000);
    PrintTable(reporter, burst);
    g_env = nullptr;
    benchmark::Shutdown();
    return 0;
}
