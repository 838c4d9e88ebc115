// Bounded per-follower queues behind the event stream.
#include "apps/web/web_events.h"

#include <algorithm>

// Formats server-sent event frames and copies each published one into the queues of the receiving
// followers. NewFollower puts a follower in the waiting list, where it already counts towards the
// limit; Add moves it to the receiving list, so its stream can be prepared before live frames
// arrive. The hub's mutex is taken before a follower's, and no follower method calls the hub, so
// keep that order to avoid a deadlock.
std::string SseFrame(const std::string& data, const std::string& eventName)
{
    std::string frame;
    frame.reserve(data.size() + eventName.size() + 16);
    if (!eventName.empty())
        frame += "event: " + eventName + "\n";
    // A line break inside the data would end the field early: one data line each.
    std::size_t start = 0;
    // "a\nb" becomes the lines "data: a" and "data: b", which the reader joins again. Empty data
    // still gives one data line, because the loop writes before it tests.
    for (;;) {
        const std::size_t nl = data.find('\n', start);
        frame += "data: ";
        frame.append(data, start, nl == std::string::npos ? std::string::npos : nl - start);
        frame += '\n';
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    frame += '\n';
    return frame;
}

void CEventFollower::Push(std::string frame)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_dropped || m_closed)
            return;
        if (m_queue.size() >= m_maxQueued) {
            // With a limit of 3, the fourth frame discards the three waiting ones and itself,
            // leaving just the notice. m_dropped then refuses later frames, so the notice stays
            // last.
            m_queue.clear();
            m_dropped = true;
            m_queue.push_back(SseFrame("{\"dropped\": \"this client fell more than " + std::to_string(m_maxQueued) +
                                           " events behind; reconnect to get the current state\"}",
                                       "dropped"));
        } else {
            m_queue.push_back(std::move(frame));
        }
    }
    m_ready.notify_one();
}

std::optional<std::string> CEventFollower::Next(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    m_ready.wait_for(lock, timeout, [this] { return m_closed || !m_queue.empty(); });
    // Closing wins over queued frames: what is still waiting is not delivered.
    if (m_closed)
        return std::nullopt;
    if (m_queue.empty())
        return m_dropped ? std::nullopt : std::optional<std::string>("");
    std::string frame = std::move(m_queue.front());
    m_queue.pop_front();
    if (m_dropped && m_queue.empty())
        m_closed = true;  // the notice was the last frame
    return frame;
}

void CEventFollower::Close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_ready.notify_all();
}

bool CEventFollower::Dropped() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

bool CEventFollower::Finished() const
{
    std::lock_guard lock(m_mutex);
    return m_dropped || m_closed;
}

std::shared_ptr<CEventFollower> CEventHub::NewFollower()
{
    std::lock_guard lock(m_mutex);
    if (m_closed || m_followers.size() + m_waiting.size() >= m_maxFollowers)
        return nullptr;
    auto follower = std::make_shared<CEventFollower>(m_maxQueued);
    m_waiting.push_back(follower);
    return follower;
}

void CEventHub::Add(const std::shared_ptr<CEventFollower>& follower)
{
    std::lock_guard lock(m_mutex);
    auto it = std::find(m_waiting.begin(), m_waiting.end(), follower);
    if (it == m_waiting.end())
        return;  // removed (or the hub closed) before it could start
    m_waiting.erase(it);
    // The follower may have been closed while it waited; it then leaves the waiting list without
    // joining the other.
    if (!follower->Finished())
        m_followers.push_back(follower);
}

void CEventHub::Remove(const std::shared_ptr<CEventFollower>& follower)
{
    follower->Close();
    std::lock_guard lock(m_mutex);
    std::erase(m_followers, follower);
    std::erase(m_waiting, follower);
}

void CEventHub::Publish(const std::string& frame)
{
    std::lock_guard lock(m_mutex);
    for (const auto& follower : m_followers)
        follower->Push(frame);
    // A follower dropped by the push above leaves at once, but its HTTP thread can still read the
    // notice through its own shared pointer.
    std::erase_if(m_followers, [](const auto& follower) { return follower->Finished(); });
}

void CEventHub::Close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    for (const auto& list : {&m_followers, &m_waiting})
        for (const auto& follower : *list)
            follower->Close();
    m_followers.clear();
    m_waiting.clear();
}

std::size_t CEventHub::FollowerCount() const
{
    std::lock_guard lock(m_mutex);
    return m_followers.size() + m_waiting.size();
}
