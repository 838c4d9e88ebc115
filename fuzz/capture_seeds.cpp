// Writes the seed corpus of receive_path_fuzz: a real control talks to the simulator
// on loopback through a few sessions (calls on lines, commands short and long,
// screening information, the time, level meters, a TALMO Touch Admin server, a
// rejected version), and everything the simulator sends the control is written as the
// record stream it was on the connection, behind the fuzz target's three scene bytes.
//
//   capture_seeds DIR    writes DIR/<session>-<scene> files
//
// One thread: the simulator runs its own, the control lives on this one.
#include "apps/sim/sim_records.h"
#include "apps/sim/simulator.h"
#include "comm/link_telegrams.h"
#include "control/typelib.h"
#include "control/vexlo_ctrl.h"
#include "platform/com/com.h"
#include "platform/loop/message_queue.h"
#include "platform/ui/messagebox.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr DWORD kWaitMs = 10000;

// A level meter that only has to exist, so that the simulator sends levels.
class QuietMeter final : public CUnknownImpl<IDispatch> {
public:
    HRESULT GetIDsOfNames(const char* const*, UINT, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return S_OK; }

protected:
    void* QueryExtraInterface(REFIID riid) override
    {
        return riid == DIID_VexloLevelMeter ? static_cast<IDispatch*>(this) : nullptr;
    }
};

// The bytes the simulator sent to workstation 1, as records.
class Capture {
public:
    void Add(const SimConfig::Traffic& t)
    {
        if (t.received || t.workstation != 1)
            return;
        const std::vector<BYTE> bytes = t.telegram ? EncodeRecord(*t.telegram) : EncodeCloseNotice(CLOSE_THREAD_ENDED);
        std::lock_guard lock(m_mutex);
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    }
    std::vector<BYTE> Bytes()
    {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }

private:
    std::mutex m_mutex;
    std::vector<BYTE> m_bytes;
};

struct Session {
    const char* name;
    bool admin = false;
    bool rejectVersion = false;
    BYTE studio = 255;   // as the control is configured
    BYTE sceneStudio = 0;  // the fuzz target's studio choice for the same (bits 0-1 of [2])
};

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "capture_seeds: %s\n", what.c_str());
    std::exit(1);
}

bool Pump(SimServer& sim, const std::function<bool(const SimSnapshot&)>& done)
{
    return PumpMessagesUntil([&] { return done(sim.Snapshot()); }, kWaitMs);
}

// Telegrams sent so far, the level telegrams (which go out all the time) left out.
std::size_t SentBesidesLevels(const SimSnapshot& s)
{
    std::size_t n = 0;
    for (const auto& [name, count] : s.sent)
        n += name == "LevelMeterData" ? 0 : count;
    return n;
}

// What a server says during a working session, step by step, each sent before the
// next goes out.
void PlayWorkingSession(SimServer& sim)
{
    auto step = [&](const std::function<void()>& action) {
        const std::size_t before = SentBesidesLevels(sim.Snapshot());
        action();
        if (!Pump(sim, [&](const SimSnapshot& s) { return SentBesidesLevels(s) > before; }))
            Fail("the simulator sent nothing for a step");
    };
    step([&] { sim.Call(2, "0301 555 123", 1001); });
    step([&] { sim.Screen(2, 1); });
    step([&] { sim.SendCommand("", 5, 9, "K\xC3\xB6ln"); });
    step([&] { sim.SendCommand("S1", 11, 0, "AVALS", 1); });
    step([&] { sim.SendCommand("s1", 12, 33, "place"); });
    step([&] { sim.SendCommand("", 11, 0x200, "POAAL"); });
    step([&] { sim.SendCommand("S1", 7, 1, std::string(450, 'L')); });  // LongCommand chunks
    SimScreening screening;
    screening.line = 2;
    screening.callerId = 1001;
    screening.number = "0301 555 123";
    screening.name = "Meier";
    screening.firstName = "Anna";
    screening.town = "K\xC3\xB6ln";
    screening.birthday = 29358.0;
    screening.keyword = "Br\xC3\xBC" "cke";
    screening.info = std::string(300, 'i');
    screening.url = "https://example.invalid/" + std::string(200, 'u');
    screening.userDefined = {"one", "two", "three"};
    screening.rating = 4;
    step([&] { sim.SendScreening(screening); });
    step([&] { sim.Hold(2); });
    step([&] { sim.OnAir(2); });
    step([&] { sim.SendTime(); });
    if (!Pump(sim, [](const SimSnapshot& s) { return s.Sent("LevelMeterData") >= 3; }))
        Fail("no level telegrams");
    step([&] { sim.HangUp(2); });
}

std::vector<BYTE> Capture1(const Session& session)
{
    Capture capture;
    SimConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.admin = session.admin;
    config.rejectVersion = session.rejectVersion;
    config.levelInterval = 20ms;
    config.onTraffic = [&](const SimConfig::Traffic& t) { capture.Add(t); };
    SimServer sim(config);
    std::string error;
    if (!sim.Start(&error))
        Fail(error);

    CComPtr<CVexloCtrl> ctrl = CreateVexloControl();
    ctrl->SetReachabilityCheck([](const std::string&, DWORD&) { return TRUE; });
    ctrl->SetConnectData2("127.0.0.1", static_cast<SHORT>(sim.Port()), "S1", session.studio, 1, 0);
    CComPtr<QuietMeter> meter = MakeComObject<QuietMeter>();
    ctrl->AddLevelMeterControl(static_cast<IDispatch*>(meter.get()));
    LONG code = 0;
    if (!ctrl->Open(&code))
        Fail("Open failed with " + std::to_string(code));
    if (session.rejectVersion) {
        if (!Pump(sim, [](const SimSnapshot& s) { return s.closed >= 1; }))
            Fail("the rejected control stayed connected");
    } else {
        if (!Pump(sim, [](const SimSnapshot& s) { return s.Sent("BChannelInfo") >= 1 && s.Sent("TimeInfo") >= 1; }))
            Fail("the simulator did not answer the opening");
        PlayWorkingSession(sim);
        sim.Stop();  // its close notice ends the stream
    }
    ctrl->Close();
    ctrl = nullptr;
    return capture.Bytes();
}

// The scenes each capture is written with: [0] actions, [1] the event that closes,
// [2] setup without the studio bits.
struct Scene {
    const char* name;
    BYTE actions, closeAt, setup;
};
constexpr Scene kScenes[] = {
    {"plain", 0x00, 0xFF, 0x00},
    {"mixed", 0xE4, 0x05, 0x10},          // pump, send, ReqLineInfo, nothing; Close at event 5
    {"reqlineinfo", 0x55, 0xFF, 0x44},    // ReqLineInfo on every event; place 1; modal pumps
    {"pumps", 0xFF, 0x02, 0x70},          // nested pumps; the meter removes itself
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: capture_seeds DIR\n");
        return 2;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    const std::string config = (fs::temp_directory_path() / ("vexlo-capture-" + std::to_string(getpid()))).string();
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    SetMessageBoxHook([](const std::string&, UINT type) { return DefaultMessageBoxAnswer(type); });

    const Session sessions[] = {
        {"touch", false, false, 255, 0},
        {"admin", true, false, 1, 2},
        {"rejected", false, true, 255, 0},
    };
    for (const Session& session : sessions) {
        const std::vector<BYTE> stream = Capture1(session);
        for (const Scene& scene : kScenes) {
            std::vector<BYTE> seed = {scene.actions, scene.closeAt, static_cast<BYTE>(scene.setup | session.sceneStudio)};
            seed.insert(seed.end(), stream.begin(), stream.end());
            const fs::path file = dir / (std::string(session.name) + "-" + scene.name);
            std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()),
                                                        static_cast<std::streamsize>(seed.size()));
            std::printf("%s: %zu bytes\n", file.c_str(), seed.size());
        }
    }
    std::error_code ec;
    fs::remove_all(config, ec);
    return 0;
}
