// The snapshot of the workstation, kept from the host's lines as they go by.
#include "apps/web/web_state.h"

#include "apps/host/host.h"

#include <chrono>

using Json = nlohmann::ordered_json;

namespace {

// Milliseconds since 1970, as the page's clocks count.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives an empty string when args is no array, has no elements or starts with something other than
// a string, so a caller can pass whatever the call held.
std::string FirstArgText(const Json& args)
{
    return args.is_array() && !args.empty() && args[0].is_string() ? args[0].get<std::string>() : std::string();
}

// The oldest of the list and how long it is.
void KeepUnconfirmed(Json& end, const Json& list, std::size_t kept)
{
    // Entries are taken from the front up to kept, while the count is the full length: with kept 3
    // and a list of 5, three entries are stored beside a count of 5. Anything but an array gives
    // an empty list and 0.
    Json oldest = Json::array();
    if (list.is_array())
        for (std::size_t i = 0; i < list.size() && i < kept; ++i)
            oldest.push_back(list[i]);
    end["unconfirmed"] = std::move(oldest);
    end["unconfirmedCount"] = list.is_array() ? list.size() : 0;
}

}  // namespace

// Takes a call together with its reply, since neither is enough alone: the method name and result
// come from the reply, the arguments from the call.
void CWorkstationState::OnCall(std::string_view callLine, const std::string& replyLine)
{
    const Json reply = ParseJsonObject(replyLine);
    if (!reply.contains("reply"))
        return;  // refused calls changed nothing
    const Json call = ParseJsonObject(callLine);
    const std::string method = reply["reply"].is_string() ? reply["reply"].get<std::string>() : "";
    const Json args = call.value("args", Json::array());
    // A missing result reads as null and so counts as not succeeded; only a JSON true passes.
    const bool succeeded = reply.value("result", Json()) == Json(true);
    if (method == "SetConnectData1" || method == "SetConnectData2") {
        // Kept whatever the result was. Both methods share this one slot, so the later call
        // replaces the earlier one, and "call" tells which it was.
        m_connectData = Json::object();
        m_connectData["call"] = method;
        m_connectData["args"] = args;
    } else if (method == "Open") {
        // A failed Open is recorded too, but leaves the link's state as it was. Screening entries
        // and their stale marks outlive even a successful one.
        m_lastOpen = reply;
        if (succeeded) {
            m_open = true;
            m_lost = false;
            m_lostAt = 0;
            m_notAnswering = 0;
            // Open starts the line table afresh.
            m_lines.clear();
        }
    } else if (method == "Close") {
        m_open = false;
    } else if (method == "AddLevelMeterControl" && succeeded) {
        m_meters.insert(FirstArgText(args));
    } else if (method == "RemoveLevelMeterControl" && succeeded) {
        m_meters.erase(FirstArgText(args));
    }
}

void CWorkstationState::OnEvent(const std::string& line)
{
    // Level meters come ten times a second per meter and leave no state.
    if (line.starts_with("{\"event\": \"LevelMeter\""))
        return;
    const Json event = ParseJsonObject(line);
    // Lines with "reconnect" or "unconfirmedCalls" replace their stored value whole and end here,
    // before the reset of m_notAnswering below.
    if (event.contains("reconnect")) {
        m_reconnect = event["reconnect"];
        return;
    }
    if (event.contains("unconfirmedCalls")) {
        m_unconfirmedCalls = event["unconfirmedCalls"];
        return;
    }
    if (!event.contains("event") || !event["event"].is_string())
        return;
    const std::string name = event["event"].get<std::string>();
    const Json args = event.value("args", Json::array());
    auto lineOf = [&args]() { return !args.empty() && args[0].is_number_integer() ? args[0].get<int>() : 0; };
    // Anything from the server says it answers again.
    if (name != "ServerNotAnswering" && name != "TelegramsUnconfirmed")
        m_notAnswering = 0;
    if (name == "TcpIpConnectionClosed") {
        m_open = false;
        // A close without a reason compares null with 3, so it counts as lost.
        m_lost = event.value("reason", Json()) != Json(3);  // 3: closed here, nothing lost
        if (m_lost) {
            m_lostAt = NowMs();
            // What the lines are is not known until the server says it again.
            m_lines.clear();
            // Screening data is kept through a loss but marked stale; a mark goes when new
            // screening arrives for that line or the line becomes free.
            for (const auto& [screened, args] : m_screening)
                m_staleScreening.insert(screened);
        }
        // Cleared first, so that a close without a reason doesn't leave the details of an earlier
        // end standing.
        m_lastEnd = nullptr;
        if (event.contains("reason")) {  // a control that says how
            m_lastEnd = Json::object();
            for (const char* key : {"reason", "error", "errorText"})
                m_lastEnd[key] = event.value(key, Json());
            KeepUnconfirmed(m_lastEnd, event.value("unconfirmed", Json()), kKeptUnconfirmed);
        }
    } else if (name == "TelegramsUnconfirmed") {
        // Replaces the list and count stored at the close; without a recorded end there is nothing
        // to attach them to.
        if (m_lastEnd.is_object())
            KeepUnconfirmed(m_lastEnd, event.value("unconfirmed", Json()), kKeptUnconfirmed);
    } else if (name == "ServerNotAnswering") {
        // Falls back to 1, so the state is nonzero even when the event carries no number.
        m_notAnswering = !args.empty() && args[0].is_number_integer() ? args[0].get<int>() : 1;
    } else if (name == "SetLineInfo") {
        // A free line keeps its entry here; only its screening is dropped below.
        m_lines[lineOf()] = args;
        // A free line's call is over, and with it its screening.
        if (args.size() > 3 && args[3] == Json(0)) {
            m_screening.erase(lineOf());
            m_staleScreening.erase(lineOf());
        }
    } else if (name == "NewScreeningInfo2") {
        m_screening[lineOf()] = args;
        m_staleScreening.erase(lineOf());
    } else if (name == "KonstantenInfo") {
        m_constants = args;
    } else if (name == "SetTimeInfo") {
        m_time = args;
    } else if (name == "DoubleScreenerNumber") {
        m_doubleScreener = args;
    } else if (name == "NewCommand") {
        // Command 23 is the server telling which kind it is.
        if (args.size() > 3 && args[1] == Json(23))
            m_serverKindNotice = args;
        // The two queues are pushed and popped together, so the same index in both means the same
        // command. One is added per event, so removing one is enough to hold the limit.
        m_commands.push_back(args);
        m_commandTimes.push_back(NowMs());
        if (m_commands.size() > kKeptCommands) {
            m_commands.pop_front();
            m_commandTimes.pop_front();
        }
    }
}

Json CWorkstationState::Snapshot() const
{
    // JSON object keys must be text, so line numbers are converted. The ordered JSON type keeps
    // the map's numeric order: 2 comes before 10.
    auto byLine = [](const std::map<int, Json>& table) {
        Json object = Json::object();
        for (const auto& [line, args] : table)
            object[std::to_string(line)] = args;
        return object;
    };
    Json snapshot = Json::object();
    Json link = Json::object();
    link["open"] = m_open;
    link["lost"] = m_lost;
    link["lastOpen"] = m_lastOpen;
    link["lastEnd"] = m_lastEnd;
    link["lostAt"] = m_lostAt;
    link["notAnswering"] = m_notAnswering;
    snapshot["link"] = std::move(link);
    snapshot["connectData"] = m_connectData;
    snapshot["constants"] = m_constants;
    snapshot["time"] = m_time;
    snapshot["doubleScreener"] = m_doubleScreener;
    snapshot["serverKindNotice"] = m_serverKindNotice;
    snapshot["lines"] = byLine(m_lines);
    snapshot["screening"] = byLine(m_screening);
    snapshot["meters"] = Json(std::vector<std::string>(m_meters.begin(), m_meters.end()));
    snapshot["commands"] = Json(std::vector<Json>(m_commands.begin(), m_commands.end()));
    snapshot["commandTimes"] = Json(std::vector<int64_t>(m_commandTimes.begin(), m_commandTimes.end()));
    snapshot["staleScreening"] = Json(std::vector<int>(m_staleScreening.begin(), m_staleScreening.end()));
    snapshot["profile"] = m_profile;
    snapshot["reconnect"] = m_reconnect;
    snapshot["unconfirmedCalls"] = m_unconfirmedCalls;
    return snapshot;
}
