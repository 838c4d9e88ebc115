// A workstation stand-in for the simulator's tests: a loopback TCP client that speaks
// records, sends telegrams and waits (with deadlines) for the ones it expects.
// One thread; owns its socket.
#pragma once

#include "control/messages.h"
#include "telegram/basic_telegram.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

class RecordClient {
public:
    // Connects to 127.0.0.1:port; Connected() tells whether that worked.
    explicit RecordClient(uint16_t port);
    ~RecordClient();
    RecordClient(const RecordClient&) = delete;
    RecordClient& operator=(const RecordClient&) = delete;

    bool Connected() const { return m_fd >= 0; }

    void Send(const CBasicTelegram& tg);
    void SendBytes(const std::vector<BYTE>& bytes);
    void SendHello(const std::string& computerName);
    // Hello and the six telegrams a control sends on Open (levels: switch 0, else 1).
    void SendOpening(const std::string& screener, bool levels = false);
    // ModuleVersion only: registers the screener number with the simulator.
    void SendModuleVersion(const std::string& screener);

    struct Received {
        std::string name;                          // "" for a close notice
        std::unique_ptr<CQMXStyleTelegram> telegram;  // null for a close notice
        bool closeNotice = false;
        BYTE reason = 0;
    };
    // The next record, or nothing when the deadline passes or the connection ends.
    std::unique_ptr<Received> Next(std::chrono::milliseconds timeout = 5s);
    // Skips records until one with this name arrives; null when none came in time.
    // The names of the skipped ones are appended to skipped, when given.
    std::unique_ptr<CQMXStyleTelegram> WaitFor(const std::string& name, std::chrono::milliseconds timeout = 5s,
                                               std::vector<std::string>* skipped = nullptr);
    // Ends this side's sending (the peer reads the end of stream); reading goes on.
    void ShutdownWrite();
    // Closes with a reset (SO_LINGER 0), as a process that dies with unread input does.
    void Reset();

    // Reads and discards until the peer closes; false when it is still open at the deadline.
    bool WaitClosed(std::chrono::milliseconds timeout = 5s);
    // True once the peer closed the connection (end of stream seen).
    bool PeerClosed() const { return m_bPeerClosed; }
    // True when the peer's stream held something that is not a record.
    bool SawGarbage() const { return m_bGarbage; }

private:
    bool Fill(std::chrono::steady_clock::time_point deadline);

    int m_fd = -1;
    std::vector<BYTE> m_in;
    bool m_bPeerClosed = false;
    bool m_bGarbage = false;
};
