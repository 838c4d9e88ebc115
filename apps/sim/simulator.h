// A TALMO Touch server simulator for development, demos and tests: listens on TCP,
// serves any number of workstations (controls) with the record protocol, answers their
// requests as a server would, relays between them and plays simulated calls.
// However a connection ends (the workstation's close notice, its end of stream, a
// reset, a send to it that fails, the simulator's stop), the records it sent before
// are logged and handled first, and the simulator then closes its side at once.
// All sockets and all state belong to one server thread that Start() creates; every
// public method may be called from any thread (events are queued to the server
// thread, queries read a snapshot under a lock). The callbacks of SimConfig run in
// the server thread.
#pragma once

#include "apps/sim/sim_scenario.h"
#include "control/state.h"
#include "platform/base/types.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class CBasicTelegram;

// The byte streams as they pass the simulator's sockets, for a capture.
struct SimStreamEvent {
    enum class Kind {
        Accepted,  // a workstation connected
        Received,  // what one receive got from it
        Sent,      // what one send handed to its socket
        Ended,     // the simulator ended the connection
    } kind = Kind::Accepted;
    int workstation = 0;
    std::array<BYTE, 4> serverAddress{}, workstationAddress{};  // first octet first
    uint16_t serverPort = 0, workstationPort = 0;
    std::span<const BYTE> bytes;  // Received, Sent; valid during the call only
};

// Raw line states the simulator puts into BChannelInfo, chosen so that the control's
// mapping to the host's view makes sense:
// - 1 ringing and 16 + k ringing at the place whose first-kind position is k: a
//   workstation of that place sees 1, one of another first-kind place 16 + k, a place
//   with a first-kind position sees the unplaced 1 as 16;
// - 2 with a screener and 32 + k screened at the place with second-kind position k:
//   that place sees 2, a second-kind place sees the unplaced 2 as 32;
// - 3 and 4 lie outside both families and reach every host unchanged.
inline constexpr BYTE kSimStateFree = 0;       // no call; the line stays on its B channel
inline constexpr BYTE kSimStateRinging = 1;    // a call arrived, nobody has it yet
inline constexpr BYTE kSimStateScreening = 2;  // a screener talks to the caller
inline constexpr BYTE kSimStateWaiting = 3;    // screened, waiting to go on air
inline constexpr BYTE kSimStateOnAir = 4;      // on air
inline constexpr BYTE kSimFirstKindBase = 16;  // + k: ringing at a place
inline constexpr BYTE kSimSecondKindBase = 32; // + k: screened at a place

struct SimConfig {
    std::string address = "127.0.0.1";  // dotted IPv4 address (or "localhost")
    uint16_t port = 7000;               // 0: any free port; Port() tells which

    bool rejectVersion = false;  // answer ModuleVersion with VersionRejected
    bool admin = false;          // "TALMO Touch Admin": ServerKind 1 and a StudioList
    std::vector<BYTE> studioIds{1, 2, 3, 4, 5, 6, 7, 8};
    std::optional<BYTE> studioListMarker;  // byte behind the ids in StudioList

    // PlaceConfig: per place 1 to 10 the first-kind and second-kind position.
    std::array<BYTE, kPlaceCount> firstKindPosition{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::array<BYTE, kPlaceCount> secondKindPosition{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

    // KonstantenReply.
    BYTE bChannels = 30;
    BYTE forwardingLines = 2;
    BYTE vipLines = 4;

    // LevelMeterData to subscribed workstations: 10 per second.
    std::chrono::milliseconds levelInterval{100};

    // Scripted steps. Their clock starts when the first workstation connects, or at
    // Start() when scenarioFromStart is set.
    std::vector<SimStep> scenario;
    bool scenarioFromStart = false;

    // Workstations served at once; one more is accepted and closed at once.
    std::size_t maxConnections = 1024;
    // Bytes waiting to be sent to one workstation before it counts as stuck and is
    // disconnected.
    std::size_t maxOutputBytes = 4 * 1024 * 1024;

    // One readable line per telegram received or sent and per connection event; null:
    // no log. LevelMeterData is logged only with logLevelMeters (10 lines a second).
    std::function<void(const std::string&)> log;
    bool logLevelMeters = false;

    // Every telegram received from or sent to a workstation, with its catalogue name;
    // telegram is null for a close notice. The telegram is valid during the call only.
    struct Traffic {
        bool received = false;  // true: from the workstation, false: to it
        int workstation = 0;
        std::string name;
        const CBasicTelegram* telegram = nullptr;
    };
    std::function<void(const Traffic&)> onTraffic;

    // Every accept, receive, send and end of a workstation's connection, in the
    // server thread (`vexlo sim --capture` writes them to a capture file).
    std::function<void(const SimStreamEvent&)> onStream;
};

// A connected workstation as the simulator knows it.
struct SimWorkstation {
    int id = 0;                  // 1, 2, ... in order of connection
    std::string peer;            // "127.0.0.1:41234"
    std::string computerName;    // from CMD_LINK_HELLO (UTF-8)
    std::string screenerNumber;  // last one it sent (UTF-8)
    bool levelMeters = false;    // subscribed with CMD_LEVEL_METER_SWITCH 0
    bool versionAccepted = false;
};

// What the simulator has seen and done so far.
struct SimSnapshot {
    std::map<std::string, std::size_t> received;  // telegrams by name, all workstations
    std::map<std::string, std::size_t> sent;
    std::size_t accepted = 0;    // connections accepted
    std::size_t closed = 0;      // connections ended
    std::size_t badRecords = 0;  // connections closed for a malformed record
    std::size_t stepsDone = 0;   // scenario steps executed (or API events applied)
    std::vector<SimWorkstation> workstations;  // connected now
    BChannelTable bChannels;

    std::size_t Received(const std::string& name) const;
    std::size_t Sent(const std::string& name) const;
    const SimWorkstation* Find(int id) const;
};

// Screening information the server sends to every workstation: ScreeningInfo (marker
// 2), ScreeningUserData, ScreeningText and ScreeningUrl, in that order. Texts UTF-8.
struct SimScreening {
    int line = 1;  // 1..16 as sent
    LONG callerId = 0;
    std::string number, name, firstName, town, zip, street, district;
    BYTE mood = 0, sex = 0, rating = 0;
    DATE birthday = 0.0;
    std::string keyword, info, url;
    std::array<std::string, 3> userDefined;
    LONG flags = 0;
};

class SimServer {
public:
    explicit SimServer(SimConfig config = {});
    ~SimServer();  // Stop()

    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Binds, listens and starts the server thread. False with a reason ("bind
    // 127.0.0.1:7000: Address already in use") when it cannot. Once only.
    bool Start(std::string* error = nullptr);
    // Handles what every workstation has sent by now, sends each a close notice
    // (reason 0), closes all sockets and joins the server thread; bounded (nothing
    // waits for a peer). Idempotent.
    void Stop();

    uint16_t Port() const;           // the bound port, after Start
    const std::string& Address() const;

    // Simulated calls; lines 1..16. The state change goes to every workstation as a
    // BChannelInfo for the B channel that carries the line.
    // Call: a call arrives on a free line and rings (place 1..10: at that place).
    // callerId absent: the simulator numbers calls from 1000.
    void Call(int line, const std::string& number, std::optional<LONG> callerId = std::nullopt, int place = 0);
    void Screen(int line, int place = 0);
    void Hold(int line);
    void OnAir(int line);
    void HangUp(int line);

    // Command (LongCommand when the text exceeds 200 bytes) to the workstations whose
    // screener number equals screener without regard to case; empty: to all. place
    // goes into header byte 0 (commands 11 "AVALS"/"PTS" address a place by it).
    void SendCommand(const std::string& screener, BYTE command, LONG parameter, const std::string& text,
                     BYTE place = 0);
    void SendScreening(const SimScreening& screening);
    void SendTime();  // TimeInfo with the current time to every workstation

    // Runs steps from now on, in place of any scenario still running.
    void PlayScenario(std::vector<SimStep> steps);

    SimSnapshot Snapshot() const;
    // Waits until done(snapshot) holds, or the timeout passes; false then.
    bool WaitFor(const std::function<bool(const SimSnapshot&)>& done, std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// The current local time as an OLE automation date.
DATE OleDateNow();
