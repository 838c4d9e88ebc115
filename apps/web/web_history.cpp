// The workstation's caller history: the host's lines in, the store's rows out.
#include "apps/web/web_history.h"

#include "apps/host/host.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

using Json = nlohmann::ordered_json;

namespace {

// Turns the host's JSON lines into stored calls, screenings and commands, and answers the page's
// History calls from the same store. OnCall takes what the workstation sent, with its reply, and
// OnEvent what arrived; SetLineInfo events go on to OnLineInfo, which opens and ends calls.
// m_calls holds the running call of each line and m_known the summary shown for it. Record
// receives the outcome of store writes and publishes failures. Until Start has opened the store,
// calls and events are ignored. The members are used without a lock, so these methods must not
// overlap.
constexpr int64_t kDayMs = 86400000;

// A missing argument, or one of another type, reads as "", and IntAt gives 0 likewise, so a short
// args list makes a sparser entry instead of throwing.
std::string TextAt(const Json& args, std::size_t i)
{
    return i < args.size() && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

int IntAt(const Json& args, std::size_t i)
{
    return i < args.size() && args[i].is_number_integer() ? args[i].get<int>() : 0;
}

// The line states the history follows (the control's state numbers, without the mark).
enum class LineKind { Free, Ringing, Screened, Held, OnAir, Other };

// The sign is dropped first, so -4 and 4 are both OnAir. Held and Other write no stage of their
// own, but with a number on the line they keep its call running, or open one when there is none.
LineKind KindOf(int state)
{
    const int s = std::abs(state);
    if (s == 0)
        return LineKind::Free;
    if (s == 1 || (s >= 16 && s <= 28))
        return LineKind::Ringing;
    if (s == 2 || s == 10 || s == 32 || s == 160 || (s >= 33 && s <= 44) || (s >= 161 && s <= 172))
        return LineKind::Screened;
    if (s == 3)
        return LineKind::Held;
    if (s == 4)
        return LineKind::OnAir;
    return LineKind::Other;
}

// The id is echoed as it came, whatever its type, so that the caller can match the answer to its
// request; without one the reply has none either.
std::string ReplyLine(const std::string& method, const Json& request, Json result)
{
    Json reply;
    reply["reply"] = method;
    if (request.contains("id"))
        reply["id"] = request["id"];
    reply["result"] = std::move(result);
    reply["out"] = Json::object();
    return JsonLine(reply);
}

std::string ErrorLine(const Json& request, const std::string& what)
{
    Json error;
    error["error"] = what;
    if (request.contains("id"))
        error["id"] = request["id"];
    return JsonLine(error);
}

// Cards are stored as the JSON text of an args array, as EntryOf writes them. Empty text, text
// that does not parse and anything but an array become null, so the page gets an array or nothing.
Json CardJson(const std::string& card)
{
    if (card.empty())
        return nullptr;
    Json value = ParseJsonOrDiscarded(card);
    return value.is_array() ? value : Json(nullptr);
}

}  // namespace

// m_known stores this object, and HistorySetNote later overwrites "note", "marked", "calls" and
// "lastCall" in it by name, so a renamed key must change there too.
Json SummaryJson(const CallerSummary& s)
{
    Json j;
    j["number"] = s.number;
    j["name"] = s.name;
    j["firstName"] = s.firstName;
    j["town"] = s.town;
    j["calls"] = s.calls;
    j["lastCall"] = s.lastCallMs;
    j["lastRating"] = s.lastRating;
    j["lastScreened"] = s.lastScreenedMs;
    j["lastCard"] = CardJson(s.lastCard);
    j["note"] = s.note;
    j["marked"] = s.marked;
    return j;
}

CWebHistory::CWebHistory(WebHistoryOptions options, Publish publish, Clock clock)
    : m_options(std::move(options)), m_publish(std::move(publish)), m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
}

bool CWebHistory::Start(std::string* error)
{
    // A history that is turned off is no failure: Start succeeds without opening the store, and
    // the other methods go by m_open.
    if (!m_options.enabled)
        return true;
    HistoryOptions options;
    options.path = m_options.path.empty() ? DefaultHistoryPath() : m_options.path;
    options.retentionDays = m_options.retentionDays;
    options.maxPages = m_options.maxPages;
    const int64_t now = m_clock();
    m_open = m_store.Open(options, now);
    if (!m_open) {
        m_openError = m_store.LastError();
        m_ok = false;
        if (error)
            *error = m_openError;
        return false;
    }
    // Counting from the opening makes the first purge here due 24 hours later.
    m_lastPurge = now;
    return true;
}

Json CWebHistory::Status() const
{
    Json s;
    s["enabled"] = m_options.enabled;
    s["open"] = m_open;
    s["ok"] = !m_options.enabled || m_ok;
    s["failedWrites"] = m_failedWrites;
    // The text of the last failed write stays after writes work again, so "ok" can be true beside
    // an old error; "ok" is what tells the present state.
    s["error"] = m_open ? m_lastError : m_openError;
    return s;
}

Json CWebHistory::Snapshot() const
{
    Json snapshot;
    snapshot["status"] = Status();
    Json known = Json::object();
    for (const auto& [line, summary] : m_known)
        known[std::to_string(line)] = summary;
    snapshot["known"] = std::move(known);
    return snapshot;
}

// Takes the outcome of one store operation, directly after it, since the error text is read from
// the store here. For the outcomes ok, failed, failed, ok, ok it publishes three events: both
// failures and the first success after them.
void CWebHistory::Record(bool ok)
{
    if (!ok) {
        ++m_failedWrites;
        m_lastError = m_store.LastError();
    } else if (m_ok) {
        return;
    }
    // Every failure is told (they are rare), and the first write that works again.
    m_ok = ok;
    Json event;
    event["event"] = "HistoryStatus";
    event["args"] = Json::array({Status()});
    m_publish(JsonLine(event));
}

void CWebHistory::Upkeep()
{
    if (m_open)
        PurgeWhenDue(m_clock());
}

void CWebHistory::PurgeWhenDue(int64_t now)
{
    if (now - m_lastPurge < kDayMs)
        return;
    // Set before the purge runs, so a failed one is tried again after a day and not at the next
    // event. A negative result counts as a failed write.
    m_lastPurge = now;
    Record(m_store.PurgeOld(now) >= 0);
}

// Sent and received screenings have the same argument positions, so both come through here and
// differ in the sent flag. The whole args array is kept as the card besides the fields picked out
// of it.
ScreeningEntry CWebHistory::EntryOf(const Json& args, bool sent, int64_t now) const
{
    ScreeningEntry e;
    e.atMs = now;
    e.sent = sent;
    e.line = IntAt(args, 0);
    e.callerId = IntAt(args, 1);
    e.number = TextAt(args, 2);
    e.name = TextAt(args, 3);
    e.firstName = TextAt(args, 4);
    e.town = TextAt(args, 5);
    e.rating = IntAt(args, 14);
    e.card = JsonLine(args);
    e.desk = m_desk;
    return e;
}

// 0 stands for no running call. The number is compared too, so a card that arrives after the line
// has gone on to another caller is not attached to that caller's call.
int64_t CWebHistory::CallIdFor(int line, const std::string& number) const
{
    auto it = m_calls.find(line);
    return it != m_calls.end() && it->second.number == number ? it->second.id : 0;
}

void CWebHistory::OnCall(std::string_view callLine, const std::string& replyLine)
{
    if (!m_open)
        return;
    // An error object has no "reply", so a call that the host refused ends here and leaves no
    // trace.
    const Json reply = ParseJsonObject(replyLine);
    if (!reply.contains("reply") || !reply["reply"].is_string())
        return;
    const std::string method = reply["reply"].get<std::string>();
    const Json call = ParseJsonObject(callLine);
    const Json args = call.value("args", Json::array());
    // Only a JSON true counts: a missing result, or the number 1, is not success.
    const bool succeeded = reply.value("result", Json()) == Json(true);
    if (method == "SetConnectData2") {
        // The desk is copied into every ring, card and command recorded from now on.
        // SetConnectData1 has the same three values three places further along.
        m_desk = {TextAt(args, 2), IntAt(args, 3), IntAt(args, 4)};
    } else if (method == "SetConnectData1") {
        m_desk = {TextAt(args, 5), IntAt(args, 6), IntAt(args, 7)};
    } else if (method == "SendScreeningInfo2" && succeeded) {
        const int64_t now = m_clock();
        PurgeWhenDue(now);
        const ScreeningEntry entry = EntryOf(args, true, now);
        Record(m_store.RecordScreening(CallIdFor(entry.line, entry.number), entry));
    } else if (method == "SendCommand" && succeeded) {
        const int64_t now = m_clock();
        PurgeWhenDue(now);
        Record(m_store.RecordCommand({now, true, m_desk.screener, IntAt(args, 0), IntAt(args, 1), TextAt(args, 2),
                                      m_desk}));
    }
}

void CWebHistory::OnEvent(const std::string& line)
{
    // Level meter lines are dropped by their first characters, before the cost of parsing. The
    // test relies on the exact spacing of the line; with another spacing they would be parsed and
    // then match no name below.
    if (!m_open || line.starts_with("{\"event\": \"LevelMeter\""))
        return;
    const Json event = ParseJsonObject(line);
    if (!event.contains("event") || !event["event"].is_string())
        return;
    const std::string name = event["event"].get<std::string>();
    const Json args = event.value("args", Json::array());
    if (name == "SetLineInfo") {
        OnLineInfo(args);
    } else if (name == "NewScreeningInfo2") {
        const int64_t now = m_clock();
        PurgeWhenDue(now);
        const ScreeningEntry entry = EntryOf(args, false, now);
        Record(m_store.RecordScreening(CallIdFor(entry.line, entry.number), entry));
    } else if (name == "NewCommand") {
        const int64_t now = m_clock();
        PurgeWhenDue(now);
        Record(m_store.RecordCommand({now, false, TextAt(args, 0), IntAt(args, 1), IntAt(args, 2), TextAt(args, 3),
                                      m_desk}));
    }
}

// SetLineInfo [line, callerId, number, state, linked]: a line that rings with a
// number starts a call (looked up first, so that the count is of the earlier ones), a
// screener and the air are its stages, a free line ends it.
void CWebHistory::OnLineInfo(const Json& args)
{
    const int line = IntAt(args, 0);
    const std::string number = TextAt(args, 2);
    const LineKind kind = KindOf(IntAt(args, 3));
    const int64_t now = m_clock();
    // Changes m_known and publishes in one step, so a snapshot agrees with the events sent before
    // it. The summary is copied into the map first, because the event then takes it by move. A
    // null summary clears the line.
    auto known = [&](Json summary) {
        if (summary.is_null())
            m_known.erase(line);
        else
            m_known[line] = summary;
        Json event;
        event["event"] = "HistoryKnown";
        event["args"] = Json::array({line, std::move(summary)});
        m_publish(JsonLine(event));
    };
    auto it = m_calls.find(line);
    // A line can go from one number to another without being free in between: the old call is
    // ended here and the new one opened below, by the same event. An empty number differs too, so
    // it also ends the call.
    if (it != m_calls.end() && (kind == LineKind::Free || it->second.number != number)) {
        Record(m_store.RecordStage(it->second.id, CHistoryStore::Stage::Ended, now));
        m_calls.erase(it);
        it = m_calls.end();
        if (m_known.contains(line))
            known(nullptr);
    }
    if (kind == LineKind::Free || number.empty())
        return;
    if (it == m_calls.end()) {
        PurgeWhenDue(now);
        const auto summary = m_store.Lookup(number);
        known(summary ? SummaryJson(*summary) : Json(nullptr));
        const int64_t id = m_store.RecordRing(line, IntAt(args, 1), number, m_desk, now);
        Record(id > 0);
        // Without an id there is nothing to attach stages to. As m_calls gets no entry, the next
        // SetLineInfo with this number tries again.
        if (id <= 0)
            return;
        it = m_calls.emplace(line, OpenCall{id, number, 0}).first;
    }
    OpenCall& call = it->second;
    // The stage only rises (0 rang, 1 screened, 2 on air), so each time is written once: a caller
    // who returns from the air to a screener keeps the first screening time. A line first seen in
    // a screened state gets its ring and this stage from the same event.
    if (kind == LineKind::Screened && call.stage < 1) {
        call.stage = 1;
        Record(m_store.RecordStage(call.id, CHistoryStore::Stage::Screened, now));
    } else if (kind == LineKind::OnAir && call.stage < 2) {
        call.stage = 2;
        Record(m_store.RecordStage(call.id, CHistoryStore::Stage::OnAir, now));
    }
}

// nullopt means that the call is not the history's and is left to others; a text is the finished
// answer, errors included.
std::optional<std::string> CWebHistory::Answer(std::string_view callLine)
{
    // Cheap for every other call: the name is near the start.
    if (callLine.find("\"History") == std::string_view::npos)
        return std::nullopt;
    const Json request = ParseJsonObject(callLine);
    if (!request.contains("call") || !request["call"].is_string())
        return std::nullopt;
    const std::string method = request["call"].get<std::string>();
    // The text search above also hits an argument of another call that begins with "History", so
    // the parsed method name decides.
    if (!method.starts_with("History"))
        return std::nullopt;
    const Json args = request.value("args", Json::array());
    if (!args.is_array())
        return ErrorLine(request, "args must be an array");
    // Answered before the store is needed, so a page can ask why the history is off or could not
    // be opened.
    if (method == "HistoryStatus")
        return ReplyLine(method, request, Status());
    if (method != "HistoryLookup" && method != "HistorySearch" && method != "HistoryCaller" &&
        method != "HistorySetNote")
        return ErrorLine(request, "unknown method " + method);
    if (!m_open)
        return ErrorLine(request, m_options.enabled ? "the caller history cannot be opened: " + m_openError
                                                    : "the caller history is off");
    if (args.empty() || !args[0].is_string())
        return ErrorLine(request, method + ": the first argument is a text");
    const std::string text = args[0].get<std::string>();
    PurgeWhenDue(m_clock());
    if (method == "HistoryLookup") {
        const auto summary = m_store.Lookup(text);
        return ReplyLine(method, request, summary ? SummaryJson(*summary) : Json(nullptr));
    }
    if (method == "HistorySearch") {
        Json found = Json::array();
        for (const CallerSummary& s : m_store.Search(text))
            found.push_back(SummaryJson(s));
        return ReplyLine(method, request, std::move(found));
    }
    if (method == "HistoryCaller") {
        const auto summary = m_store.Lookup(text);
        Json result;
        result["caller"] = summary ? SummaryJson(*summary) : Json(nullptr);
        Json calls = Json::array();
        for (const CallEntry& c : m_store.Calls(text)) {
            Json j;
            j["id"] = c.id;
            j["line"] = c.line;
            j["callerId"] = c.callerId;
            j["rang"] = c.rangMs;
            j["screened"] = c.screenedMs;
            j["onAir"] = c.onAirMs;
            j["ended"] = c.endedMs;
            j["screener"] = c.desk.screener;
            j["studio"] = c.desk.studio;
            j["place"] = c.desk.place;
            j["card"] = CardJson(c.card);
            calls.push_back(std::move(j));
        }
        result["calls"] = std::move(calls);
        return ReplyLine(method, request, std::move(result));
    }
    // HistorySetNote [number, note, marked]
    const std::string note = TextAt(args, 1);
    // A missing or non-boolean mark is false and a missing note is "", so a call with only the
    // number passes those values on instead of keeping the earlier ones.
    const bool marked = args.size() > 2 && args[2].is_boolean() && args[2].get<bool>();
    const bool ok = m_store.SetNote(text, note, marked);
    Record(ok);
    if (!ok)
        return ErrorLine(request, m_store.LastError());
    // Every page sees the note on the lines where that number is, a first caller's too
    // (whose summary is then that of no earlier call).
    for (const auto& [line, open] : m_calls) {
        if (open.number != text)
            continue;
        auto known = m_known.find(line);
        if (known == m_known.end()) {
            const auto summary = m_store.Lookup(text);
            if (!summary)
                continue;
            Json first = SummaryJson(*summary);
            // The running call was stored when it rang, so the lookup counts it: a first caller's
            // 1 becomes 0 here. The last call's time is cleared for the same reason, as it would
            // be that of the present call.
            first["calls"] = std::max<int64_t>(0, summary->calls - 1);
            first["lastCall"] = 0;
            known = m_known.emplace(line, std::move(first)).first;
        }
        known->second["note"] = note;
        known->second["marked"] = marked;
        Json event;
        event["event"] = "HistoryKnown";
        event["args"] = Json::array({line, known->second});
        m_publish(JsonLine(event));
    }
    return ReplyLine(method, request, true);
}
