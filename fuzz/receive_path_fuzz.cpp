// Arbitrary bytes from a server through the whole receive path: a real control opens
// its real TCP/IP link to a loopback peer played here, the peer writes the bytes into
// the connection, the connection thread reads them as records and queues what they
// carry, and the control's pump handles every telegram and raises its events to a
// sink whose handlers call the control back (Close, a nested message pump,
// ReqLineInfo, SendCommand, Open from the closed event), as a host's handlers may.
//
// Input: three bytes that set the scene, then the byte stream of the server.
//   [0] the sink's action for event n: bits 2*(n % 4) of it, 0 nothing, 1 ReqLineInfo,
//       2 SendCommand, 3 a nested pump
//   [1] the event at which the sink calls Close (unless its 64 calls into the
//       control are used up by then)
//   [2] bits 0-1 the studio id (255, 254, 1, 7), bits 2-3 the place id (0..3),
//       bit 4 a level meter is registered, bit 5 it removes itself when called,
//       bit 6 the message box pumps the thread's messages as a modal loop does,
//       bit 7 the sink opens again from its first TcpIpConnectionClosed; the peer
//       then ends that second connection with a close notice at once
//
// Deterministic: behind the server's bytes the peer writes 0x01 bytes. Nine of them
// at a record boundary are a close notice (notice 0x01010101); a record cut short
// takes what it still needs and is followed by such a boundary, or turns out to be
// garbage when its lengths are read. Either way the connection ends where the bytes
// say, never at a moment the peer chose. The control's thread pumps its messages
// only once the connection has ended, so the receive queue holds the same telegrams
// in the same order every time. Nothing sleeps and nothing waits for a time-out;
// every wait has a deadline, and one that runs out is a hang: abort.
//
// Checked: no sanitizer finding, the control raises TcpIpConnectionClosed exactly
// once per Open (the sink's own Open included), the link is neither open nor connected afterwards, and the control's
// thread comes to rest.
#include "control/typelib.h"
#include "control/vexlo_ctrl.h"
#include "platform/com/com.h"
#include "platform/loop/message_queue.h"
#include "platform/ui/messagebox.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWaitMs = 10000;             // far beyond any honest run: a hang
// 0x01 bytes behind the input: enough to complete the longest record the stream can
// carry (a raw telegram of 65535 bytes behind its 18 bytes of heads), then nine more
// for the close notice that must follow it.
constexpr std::size_t kTrailer = 9 + 1 + 8 + 65535 + 9;
constexpr int kMaxCallbacks = 64;          // the sink's calls into the control per input
constexpr int kMaxDepth = 3;               // events raised inside the sink's own calls

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "receive_path_fuzz: %s\n", what);
    std::abort();
}

// ---- The scene -------------------------------------------------------------------------

struct Scene {
    BYTE actions = 0;
    BYTE closeAt = 0xFF;
    BYTE studio = 255;
    BYTE place = 0;
    bool meter = false;
    bool meterRemovesItself = false;
    bool modalPumps = false;
    bool reopens = false;
};

Scene ReadScene(const uint8_t* data, size_t size)
{
    Scene s;
    const auto at = [&](size_t i) -> BYTE { return i < size ? data[i] : 0; };
    s.actions = at(0);
    s.closeAt = at(1);
    const BYTE setup = at(2);
    static constexpr BYTE kStudios[] = {255, 254, 1, 7};
    s.studio = kStudios[setup & 3];
    s.place = static_cast<BYTE>((setup >> 2) & 3);
    s.meter = (setup & 0x10) != 0;
    s.meterRemovesItself = (setup & 0x20) != 0;
    s.modalPumps = (setup & 0x40) != 0;
    s.reopens = (setup & 0x80) != 0;
    return s;
}

// ---- The host's objects ----------------------------------------------------------------

// The host's event sink: counts the closed events and calls the control back.
class CallingBackSink final : public CUnknownImpl<IDispatch> {
public:
    CallingBackSink(CVexloCtrl& ctrl, const Scene& scene) : m_ctrl(ctrl), m_scene(scene) {}

    HRESULT GetIDsOfNames(const char* const*, UINT, DISPID*) override { return E_NOTIMPL; }

    HRESULT Invoke(DISPID id, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        if (id == eventidTcpIpConnectionClosed && ++closedEvents == 1 && m_scene.reopens) {
            LONG error = 0;
            if (!m_ctrl.Open(&error))
                Fail("Open from the closed event failed");
            reopened = true;
        }
        const int n = m_events++;
        if (m_depth >= kMaxDepth || m_callbacks >= kMaxCallbacks)
            return S_OK;
        ++m_depth;
        CallBack(n);
        --m_depth;
        return S_OK;
    }

    int closedEvents = 0;
    bool reopened = false;

private:
    void CallBack(int n)
    {
        ++m_callbacks;
        switch ((m_scene.actions >> (2 * (n % 4))) & 3) {
        case 1: m_ctrl.ReqLineInfo(); break;
        case 2: m_ctrl.SendCommand(5, n, "from the sink"); break;
        case 3: DispatchPendingMessages(); break;
        default: break;
        }
        if (n == m_scene.closeAt)
            m_ctrl.Close();
    }

    CVexloCtrl& m_ctrl;
    const Scene& m_scene;
    int m_events = 0;
    int m_depth = 0;
    int m_callbacks = 0;
};

// A level meter of the host; it may take itself off the control while being called.
class SelfRemovingMeter final : public CUnknownImpl<IDispatch> {
public:
    SelfRemovingMeter(CVexloCtrl& ctrl, bool removeItself) : m_ctrl(ctrl), m_removeItself(removeItself) {}

    HRESULT GetIDsOfNames(const char* const*, UINT, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        if (m_removeItself)
            m_ctrl.RemoveLevelMeterControl(static_cast<IDispatch*>(this));
        return S_OK;
    }

protected:
    void* QueryExtraInterface(REFIID riid) override
    {
        return riid == DIID_VexloLevelMeter ? static_cast<IDispatch*>(this) : nullptr;
    }

private:
    CVexloCtrl& m_ctrl;
    bool m_removeItself;
};

// ---- The server's end ------------------------------------------------------------------

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

    // Closes with a reset: neither side keeps the connection in TIME_WAIT, which a
    // few thousand connections a second would otherwise pile up.
    void Abort()
    {
        if (m_fd < 0)
            return;
        linger l{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// The listening socket on a free loopback port, made once per process.
class Server {
public:
    Server() : m_listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        const int fd = m_listener.get();
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            Fail("cannot listen on 127.0.0.1");
        m_port = ntohs(a.sin_port);
    }

    int Listener() const { return m_listener.get(); }
    uint16_t Port() const { return m_port; }

private:
    Descriptor m_listener;
    uint16_t m_port = 0;
};

Server& TheServer()
{
    static Server server;
    return server;
}

bool WaitFor(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    int n;
    do {
        n = poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// Writes the stream and the trailer of 0x01 bytes, and reads (and drops) what the
// control sends, until the control closes its end: by then its connection thread has
// queued every telegram and closed report it will. The control stops reading where
// its connection ends; what it has not read is dropped with its socket.
void Serve(int fd, const uint8_t* stream, size_t size)
{
    static const std::vector<uint8_t> ones(kTrailer, 0x01);
    size_t written = 0;
    size_t trailer = 0;
    bool writing = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline)
            Fail("the control did not end the connection");
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 100) < 0 && errno != EINTR)
            Fail("poll");
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            uint8_t buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return;  // closed (or reset): the connection thread is done
        }
        if (writing && (p.revents & POLLOUT)) {
            const bool inStream = written < size;
            const uint8_t* from = inStream ? stream + written : ones.data() + trailer;
            const size_t count = inStream ? size - written : kTrailer - trailer;
            const ssize_t n = send(fd, from, count, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                (inStream ? written : trailer) += static_cast<size_t>(n);
            // All written, or the control has gone: only its end is still to come.
            if (trailer == kTrailer || (n < 0 && errno != EAGAIN && errno != EINTR))
                writing = false;
        }
    }
}

// Accepts the control's connection and serves it the stream.
void ServeNextConnection(const uint8_t* stream, size_t size)
{
    Server& server = TheServer();
    if (!WaitFor(server.Listener(), POLLIN, kWaitMs))
        Fail("no connection from the control");
    Descriptor peer(accept4(server.Listener(), nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0)
        Fail("accept");
    Serve(peer.get(), stream, size);
    peer.Abort();
}

// ---- Once per process ------------------------------------------------------------------

void SetUpProcess()
{
    // Settings in a folder of our own, written once: every input's Open reads them.
    std::string dir = (std::filesystem::temp_directory_path() / "vexlo-fuzz-XXXXXX").string();
    if (!mkdtemp(dir.data()))
        Fail("mkdtemp");
    static const std::string root = dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);

    // The host gives the port as a short; one above 32767 goes negative.
    CComPtr<CVexloCtrl> ctrl = CreateVexloControl();
    ctrl->SetConnectData2("127.0.0.1", static_cast<SHORT>(TheServer().Port()), "S1", 255, 1, 0);
}

bool g_modalPumps = false;

int ModalMessageBox(const std::string&, UINT type)
{
    // A modal loop keeps dispatching the thread's messages while the box is open.
    if (g_modalPumps)
        DispatchPendingMessages();
    return DefaultMessageBoxAnswer(type);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    SetUpProcess();
    SetMessageBoxHook(ModalMessageBox);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Scene scene = ReadScene(data, size);
    const size_t skip = size < 3 ? size : 3;
    g_modalPumps = scene.modalPumps;

    CComPtr<CVexloCtrl> ctrl = CreateVexloControl();
    ctrl->SetReachabilityCheck([](const std::string&, DWORD&) { return TRUE; });
    ctrl->SetSleepFunction([](DWORD) {});  // a Pause would hold the thread up to 5 s
    ctrl->SetScreenerNumber("S1");
    ctrl->SetStudioId(scene.studio, scene.place);

    CComPtr<CallingBackSink> sink = MakeComObject<CallingBackSink>(*ctrl, scene);
    CComPtr<IConnectionPoint> events;
    DWORD cookie = 0;
    if (FAILED(ctrl->FindConnectionPoint(DIID__DVexloEvents, events.Put())) ||
        FAILED(events->Advise(static_cast<IDispatch*>(sink.get()), &cookie)))
        Fail("cannot connect the sink");
    CComPtr<SelfRemovingMeter> meter = MakeComObject<SelfRemovingMeter>(*ctrl, scene.meterRemovesItself);
    if (scene.meter)
        ctrl->AddLevelMeterControl(static_cast<IDispatch*>(meter.get()));

    LONG error = 0;
    if (!ctrl->Open(&error))
        Fail("Open failed");
    ServeNextConnection(data + skip, size - skip);

    // Every telegram is queued now: the control handles them all, its closed report
    // among them, with the thread's messages.
    if (!PumpMessagesUntil([&] { return sink->closedEvents > 0; }, kWaitMs))
        Fail("no TcpIpConnectionClosed");
    if (sink->reopened) {
        // The rest of the first connection's reports must not end this one.
        ServeNextConnection(nullptr, 0);
        if (!PumpMessagesUntil([&] { return sink->closedEvents > 1; }, kWaitMs))
            Fail("no TcpIpConnectionClosed for the second connection");
    }
    for (int turns = 0; WaitFor(GetMessageQueueFd(), POLLIN, 0); ++turns) {
        if (turns > 10000)
            Fail("the control's thread does not come to rest");
        DispatchPendingMessages();
    }
    if (sink->closedEvents != (sink->reopened ? 2 : 1))
        Fail("TcpIpConnectionClosed more than once per Open");
    if (ctrl->IsOpen() || ctrl->GetInterface().IsConnected())
        Fail("the link still counts as open after its end was reported");

    ctrl->Close();
    events->Unadvise(cookie);
    events = nullptr;
    ctrl = nullptr;
    return 0;
}
