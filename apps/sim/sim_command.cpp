/*
 * Checks the options, builds a SimConfig from them and runs the server until a signal or the end
 * of the duration. RunSimCommand reports unusable options with 2 before RunSim starts anything;
 * RunSim returns 1 if the server does not start. The server's log, the step reader's errors and
 * the start and stop lines share one mutex so that lines stay whole. The step reader works on its
 * own thread with a reference to the server, so it has to end before the server does.
 */
#include "apps/sim/sim_command.h"

#include "apps/sim/sim_capture.h"
#include "apps/sim/stop_signals.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

// The last colon separates the port. address and port are set only on success, and the address
// text itself is not checked here.
bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port, std::string& error)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        error = "expected ADDR:PORT, e.g. 127.0.0.1:7000";
        return false;
    }
    unsigned value = 0;
    const char* begin = text.data() + colon + 1;
    const char* end = text.data() + text.size();
    const auto [p, ec] = std::from_chars(begin, end, value);
    // from_chars stops at the first character that is no digit, so "70x" is caught by p != end.
    // The range is checked before the cast, which would turn 65536 into 0.
    if (ec != std::errc() || p != end || value > 65535) {
        error = "port must be 0 to 65535";
        return false;
    }
    address = text.substr(0, colon);
    port = static_cast<uint16_t>(value);
    return true;
}

namespace {

// A value of a list option that is out of range: "--studios: values must be 0 to 255".
struct BadValue {
    // The complete message with the option's name; RunSimCommand hands it on as usageError.
    std::string what;
};

std::vector<BYTE> Bytes(const std::vector<int>& values, const char* what)
{
    std::vector<BYTE> bytes;
    for (int v : values) {
        if (v < 0 || v > 255)
            throw BadValue{std::string(what) + ": values must be 0 to 255"};
        bytes.push_back(static_cast<BYTE>(v));
    }
    return bytes;
}

// An empty list keeps the positions already set. A shorter list clears the rest: 3,4 gives places
// 1 and 2 the positions 3 and 4 and all later places 0.
void Positions(const std::vector<int>& values, std::array<BYTE, kPlaceCount>& positions, const char* what)
{
    if (values.empty())
        return;
    // Checked before the loop, which would otherwise write past the end of the array.
    if (values.size() > kPlaceCount)
        throw BadValue{std::string(what) + ": at most 10 positions (places 1 to 10)"};
    positions.fill(0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] < 0 || values[i] > 12)
            throw BadValue{std::string(what) + ": positions must be 0 (none) to 12"};
        positions[i] = static_cast<BYTE>(values[i]);
    }
}

// One step, now.
void RunStepNow(SimServer& server, const SimStep& step)
{
    // The step's time is not looked at here; whoever calls this has decided that it is due.
    switch (step.kind) {
    case SimStep::Kind::Call: server.Call(step.line, step.number, step.callerId, step.place); break;
    case SimStep::Kind::Screen: server.Screen(step.line, step.place); break;
    case SimStep::Kind::Hold: server.Hold(step.line); break;
    case SimStep::Kind::OnAir: server.OnAir(step.line); break;
    case SimStep::Kind::HangUp: server.HangUp(step.line); break;
    case SimStep::Kind::Command: server.SendCommand(step.screener, step.command, step.parameter, step.text); break;
    case SimStep::Kind::Time: server.SendTime(); break;
    }
}

// Reads steps from a descriptor, one a line in the scenario format ("at TIME" may be
// left out and is not waited for: a step runs when its line is read), until the end
// of input or until stopped. A bad line is reported and skipped.
class StepReader {
public:
    // The thread starts inside the constructor and keeps references to server, err and lock, so
    // these must outlive the reader.
    StepReader(SimServer& server, int fd, std::ostream& err, std::mutex& lock)
        : m_thread([this, &server, fd, &err, &lock] { Run(server, fd, err, lock); })
    {
    }
    // Without input the join takes at most about the 100 ms of one poll; a step that is running is
    // finished first.
    ~StepReader()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    void Run(SimServer& server, int fd, std::ostream& err, std::mutex& lock)
    {
        std::string pending;
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            // The timeout brings the loop back to m_stop even when no input comes.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // End of input or a lasting error ends only this thread; the server runs on. An
            // interrupted or empty read is tried again.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return;
            if (n < 0)
                continue;
            // A read can end in the middle of a line. The rest waits in pending, and a step runs
            // once its newline has arrived.
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                Step(server, line, err, lock);
            }
        }
    }

    static void Step(SimServer& server, std::string line, std::ostream& err, std::mutex& lock)
    {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            return;
        // Tells whether the line brings its own time, in upper or lower case; the length is tested
        // first so that the three characters exist.
        const bool timed = line.size() >= first + 3 && (line[first] == 'a' || line[first] == 'A') &&
                           (line[first + 1] == 't' || line[first + 1] == 'T') && line[first + 2] == ' ';
        // The parser expects a time, so a line without one gets "at 0s " in front.
        std::istringstream in(timed ? line : "at 0s " + line);
        std::string error;
        // The line is parsed as a whole before any of it runs, so a line with an error has no
        // effect on the server.
        auto steps = ParseScenario(in, error);
        if (!steps) {
            std::lock_guard guard(lock);
            err << "vexlo sim: step \"" << line << "\": " << error << "\n" << std::flush;
            return;
        }
        for (const SimStep& step : *steps)
            RunStepNow(server, step);
    }

    // Declared before m_thread because members are initialised in this order and the thread reads
    // it at once.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

// A raw string: its line breaks are printed as they stand, including the one right after the
// opening parenthesis.
const char* const kSimCommandHelp = R"(
The simulator answers as a TALMO Touch server: ModuleVersion (accepted, then ServerKind;
--admin adds a StudioList), PlaceConfigRequest, KonstantenRequest (with the requester's
screener number), BChannelRequest (all 16 B channels), TimeRequest (the local time),
ScreenerNumber and ScreenerNumberCheck (a number two workstations use is reported to
both; otherwise an empty report), Command (relayed to the other workstations whose
screener number matches; empty number: to all others), screening information (relayed
in order to the other workstations), CallerIdAssignment (the line's B channel takes the
caller id; the others get CallerIdNotice). LevelMeterData goes out 10 times a second to
the workstations that subscribed with CMD_LEVEL_METER_SWITCH 0.

Raw line states in BChannelInfo: 0 free, 1 ringing, 16+k ringing at the place with
first-kind position k, 2 with a screener, 32+k screened at the place with second-kind
position k, 3 waiting for air, 4 on air. A line keeps its B channel after a hang-up,
in state 0. Default places: place p has first- and second-kind position p.

Log: one line per telegram, "<-" received, "->" sent, "++"/"--" connections, "**"
scenario steps, "!!" problems (a malformed record closes only that workstation).
The first line is always "vexlo sim listening on ADDR:PORT".

--capture FILE writes every workstation's connection as a pcap file (synthetic Ethernet,
IPv4 and TCP headers around the bytes as they passed the sockets), for Wireshark, tshark
or vexlo decode --pcap.
)";

int RunSim(SimConfig config, std::optional<double> duration, bool quiet, std::ostream& out, std::ostream& err,
           int stepsFd)
{
    // Shared with the log callback, so the mutex lives as long as any copy of the callback. The
    // stream is held by reference and has to outlive it too.
    auto lock = std::make_shared<std::mutex>();
    // When quiet, config.log stays as the caller set it.
    if (!quiet)
        config.log = [lock, &out](const std::string& line) {
            std::lock_guard guard(*lock);
            out << line << "\n" << std::flush;
        };
    // A log reader that went away must not end the simulator: writes then just fail.
    ::signal(SIGPIPE, SIG_IGN);
    // One descriptor per workstation: as many as the hard limit allows.
    const rlim_t wanted = static_cast<rlim_t>(config.maxConnections) + 64;
    // Only a limit that is too low is touched: 1024 workstations need 1088, and the 64 extra are
    // for other descriptors.
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
        // A process may raise its soft limit up to the hard limit without privileges. If that is
        // less than wanted, the simulator starts all the same.
        files.rlim_cur = std::min(files.rlim_max, wanted);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Set up before the server and the step reader, since a new thread inherits the signal mask of
    // the thread that creates it.
    BlockedStopSignals signals;
    SimServer server(std::move(config));
    std::string error;
    if (!server.Start(&error)) {
        err << "vexlo sim: " << error << "\n";
        return 1;
    }
    {
        // The block gives the lock back before the wait below; otherwise every log line would be
        // held up until the end.
        std::lock_guard guard(*lock);
        out << "vexlo sim listening on " << server.Address() << ":" << server.Port() << "\n" << std::flush;
    }
    std::optional<StepReader> steps;
    if (stepsFd >= 0)
        steps.emplace(server, stepsFd, err, *lock);
    const bool signalled = signals.Wait(duration);
    // Joins the reader's thread before the server stops, so no step reaches a stopped server.
    steps.reset();
    server.Stop();
    // Taken after Stop, so that lines logged during the shutdown can still get the lock.
    std::lock_guard guard(*lock);
    out << "vexlo sim stopped" << (signalled ? "" : " (duration over)") << "\n" << std::flush;
    return 0;
}

int RunSimCommand(const SimCommandOptions& o, std::string& usageError)
{
    SimConfig config;
    std::string error;
    if (!ParseListenAddress(o.listen, config.address, config.port, error)) {
        usageError = "--listen: " + error;
        return 2;
    }
    config.rejectVersion = o.rejectVersion;
    config.admin = o.admin;
    try {
        // An empty list leaves the configuration's own studio ids in place.
        if (!o.studios.empty())
            config.studioIds = Bytes(o.studios, "--studios");
        Positions(o.firstKind, config.firstKindPosition, "--first-kind");
        Positions(o.secondKind, config.secondKindPosition, "--second-kind");
    } catch (const BadValue& bad) {
        usageError = bad.what;
        return 2;
    }
    // The marker is optional so that a given 0 differs from no marker at all.
    if (o.studioMarker)
        config.studioListMarker = static_cast<BYTE>(*o.studioMarker);
    config.bChannels = static_cast<BYTE>(o.bChannels);
    config.forwardingLines = static_cast<BYTE>(o.forwardingLines);
    config.vipLines = static_cast<BYTE>(o.vipLines);
    if (!o.scenario.empty()) {
        std::ifstream in(o.scenario);
        auto steps = in ? ParseScenario(in, error) : std::nullopt;
        if (!in)
            error = "cannot read it";
        if (!steps) {
            usageError = "--scenario: " + o.scenario + ": " + error;
            return 2;
        }
        config.scenario = std::move(*steps);
    }
    config.scenarioFromStart = o.scenarioFromStart;
    config.logLevelMeters = o.logLevels;
    config.maxConnections = o.maxWorkstations;
    // Opened after the other options have been checked, because opening truncates the file: a
    // mistake in another option leaves an old capture as it was.
    if (!o.capture.empty()) {
        // A SimCapture holds mutexes and cannot be copied, so the callback shares it. The file is
        // closed when the last copy of the callback goes.
        auto capture = std::make_shared<SimCapture>();
        if (!capture->Open(o.capture, &error)) {
            usageError = "--capture: " + error;
            return 2;
        }
        config.onStream = [capture](const SimStreamEvent& event) { (*capture)(event); };
    }
    return RunSim(std::move(config), o.duration, o.quiet, std::cout, std::cerr, o.stepsFromStdin ? STDIN_FILENO : -1);
}
