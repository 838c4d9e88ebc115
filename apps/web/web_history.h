// The workstation's caller history: watches the calls, replies and events that pass
// through the workstation and keeps them in the history store (each screening sent or
// received, each line's course, the commands), looks a ringing number up, and answers
// the page's own history calls before the scripting host sees them:
//   HistoryLookup [number]           -> the number's summary, or null
//   HistorySearch [text]             -> the callers whose number or name starts so
//   HistoryCaller [number]           -> {"caller": summary or null, "calls": [...]}
//   HistorySetNote [number, note, marked] -> true
//   HistoryStatus []                 -> the status (see Status)
// It publishes event lines of its own: {"event": "HistoryKnown", "args": [line,
// summary or null]} when a ringing line's number is looked up (null when the line is
// free again), and {"event": "HistoryStatus", "args": [status]} when writing starts
// or stops failing. A failed write never stops the workstation: it is counted and
// shown. Names and numbers are never logged.
// WARNING: the control's thread only.
#pragma once

#include "history/history_store.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct WebHistoryOptions {
    bool enabled = false;  // off: nothing kept, the history calls answer with an error
    std::string path;      // "": DefaultHistoryPath()
    int retentionDays = 365;
    int64_t maxPages = 0;  // a cap on the file (HistoryOptions::maxPages); 0: none
};

class CWebHistory {
public:
    using Publish = std::function<void(const std::string& line)>;
    using Clock = std::function<int64_t()>;  // milliseconds since 1970

    CWebHistory(WebHistoryOptions options, Publish publish, Clock clock = {});

    // Opens the store (and removes old calls); false with the reason when it cannot,
    // and the workstation goes on without a history.
    bool Start(std::string* error = nullptr);

    // A call line as the host got it and the reply line it printed.
    void OnCall(std::string_view callLine, const std::string& replyLine);
    // An event line of the host.
    void OnEvent(const std::string& line);
    // The reply line to one of the history calls; nullopt for any other call.
    std::optional<std::string> Answer(std::string_view callLine);
    // Removes the calls past the retention time once a day has passed since the last
    // removal; the workstation calls it every hour, so an idle one keeps to it too.
    void Upkeep();

    // {"status": ..., "known": {"LINE": summary}} for the workstation's snapshot.
    nlohmann::ordered_json Snapshot() const;
    // {"enabled", "open", "ok", "failedWrites", "error"}.
    nlohmann::ordered_json Status() const;

private:
    struct OpenCall {
        int64_t id = 0;
        std::string number;
        int stage = 0;  // 0 rang, 1 screened, 2 on air
    };

    void OnLineInfo(const nlohmann::ordered_json& args);
    void Record(bool ok);
    void PurgeWhenDue(int64_t now);
    ScreeningEntry EntryOf(const nlohmann::ordered_json& args, bool sent, int64_t now) const;
    int64_t CallIdFor(int line, const std::string& number) const;

    WebHistoryOptions m_options;
    Publish m_publish;
    Clock m_clock;
    CHistoryStore m_store;
    bool m_open = false;
    std::string m_openError;
    bool m_ok = true;
    int64_t m_failedWrites = 0;
    std::string m_lastError;
    int64_t m_lastPurge = 0;
    HistoryDesk m_desk;
    std::map<int, OpenCall> m_calls;                    // line -> the call on it
    std::map<int, nlohmann::ordered_json> m_known;      // line -> summary shown
};

// A caller's summary as the page reads it.
nlohmann::ordered_json SummaryJson(const CallerSummary& summary);
