// The workstation's reconnecting and its record of sending calls.
#include "apps/web/web_reconnect.h"

#include <algorithm>
#include <ctime>

using Json = nlohmann::ordered_json;

std::chrono::milliseconds ReconnectDelay(int attempt, double unit)
{
    constexpr double kMaxMs = 30000;
    // The first try has no doubling, and an attempt below 1 counts as the first. The cap of 15
    // keeps the shift within an int however long the server stays away.
    const int doublings = std::clamp(attempt - 1, 0, 15);
    // Capped before the jitter, so that late tries still spread: attempt 6 gives 32000, capped to
    // 30000, and a unit of 0 makes 24000 of it.
    const double base = std::min(kMaxMs, 1000.0 * static_cast<double>(1 << doublings));
    const double factor = 0.8 + 0.4 * std::clamp(unit, 0.0, 1.0);
    // Capped again, because the factor can lift the pause past the limit. For example, attempt 3
    // with a unit of 0.25 gives 4000 * 0.9 = 3600 ms.
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(kMaxMs, base * factor)));
}

// ---- CReconnectTimer ------------------------------------------------------------------

CReconnectTimer::CReconnectTimer(std::function<void()> fire)
    : m_fire(std::move(fire)), m_thread([this] { Run(); })
{
}

CReconnectTimer::~CReconnectTimer()
{
    // Joins the thread; destroying a std::thread that is still joinable would end the program.
    Stop();
}

void CReconnectTimer::Arm(std::chrono::milliseconds delay)
{
    {
        std::lock_guard lock(m_mutex);
        m_due = std::chrono::steady_clock::now() + delay;
    }
    // Run may be asleep until the old time, or without any; it must wake to take up the new one.
    m_changed.notify_all();
}

void CReconnectTimer::Cancel()
{
    {
        std::lock_guard lock(m_mutex);
        m_due.reset();
    }
    m_changed.notify_all();
}

bool CReconnectTimer::Armed() const
{
    std::lock_guard lock(m_mutex);
    // Already false while m_fire runs, since Run clears the time before calling it.
    return m_due.has_value();
}

void CReconnectTimer::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so that Run cannot test it, miss the change and then go to sleep
        // for good.
        m_stopping = true;
        m_due.reset();
    }
    m_changed.notify_all();
    // A Stop called from within m_fire runs on the timer's own thread, which cannot join itself. A
    // second Stop finds nothing left to join.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

// m_thread is the class's last member, so the mutex, the condition variable and the time exist
// before this starts.
void CReconnectTimer::Run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (!m_due) {
            m_changed.wait(lock);
            continue;
        }
        // The wait releases the mutex and m_due may change meanwhile; the copy shows whether the
        // time that ran out is still the one wanted.
        const auto due = *m_due;
        // A wake-up without a timeout proves nothing, so the loop starts over; if the time has
        // passed by then, the next wait returns at once.
        if (m_changed.wait_until(lock, due) == std::cv_status::no_timeout || !m_due || *m_due != due)
            continue;  // woken early, re-armed or cancelled: look again
        // Cleared before the call, so that an Arm made during m_fire is not wiped out afterwards.
        m_due.reset();
        // Without the mutex, so that m_fire and other threads can call Arm or Cancel meanwhile
        // without a deadlock.
        lock.unlock();
        m_fire();
        lock.lock();
    }
}

// ---- CReconnector ---------------------------------------------------------------------

CReconnector::CReconnector(bool enabled, Hooks hooks)
    : m_enabled(enabled), m_hooks(std::move(hooks)), m_timer([this] {
          // Runs on the timer's thread and touches no state of the reconnector; Attempt does that
          // later on the control's thread.
          m_hooks.post([this] { Attempt(); });
      })
{
}

CReconnector::~CReconnector()
{
    Stop();
}

void CReconnector::Stop()
{
    // The timer ends first, so nothing new is posted; an Attempt already queued then finds
    // m_waiting false and returns.
    m_timer.Stop();
    m_waiting = false;
}

void CReconnector::OnUserCall(const std::string& method, const Json& reply)
{
    if (method != "Open" && method != "Close")
        return;
    // Remembered so that a line is published only when a wait really ended.
    const bool wasWaiting = m_waiting;
    m_waiting = false;
    m_timer.Cancel();
    // A failed Open ends the waiting too, but only one with the result true makes the connection
    // worth regaining.
    if (method == "Open" && reply.value("result", Json()) == Json(true)) {
        m_everOpen = true;
        m_attempt = 0;
    }
    if (wasWaiting)
        Publish();
}

void CReconnector::OnEvent(const Json& event)
{
    // While a try of its own runs, a close event is ignored: Attempt itself arms the next pause
    // when the try fails.
    if (!m_enabled || m_trying || !m_everOpen || event.value("event", "") != "TcpIpConnectionClosed")
        return;
    if (event.value("reason", Json()) == Json(3))
        return;  // closed here: nothing was lost
    m_attempt = 0;
    m_lastError.clear();
    Wait();
}

// Tries in place, on the caller's thread. True means that a try was made, not that it opened the
// connection.
bool CReconnector::Now()
{
    if (!m_waiting)
        return false;
    m_timer.Cancel();
    Attempt();
    return true;
}

void CReconnector::Wait()
{
    // m_attempt counts the tries already made, so the pause is that of the next one. Without a
    // random hook 0.5 gives the factor 1, the plain pause.
    const auto delay = ReconnectDelay(m_attempt + 1, m_hooks.random ? m_hooks.random() : 0.5);
    m_waiting = true;
    m_delayMs = delay.count();
    // Wall-clock time, for display only; the timer itself runs on the steady clock.
    m_dueAt = (m_hooks.now ? m_hooks.now() : 0) + m_delayMs;
    m_timer.Arm(delay);
    Publish();
}

void CReconnector::Attempt()
{
    if (!m_waiting)
        return;  // the user opened or closed meanwhile
    ++m_attempt;
    // Set around the call, because the host's events may reach OnEvent before the call returns.
    m_trying = true;
    Json open = Json::object();
    open["call"] = "Open";
    const Json reply = m_hooks.call(open);
    m_trying = false;
    if (reply.value("result", Json()) == Json(true)) {
        m_waiting = false;
        m_lastError.clear();
        // Published before the counter is cleared, so the line still tells which try succeeded,
        // for example "attempt": 3.
        Publish(true);
        m_attempt = 0;
        return;
    }
    const Json out = reply.value("out", Json::object());
    // An "error" in the reply stands in place of a result; otherwise the reason is taken from the
    // call's out values, as in "error 7 (text)".
    if (reply.contains("error"))
        m_lastError = reply["error"].is_string() ? reply["error"].get<std::string>() : "no answer";
    else
        m_lastError = "error " + std::to_string(out.value("pnError", 0)) +
                      (out.contains("pnErrorText") ? " (" + out.value("pnErrorText", "") + ")" : "");
    // Arms the next, longer pause without any limit on the number of tries. The error text is set
    // before, since Wait publishes it.
    Wait();
}

Json CReconnector::State() const
{
    Json state = Json::object();
    state["enabled"] = m_enabled;
    state["waiting"] = m_waiting;
    state["attempt"] = m_attempt;
    state["delayMs"] = m_delayMs;
    state["dueAt"] = m_dueAt;
    state["lastError"] = m_lastError;
    return state;
}

void CReconnector::Publish(bool regained)
{
    Json line = Json::object();
    line["reconnect"] = State();
    if (regained)
        line["reconnect"]["regained"] = true;
    m_hooks.publish(line);
}

// ---- CSentCalls -------------------------------------------------------------------------

namespace {

std::string FamilyOfCall(const std::string& method)
{
    if (method == "SendCommand")
        return "Command";
    if (method == "SendScreeningInfo" || method == "SendScreeningInfo2")
        return "Screening";
    return "";
}

std::string FamilyOfTelegram(const std::string& kind)
{
    // "Command" may stand anywhere in the kind, while "Screening" must begin it; a kind with both
    // counts as a command.
    if (kind.find("Command") != std::string::npos)
        return "Command";
    if (kind.starts_with("Screening"))
        return "Screening";
    return "";
}

// A little more than the millisecond that the dates are given to, in days.
constexpr double kSlack = 2.0 / 86400000.0;

}  // namespace

void CSentCalls::OnCall(const Json& call, const Json& reply, double endedOle)
{
    const std::string method = reply.value("reply", "");
    const std::string family = FamilyOfCall(method);
    // Only sending calls that returned true are kept, so no other call can come to own a telegram
    // in Group.
    if (family.empty() || reply.value("result", Json()) != Json(true))
        return;
    Json kept = Json::object();
    kept["call"] = method;
    kept["args"] = call.value("args", Json::array());
    // Appended as the calls end, so the oldest is at the front; Group's search for the first match
    // relies on this order.
    m_calls.push_back({std::move(kept), family, endedOle});
    if (m_calls.size() > kKept)
        m_calls.pop_front();
}

Json CSentCalls::Group(const Json& unconfirmed)
{
    // Starts afresh at each call, so an index into the earlier groups, and their "resent" marks,
    // no longer hold.
    m_groups = Json::array();
    if (!unconfirmed.is_array())
        return m_groups;
    std::optional<std::size_t> lastCall;
    std::string lastKind;
    for (const Json& t : unconfirmed) {
        const std::string kind = t.value("kind", "");
        const double sent = t.value("sent", 0.0);
        const std::string family = FamilyOfTelegram(kind);
        std::optional<std::size_t> owner;
        // The owner is the first kept call of the family that ended no earlier than the telegram
        // was sent. With commands ended at 10:00:01 and 10:00:05, a telegram sent at 10:00:03
        // belongs to the second.
        for (std::size_t i = 0; !family.empty() && i < m_calls.size(); ++i)
            if (m_calls[i].family == family && m_calls[i].ended + kSlack >= sent) {
                owner = i;
                break;
            }
        // Only neighbours in the list are joined. Telegrams without an owner must also be of the
        // same kind, or unrelated ones would form one group.
        const bool sameGroup = !m_groups.empty() && owner == lastCall && (owner || kind == lastKind);
        if (sameGroup) {
            Json& group = m_groups.back();
            group["telegrams"] = group["telegrams"].get<int>() + 1;
        } else {
            Json group = Json::object();
            group["call"] = owner ? m_calls[*owner].call : Json();
            group["kind"] = kind;
            group["telegrams"] = 1;
            group["sent"] = sent;
            group["resent"] = false;
            m_groups.push_back(std::move(group));
        }
        lastCall = owner;
        lastKind = kind;
    }
    return m_groups;
}

std::optional<Json> CSentCalls::Resend(std::size_t index) const
{
    // The range is tested first. A group whose owner was not found has a null call and cannot be
    // made again.
    if (index >= m_groups.size() || m_groups[index]["call"].is_null())
        return std::nullopt;
    return m_groups[index]["call"];
}

void CSentCalls::MarkResent(std::size_t index)
{
    // Only a mark for display: Resend still gives the call of a marked group.
    if (index < m_groups.size())
        m_groups[index]["resent"] = true;
}

double NowAsOleDate()
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    // tm_gmtoff is the seconds east of UTC, summer time included. Noon UTC on 1 January 1970 in a
    // zone one hour ahead is 46800 local seconds, which gives about 25569.5417.
    const double localSeconds = static_cast<double>(ms) / 1000.0 + static_cast<double>(local.tm_gmtoff);
    return 25569.0 + localSeconds / 86400.0;  // 25569: 1 January 1970 as an OLE date
}
