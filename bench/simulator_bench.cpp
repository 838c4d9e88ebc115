// The simulator with many workstations: 1, 100 and 1000 connected over loopback besides
// the one that measures, each group on a simulator of its own, rounds interleaved.
// Two figures per group:
// - probe: one workstation's TimeRequest until its TimeInfo is read, while the others
//   stay connected and idle;
// - fan-out: a Command without screener number from one more workstation until every
//   other one has read the relayed record.
// The probe is printed against the probe with one workstation, the fan-out against
// one workstation's probe in the same group (medians of the per-round pairs), each
// on free cores and with the CPU hog. No log:
// what `vexlo sim --quiet` does.
#include "bench_ratios.h"

#include "apps/sim/sim_records.h"
#include "apps/sim/simulator.h"
#include "control/messages.h"
#include "telegram/telegram_kinds.h"

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace vexlo_bench;

namespace {

constexpr int kGroups[] = {1, 100, 1000};

// A blocking loopback workstation that reads whole records.
class Station {
public:
    explicit Station(uint16_t port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
            return;
        }
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Station()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    bool Ok() const { return m_fd >= 0; }

    bool Send(const std::vector<BYTE>& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads records until one of the given type and code (code < 0: any) arrives.
    bool WaitFor(int type, int code)
    {
        for (;;) {
            while (!m_in.empty()) {
                RecordParse parse = ParseRecord(m_in);
                if (parse.status != RecordStatus::Complete)
                    break;
                m_in.erase(m_in.begin(), m_in.begin() + static_cast<std::ptrdiff_t>(parse.consumed));
                const CBasicTelegram* tg = parse.record->m_pTelegram;
                if (tg && tg->GetType() == type && (code < 0 || tg->GetByteAt(6) == code))
                    return true;
            }
            BYTE buffer[4096];
            const ssize_t n = read(m_fd, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            m_in.insert(m_in.end(), buffer, buffer + n);
        }
    }

private:
    int m_fd = -1;
    std::vector<BYTE> m_in;
};

// A simulator with its workstations: stations[0] probes and sends, the others idle.
struct Group {
    std::unique_ptr<SimServer> sim;
    std::vector<std::unique_ptr<Station>> stations;
    bool ok = false;

    explicit Group(int idle)
    {
        SimConfig config;
        config.port = 0;
        config.maxConnections = static_cast<std::size_t>(idle) + 1;
        sim = std::make_unique<SimServer>(config);
        if (!sim->Start())
            return;
        for (int i = 0; i <= idle; ++i) {
            stations.push_back(std::make_unique<Station>(sim->Port()));
            if (!stations.back()->Ok())
                return;
        }
        ok = sim->WaitFor([&](const SimSnapshot& s) { return s.workstations.size() == stations.size(); },
                          std::chrono::seconds(30));
    }
};

std::vector<std::unique_ptr<Group>> g_groups;

std::vector<BYTE> Record(void (*build)(CPc2PcTelegram&))
{
    CPc2PcTelegram tg;
    build(tg);
    return EncodeRecord(tg);
}

void Probe(benchmark::State& state, Group& group)
{
    const std::vector<BYTE> request = Record([](CPc2PcTelegram& tg) { BuildTimeRequest(tg, "S1"); });
    Station& probe = *group.stations[0];
    for (auto _ : state) {
        if (!probe.Send(request) || !probe.WaitFor(TELEGRAM_TYPE_PC2PC, static_cast<int>(Pc2PcCode::TimeInfo))) {
            state.SkipWithError("no TimeInfo");
            return;
        }
    }
}

void FanOut(benchmark::State& state, Group& group)
{
    const std::vector<BYTE> command = Record([](CPc2PcTelegram& tg) { BuildCommand(tg, "", 7, 0, "to all"); });
    Station& sender = *group.stations[0];
    for (auto _ : state) {
        sender.Send(command);
        for (std::size_t i = 1; i < group.stations.size(); ++i)
            if (!group.stations[i]->WaitFor(TELEGRAM_TYPE_PC2PC, static_cast<int>(Pc2PcCode::Command))) {
                state.SkipWithError("a workstation got no Command");
                return;
            }
    }
}

void RaiseDescriptorLimit()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RaiseDescriptorLimit();
    std::vector<Interleaved> benchmarks;
    auto unit = [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kMicrosecond); };
    for (int n : kGroups) {
        g_groups.push_back(std::make_unique<Group>(n));
        if (!g_groups.back()->ok) {
            std::fprintf(stderr, "simulator_bench: could not connect %d workstations\n", n);
            return 1;
        }
        Group* group = g_groups.back().get();
        benchmarks.push_back({"Probe/" + std::to_string(n), [group](benchmark::State& s) { Probe(s, *group); }, unit});
        benchmarks.push_back(
            {"FanOut/" + std::to_string(n), [group](benchmark::State& s) { FanOut(s, *group); }, unit});
    }
    RegisterInterleaved(FreeAndBusy(benchmarks), 5);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    for (int n : kGroups) {
        const std::string count = std::to_string(n);
        if (n != 1)
            PrintFreeAndBusy(reporter, "sim probe round trip, " + count + " other workstations connected",
                             "Probe/" + count, "Probe/1", " with 1", Micros, "<= 1.5 x");
        PrintFreeAndBusy(reporter, "sim fan-out of a Command to " + count + " workstations, against one probe",
                         "FanOut/" + count, "Probe/" + count, " probe", Micros, "-");
    }
    g_groups.clear();
    benchmark::Shutdown();
    return 0;
}
