// Connection speed and idleness: records per second through a client socket and its
// connection thread over loopback (each record flushed on its own), next to a plain
// blocking write() loop of the same bytes (rounds interleaved, free cores and with the
// CPU hog, the ratio the median of the per-round pairs); and the wake-ups of an idle connection's
// thread over 10 seconds, which must be zero.
#include "comm/link_telegrams.h"
#include "platform/loop/message_queue.h"
#include "platform/base/sync.h"
#include "platform/loop/win_thread.h"
#include "socket/client_socket.h"
#include "telegram/tcpip_telegram.h"
#include "telegram/telegram_kinds.h"

#include "bench_ratios.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Both throughput benchmarks use the same batch, so their times per iteration compare directly.
// The peer's byte count is awaited once per batch, not once per record.
constexpr int kBatch = 1000;  // records per benchmark iteration

// Builds the one record that both throughput benchmarks send, with a 200-byte payload. The
// telegram is moved into the record, which owns it from then on.
std::unique_ptr<CTcpIpTelegram> BenchRecord()
{
    auto tg = std::make_unique<CIfeTelegram>();
    std::vector<BYTE> payload(200, 0x42);
    SetIfeData(*tg, 0, std::span<const BYTE>(payload.data(), payload.size()));
    auto record = std::make_unique<CTcpIpTelegram>();
    record->SetTelegram(std::move(tg));
    return record;
}

// Gets the wire form by serializing a fresh record into memory. The plain loop writes these bytes,
// and the connection benchmark uses their count to know how much the peer must receive, so the
// result has to match what SendRecord puts on the socket.
std::vector<BYTE> BenchRecordBytes()
{
    struct VectorFile : CFile {
        std::vector<BYTE> bytes;
        // The archive only stores, so nothing is ever read back.
        UINT Read(void*, UINT) override { return 0; }
        void Write(const void* buf, UINT count) override
        {
            bytes.insert(bytes.end(), static_cast<const BYTE*>(buf), static_cast<const BYTE*>(buf) + count);
        }
    } file;
    {
        auto record = BenchRecord();
        CArchive ar(&file, CArchive::store);
        record->Serialize(ar);
        // The archive buffers its output, so it is flushed before the bytes are taken.
        ar.Flush();
    }
    return file.bytes;
}

// The owner side, as the link does it: let go of the socket and stop its thread.
class BenchOwner : public CSocketOwner {
public:
    // The peer only reads and never answers, so there is no incoming data to handle.
    void OnSocketReceive(CClientSocket*) override {}
    void CloseConnection(CClientSocket* connection, BOOL, BYTE, DWORD) override
    {
        if (!connection)
            return;
        CSingleLock lock(connection->m_csLink);
        // The owner pointer is taken and cleared before the thread is stopped. A second call for
        // the same connection finds null and does not stop the thread again.
        CSocketOwner* owner = connection->m_pOwner;
        connection->m_pOwner = nullptr;
        if (owner)
            connection->StopThread();
    }
    void OnSocketAccept() override {}
};

// A loopback listener and a peer thread that reads and counts everything.
class DrainingPeer {
public:
    DrainingPeer()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays zero, so the system picks a free one, and getsockname reads it back for
        // Port().
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, 4);
        socklen_t len = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &len);
        m_port = ntohs(address.sin_port);
    }
    // The join returns only once the reader has seen the end of the stream, so the client side
    // must be closed before the peer is destroyed. If Start() was never called there is no thread
    // to join.
    ~DrainingPeer()
    {
        if (m_reader.joinable())
            m_reader.join();
        close(m_listener);
    }
    UINT Port() const { return m_port; }
    // After the client has connected: take the connection and read until it closes.
    void Start()
    {
        // The kernel completes the connection into the listen backlog, so one thread can connect
        // first and accept here afterwards without a deadlock.
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        m_reader = std::thread([this, fd] {
            std::vector<char> buffer(1 << 16);
            for (;;) {
                ssize_t n = read(fd, buffer.data(), buffer.size());
                // Zero means the client has closed, negative is an error; either ends the thread,
                // which then closes its own descriptor.
                if (n <= 0)
                    break;
                {
                    std::lock_guard lock(m_mutex);
                    m_bytes += static_cast<std::size_t>(n);
                }
                m_changed.notify_all();
            }
            close(fd);
        });
    }
    // Blocks until the running total reaches the given figure, and returns at once if it is
    // already there.
    void WaitForBytes(std::size_t total)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_bytes >= total; });
    }

private:
    int m_listener = -1;
    UINT m_port = 0;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex and never reset, so callers wait for cumulative totals.
    std::size_t m_bytes = 0;
};

// An activated client socket connected to a draining peer; ends it on destruction.
struct ActiveConnection {
    BenchOwner owner;
    DrainingPeer peer;
    CClientSocket* socket = nullptr;
    // Taken before the connection's thread exists, so the destructor can wait for the count to
    // fall back to it.
    std::size_t runningBefore = CWinThread::GetRunningCount();

    ActiveConnection()
    {
        socket = new CClientSocket(&owner, 0);
        if (!socket->Create() || !socket->Connect("127.0.0.1", peer.Port())) {
            // Before activation the socket is still owned here and is deleted directly. After
            // Activate it is ended only through CloseConnection.
            delete socket;
            socket = nullptr;
            return;
        }
        peer.Start();
        socket->Activate(FALSE);
    }
    ~ActiveConnection()
    {
        if (socket)
            owner.CloseConnection(socket, FALSE, CLOSE_LOCAL, 0);
        // This has to finish before the members are destroyed, because the peer's destructor joins
        // a reader that waits for the close.
        CWinThread::WaitForRunningCount(runningBefore, 10000);  // the thread closes the connection
    }
};

void BM_RecordsThroughConnectionThread(benchmark::State& state)
{
    ActiveConnection connection;
    if (!connection.socket) {
        state.SkipWithError("no loopback connection");
        return;
    }
    auto record = BenchRecord();
    // Computed outside the timed loop, so the extra serialization is not measured.
    const std::size_t recordSize = BenchRecordBytes().size();
    std::size_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            connection.socket->SendRecord(*record);
        sent += kBatch * recordSize;
        // Waiting for arrival makes the iteration cover delivery and not just queueing. With
        // records of 250 bytes, for example, the first iteration waits for 250,000 bytes and the
        // second for 500,000.
        connection.peer.WaitForBytes(sent);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(static_cast<int64_t>(sent));
}

void BM_PlainBlockingWrites(benchmark::State& state)
{
    DrainingPeer peer;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(peer.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        state.SkipWithError("no loopback connection");
        return;
    }
    peer.Start();
    const std::vector<BYTE> bytes = BenchRecordBytes();
    std::size_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            // write() may take only part of the record, so the loop continues from the offset
            // reached.
            std::size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
        }
        sent += kBatch * bytes.size();
        peer.WaitForBytes(sent);
    }
    // Closed before the peer goes out of scope, which lets its reader finish and be joined.
    close(fd);
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(static_cast<int64_t>(sent));
}

// A connected socket with nothing to do: loop turns of its thread per second, and the
// process's CPU time meanwhile.
void BM_IdleConnectionWakeups(benchmark::State& state)
{
    ActiveConnection connection;
    if (!connection.socket) {
        state.SkipWithError("no loopback connection");
        return;
    }
    auto queue = CMessageQueue::FromThreadId(connection.socket->GetServiceThreadId());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its start-up turns
    constexpr int kSeconds = 10;
    std::uint64_t turns = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        const std::uint64_t before = queue ? queue->TurnCount() : 0;
        const std::clock_t cpuBefore = std::clock();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        turns += (queue ? queue->TurnCount() : 0) - before;
        cpuSeconds += static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
    }
    // Dividing by kSeconds alone is right because the registration fixes one iteration: 20 turns
    // give 2 per second.
    state.counters["wakeups_per_s"] = static_cast<double>(turns) / kSeconds;
    state.counters["cpu_ms_per_s"] = cpuSeconds * 1000.0 / kSeconds;
    std::printf("idle connection thread: %llu wake-ups in %d s, %.3f ms CPU per second\n",
                static_cast<unsigned long long>(turns), kSeconds, cpuSeconds * 1000.0 / kSeconds);
}
// A single iteration keeps the library from repeating the ten-second sleep.
BENCHMARK(BM_IdleConnectionWakeups)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    using namespace vexlo_bench;
    // Wall time is needed because much of the work runs on the connection and peer threads, which
    // the main thread's CPU time leaves out.
    auto realTime = [](benchmark::internal::Benchmark* b) { b->UseRealTime(); };
    RegisterInterleaved(FreeAndBusy({{"Writes/plainBlocking", BM_PlainBlockingWrites, realTime},
                                     {"Writes/connectionThread", BM_RecordsThroughConnectionThread, realTime}}),
                        5);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match those registered above; the first is measured against the second.
    PrintFreeAndBusy(reporter, "records through the connection thread, per " + std::to_string(kBatch),
                     "Writes/connectionThread", "Writes/plainBlocking", " plain", Micros, "<= 1.5 x");
    benchmark::Shutdown();
    return 0;
}
