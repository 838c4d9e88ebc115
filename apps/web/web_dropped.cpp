// What dropped event clients are told when they come back.
#include "apps/web/web_dropped.h"

#include "apps/host/host.h"
#include "apps/web/web_events.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>

// Keeps a finished notice for each client whose event stream was dropped and hands it out once,
// when that client asks again. Remember builds the frame at the time of the drop and stores it
// under the client's name; Take removes what it returns, under the same mutex, so two streams
// cannot both get it. A name that is not acceptable becomes "".
std::string CDroppedClients::UsableName(std::optional<std::string_view> name)
{
    if (!name || name->empty() || name->size() > 64)
        return "";
    for (char c : *name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return "";
    return std::string(*name);
}

void CDroppedClients::Remember(const std::string& client, const std::string& why,
                               std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char at[32], clock[16];
    std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &utc);
    nlohmann::ordered_json body;
    body["droppedEarlier"] = std::string("this client's last event stream was dropped at ") + clock + " UTC: it " + why;
    body["at"] = at;
    std::lock_guard lock(m_mutex);
    // Removing the client's older entry first keeps one per name and puts a repeated drop at the
    // back, so the trimming below takes the oldest drop.
    std::erase_if(m_drops, [&client](const Drop& drop) { return drop.client == client; });
    m_drops.push_back({client, SseFrame(JsonLine(body), "dropped-earlier")});
    while (m_drops.size() > m_kept)
        m_drops.pop_front();
}

std::optional<std::string> CDroppedClients::Take(const std::string& client)
{
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_drops.begin(), m_drops.end(), [&client](const Drop& drop) { return drop.client == client; });
    if (it == m_drops.end())
        return std::nullopt;
    std::string frame = std::move(it->frame);
    m_drops.erase(it);
    return frame;
}
