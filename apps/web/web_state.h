// What a browser that arrives late (or reloads) must be shown before the live events:
// the state of the link and how its last connection ended, the connection settings
// last given, the lines, the last screening information per line, the server's
// constants and time, the registered level meters and the last commands received, the
// station profile, the workstation's reconnecting and the calls whose telegrams the
// server never confirmed. Built only by watching the JSON host's calls, replies and
// events (and the workstation's own lines) go by; it never asks the control anything.
// A loss clears the lines (they are not known until the server tells them again) and
// marks the screenings stale; a line that goes free lets go of its screening.
// WARNING: the control's thread only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>

class CWorkstationState {
public:
    // Commands kept for the snapshot.
    static constexpr std::size_t kKeptCommands = 100;
    // Unconfirmed telegrams of the last end kept for the snapshot (the oldest); the
    // event lines themselves carry them all.
    static constexpr std::size_t kKeptUnconfirmed = 100;

    // A call line as the host got it and the reply (or error) line it printed.
    void OnCall(std::string_view callLine, const std::string& replyLine);
    // An output line that is not a reply: an event, a level meter call, a message box;
    // or one of the workstation's: {"reconnect": {...}}, {"unconfirmedCalls": [...]}.
    void OnEvent(const std::string& line);
    // The station profile, given as it is in the snapshot.
    void SetProfile(nlohmann::ordered_json profile) { m_profile = std::move(profile); }

    // {"link": {...}, "connectData": ..., "lines": {"1": [SetLineInfo args]}, ...};
    // link.lastEnd: null, or {"reason", "error", "errorText", "unconfirmed": [the
    // oldest kKeptUnconfirmed], "unconfirmedCount"} of the last TcpIpConnectionClosed
    // (the list as TelegramsUnconfirmed last gave it); link.lostAt: milliseconds since
    // 1970 of the last loss (0: none since the last Open); link.notAnswering: the
    // seconds of the last ServerNotAnswering while nothing came since (0: none);
    // "staleScreening": the lines whose screening is from before a loss;
    // "commandTimes": when each of "commands" came, ms since 1970; "profile",
    // "reconnect", "unconfirmedCalls": as last given.
    nlohmann::ordered_json Snapshot() const;

private:
    bool m_open = false;
    bool m_lost = false;  // TcpIpConnectionClosed since the last Open, not of a Close here
    nlohmann::ordered_json m_lastOpen;     // the reply of the last Open
    nlohmann::ordered_json m_lastEnd;      // see Snapshot
    nlohmann::ordered_json m_connectData;  // {"call": ..., "args": [...]}
    nlohmann::ordered_json m_constants, m_time, m_doubleScreener, m_serverKindNotice;
    std::map<int, nlohmann::ordered_json> m_lines;      // line 1..16 -> SetLineInfo args
    std::map<int, nlohmann::ordered_json> m_screening;  // line -> NewScreeningInfo2 args
    std::set<int> m_staleScreening;
    int64_t m_lostAt = 0;
    int m_notAnswering = 0;
    nlohmann::ordered_json m_profile, m_reconnect, m_unconfirmedCalls = nlohmann::ordered_json::array();
    std::set<std::string> m_meters;
    std::deque<nlohmann::ordered_json> m_commands;  // NewCommand args, oldest first
    std::deque<int64_t> m_commandTimes;             // when each came, ms since 1970
};
