// Regaining the server: after a connection the workstation did not close itself ends,
// `vexlo web` opens it again by itself, with a growing pause between the tries (1, 2,
// 4 ... 30 s, each with jitter so that many desks do not all come back at the same
// moment). The control knows nothing of it: it is the workstation opening the link as
// a user would. Also here: the calls that sent telegrams, kept so that the telegrams
// the server never confirmed can be offered again as the calls that made them.
// CReconnector and CSentCalls: the control's thread only. CReconnectTimer: any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The pause before try number attempt (1 the first): 1 s, 2 s, 4 s, ... never more than
// 30 s, times a factor from 0.8 to 1.2 given by unit (0 <= unit < 1), and at most 30 s.
std::chrono::milliseconds ReconnectDelay(int attempt, double unit);

// One pending wake-up on a thread of its own: fire runs there when the pause is over
// (it should only post work elsewhere). Arm replaces a pending one.
class CReconnectTimer {
public:
    explicit CReconnectTimer(std::function<void()> fire);
    ~CReconnectTimer();  // Stop()
    CReconnectTimer(const CReconnectTimer&) = delete;
    CReconnectTimer& operator=(const CReconnectTimer&) = delete;

    void Arm(std::chrono::milliseconds delay);
    void Cancel();
    bool Armed() const;
    // Cancels and ends the thread; a fire that runs now is waited for.
    void Stop();

private:
    void Run();

    std::function<void()> m_fire;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::chrono::steady_clock::time_point> m_due;
    bool m_stopping = false;
    std::thread m_thread;
};

// The workstation's reconnecting. It sees the user's Open and Close, and the events;
// it opens through the same host as the page does.
class CReconnector {
public:
    struct Hooks {
        // Makes one call of the host on the control's thread; its reply object.
        std::function<nlohmann::ordered_json(const nlohmann::ordered_json& call)> call;
        // A line for the event streams and the snapshot ({"reconnect": {...}}).
        std::function<void(const nlohmann::ordered_json& line)> publish;
        // Queues work for the control's thread from the timer's; false once it ended.
        std::function<bool(std::function<void()>)> post;
        // Jitter, 0 <= value < 1.
        std::function<double()> random;
        // Milliseconds since 1970, for the page's countdown.
        std::function<int64_t()> now;
    };

    CReconnector(bool enabled, Hooks hooks);
    ~CReconnector();  // Stop()

    // A call the page (or a script) made and its reply: Open and Close are the user's
    // choice, and end any waiting.
    void OnUserCall(const std::string& method, const nlohmann::ordered_json& reply);
    // Every event object of the host.
    void OnEvent(const nlohmann::ordered_json& event);
    // Tries at once instead of waiting out the pause; false when nothing was waiting.
    bool Now();
    // {"enabled", "waiting", "attempt", "delayMs", "dueAt", "lastError"}; the line
    // published after a try that opened the connection also has "regained": true.
    nlohmann::ordered_json State() const;
    // Ends the timer; nothing more is tried.
    void Stop();

private:
    void Wait();     // arms the next pause
    void Attempt();  // one try, on the control's thread
    // regained: the line says that this try opened the connection.
    void Publish(bool regained = false);

    const bool m_enabled;
    Hooks m_hooks;
    CReconnectTimer m_timer;
    bool m_everOpen = false;  // an Open of the user's succeeded: there is something to regain
    bool m_waiting = false;
    bool m_trying = false;
    int m_attempt = 0;  // tries made since the loss
    int64_t m_delayMs = 0;
    int64_t m_dueAt = 0;
    std::string m_lastError;
};

// The sending calls of the last while (SendCommand, SendScreeningInfo, SendScreeningInfo2)
// with the time they ended, as OLE dates in local time like the control's record of
// when it handed a telegram to the link. Groups a list of unconfirmed telegrams by the
// call that sent them: [{"call": {...} or null, "kind", "telegrams", "sent", "resent"}].
class CSentCalls {
public:
    static constexpr std::size_t kKept = 500;

    // A call and its reply object, as they went by, with when the call ended.
    void OnCall(const nlohmann::ordered_json& call, const nlohmann::ordered_json& reply, double endedOle);
    // Groups unconfirmed (the close line's "unconfirmed"); kept for Resend.
    nlohmann::ordered_json Group(const nlohmann::ordered_json& unconfirmed);
    // The groups of the last Group.
    const nlohmann::ordered_json& Groups() const { return m_groups; }
    // The call of group index to make again; nullopt when it has none.
    std::optional<nlohmann::ordered_json> Resend(std::size_t index) const;
    // The group's call was made again and sent.
    void MarkResent(std::size_t index);

private:
    struct Sent {
        nlohmann::ordered_json call;
        std::string family;  // "Command" or "Screening"
        double ended = 0;
    };
    std::deque<Sent> m_calls;
    nlohmann::ordered_json m_groups = nlohmann::ordered_json::array();
};

// Now as an OLE automation date in local time.
double NowAsOleDate();
