// The scripting host's JSON layer against a fake control (an object described by the
// _DVexlo table, with its own connection point and window): scripted sessions checked
// line by line, values both ways, errors for bad lines, message boxes, sleep pumping,
// meters, release at the end, and standard input as a source of the message loop.
#include "apps/host/host.h"

#include "apps/demo/demo.h"
#include "apps/host/level_meter.h"
#include "apps/sim/sim_records.h"
#include "apps/sim/simulator.h"
#include "control/messages.h"
#include "control/typelib.h"
#include "platform/ui/messagebox.h"
#include "platform/loop/window.h"

#include "support/record_peer.h"
#include "support/temp_config_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef VEXLO_BINARY
#include "child_process.h"
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What the fake saw, kept past its destruction.
struct FakeLog {
    // Both texts start as "unset", so a test can tell three results apart: SetConnectData2 was not
    // called ("unset"), it came with null (nullopt), or it came with an empty text ("").
    std::optional<std::string> screener = std::string("unset");
    std::optional<std::string> address = std::string("unset");
    std::vector<SHORT> ports;  // nPort of each SetConnectData2 call, as the control got it
    // Set by ~FakeControl. The log belongs to the caller and has to outlive the control, which
    // holds it by reference.
    bool destroyed = false;
    // Registrations the fake holds at the moment: AddLevelMeterControl counts up,
    // RemoveLevelMeterControl counts down. The same meter added twice counts as two.
    int meters = 0;
    bool closeInfo = true;  // the fake has GetCloseInfo and GetUnconfirmedTelegram
};

// Implements a handful of _DVexlo methods the way a control would: events raised
// inside calls, an event posted for later, a message box, meters called at once.
class FakeControl final : public CDispatchImpl<IConnectionPointContainer> {
public:
    // The window is created together with the control, so it belongs to the thread that constructs
    // the fake. A message posted to it is delivered when that same thread pumps messages.
    explicit FakeControl(FakeLog& log) : CDispatchImpl(DVexloInterface()), m_log(log) { m_window.Create(); }

    IUnknown* Unknown() { return GetUnknown(); }

    // Hands out the one connection point, the source of the _DVexloEvents events. The out-pointer
    // is cleared before the interface id is looked at, so a caller that asks for another id gets
    // CONNECT_E_NOCONNECTION and a null pointer, not a stale one.
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** pp) override
    {
        if (pp == nullptr)
            return E_POINTER;
        *pp = nullptr;
        if (riid != DIID__DVexloEvents)
            return CONNECT_E_NOCONNECTION;
        *pp = &m_events;
        // By the COM rule for returned interfaces the caller owns a reference and releases it.
        // Without this AddRef the caller's Release would take one that belongs to someone else.
        m_events.AddRef();
        return S_OK;
    }

protected:
    // Protected because reference counting ends the object's life, not a delete from outside. The
    // log entry made here is how the tests see that the host gave up its last reference.
    ~FakeControl() override
    {
        m_log.destroyed = true;
        m_window.DestroyWindow();
        // Lets go of sinks that are still connected, so that a sink the host left advised isn't
        // kept alive by the connection point. The meter test counts such objects.
        m_events.UnadviseAll();
    }

    // Plays the control's methods by dispatch id. Input arguments are read by position from a,
    // out-parameters are written through the Ref accessors, and result becomes the "result" of the
    // reply line. A method that leaves result alone is printed with null. A failing HRESULT turns
    // into an error line with its code, so a refusal that belongs to the method itself is reported
    // as S_OK with a false result.
    HRESULT OnInvoke(const FuncDesc& f, const CDispArgs& a, CVariant& result) override
    {
        switch (f.id) {
        case dispidSetConnectData2:
            // OptionalText keeps null (nullopt) apart from an empty text.
            m_log.address = a.OptionalText(0);
            m_log.screener = a.OptionalText(2);
            // The port arrives in a signed 16-bit value: 40000 is recorded as 40000 - 65536 =
            // -25536, and 65535 as -1.
            m_log.ports.push_back(a.Short(1));
            // Remembered for later calls: Open compares it with "refused", and SendCommand puts it
            // into the event it raises.
            m_screener = std::string(a.Text(2));
            return S_OK;
        case dispidOpen:
            // The screener "refused" stands for a server that refuses the connection.
            if (m_screener == "refused") {
                // A refused connection is a normal outcome of Open: S_OK, a false result, and the
                // error number in the out-parameter. The host then adds the text for 10061 to its
                // reply.
                if (LONG* error = a.LongRef(0))
                    *error = 10061;
                result = CVariant::Bool(false);
                return S_OK;
            }
            // Fired before the method returns, so the host prints the event line ahead of the
            // reply to Open.
            m_events.FireEvent(eventidKonstantenInfo, {CVariant::I2(30), CVariant::I2(2), CVariant::I2(4)});
            if (LONG* error = a.LongRef(0))
                *error = 0;
            result = CVariant::Bool(true);
            return S_OK;
        case dispidGetLineInfo:
            if (a.Short(0) == 2) {
                *a.LongRef(1) = 555;
                *a.ShortRef(2) = 1;
                result = CVariant::Bool(true);
            } else {
                result = CVariant::Bool(false);
            }
            return S_OK;
        // Has no return value, so result stays empty and the reply carries null, while the three
        // values travel in "out". The negative caller id checks that the sign survives.
        case dispidGetBChannelInfo:
            *a.LongRef(1) = -7;
            *a.ShortRef(2) = 255;
            *a.ShortRef(3) = 5;
            return S_OK;
        case dispidSendCommand: {
            // Parameter 99 answers with bytes that are not UTF-8, as a broken peer might.
            CVariant text = a.Long(1) == 99 ? CVariant::Bstr(std::string_view("bad \xFF\xFE end"))
                                            : CVariant::Bstr(a.OptionalText(2));
            // Sends the arguments back as an event inside the call, which shows both directions of
            // the conversion in one exchange. The text is passed on as an optional one, so null
            // returns as null and "" as "". Without an earlier SetConnectData2 the screener is
            // empty.
            m_events.FireEvent(eventidNewCommand, {CVariant::Bstr(std::string_view(m_screener)),
                                                   CVariant::I2(a.Short(0)), CVariant::I4(a.Long(1)), text});
            result = CVariant::Bool(true);
            return S_OK;
        }
        case dispidSendModuleVersion:
            // Raised later, from the message loop: only a pump delivers it.
            m_window.PostMessage(WM_USER);
            result = CVariant::Bool(true);
            return S_OK;
        case dispidIsCallerIdInUse:
            result = CVariant::Bool(a.Long(0) == 1000);
            return S_OK;
        // The box is raised in the middle of the call. The host's message box hook prints it and
        // answers it, so nothing blocks and the "messagebox" line comes before the reply.
        case dispidAboutBox:
            AfxMessageBox("Wrong ActiveX Control Version!");
            return S_OK;
        case dispidAddLevelMeterControl: {
            CComPtr<IDispatch> meter;
            IUnknown* object = a.Unknown(0);
            // An object that lacks the level meter interface is turned down with a false result
            // and S_OK. The script therefore sees a normal reply, not an error line. Names with
            // the prefix "nointerface:" lead here.
            if (object == nullptr || FAILED(object->QueryInterface(DIID_VexloLevelMeter, meter.PutVoid()))) {
                result = CVariant::Bool(false);
                return S_OK;
            }
            // No check for duplicates: adding the same object again makes a second entry, and it
            // then takes two removals to get rid of both.
            m_meters.push_back({object, meter});
            ++m_log.meters;
            // Sixteen levels, the first -10 and the other fifteen -126, passed as a pointer to the
            // first element. The array is local, so the receiver must have read it by the time
            // InvokeMethod returns. The meter's event line is thus printed before the reply to
            // AddLevelMeterControl.
            SHORT levels[16];
            for (int i = 0; i < 16; ++i)
                levels[i] = i == 0 ? -10 : -126;
            InvokeMethod(meter.get(), dispidLevelMeterSetLevels, {CVariant::I2Ref(levels)});
            result = CVariant::Bool(true);
            return S_OK;
        }
        case dispidRemoveLevelMeterControl: {
            bool found = false;
            for (auto it = m_meters.begin(); it != m_meters.end(); ++it) {
                // Meters are matched by object identity. This works across calls because the host
                // hands over the same object whenever a script uses the same meter name.
                if (it->key == a.Unknown(0)) {
                    // Takes out the first matching entry and leaves the loop at once, since erase
                    // makes the iterator invalid.
                    m_meters.erase(it);
                    --m_log.meters;
                    found = true;
                    break;
                }
            }
            result = CVariant::Bool(found);
            return S_OK;
        }
        case dispidClose:
            // A connection that ended with two telegrams the server's TCP never took.
            m_closed = true;
            // m_closed has to be set before the event goes out. While handling the event the host
            // asks GetCloseInfo and GetUnconfirmedTelegram for the cause, and both answer with
            // data only when m_closed is true.
            m_events.FireEvent(eventidTcpIpConnectionClosed, {});
            return S_OK;
        case dispidRequestTimeInfo:
            // Stands for the late word on a closed connection.
            m_events.FireEvent(eventidTelegramsUnconfirmed, {CVariant::I4(2)});
            result = CVariant::Bool(true);
            return S_OK;
        case dispidGetCloseInfo:
            // With closeInfo off the fake behaves like a control that has no such method. A direct
            // call then ends in the error 0x80020003, and the host prints the closed event without
            // the extra fields.
            if (!m_log.closeInfo)
                return DISP_E_MEMBERNOTFOUND;
            result = CVariant::Bool(m_closed);
            // Before Close the out-parameters stay as the host prepared them: zeros, and null for
            // the text. After it they are filled, and the text is allocated with SysAllocString
            // because the caller owns and frees an out-BSTR. The last value, 2, must agree with
            // the number of telegrams GetUnconfirmedTelegram hands out.
            if (m_closed) {
                *a.ShortRef(0) = 6;
                *a.LongRef(1) = 10054;
                *a.BstrRef(2) = SysAllocString(std::string_view("reset"));
                *a.LongRef(3) = 2;
            }
            return S_OK;
        case dispidGetUnconfirmedTelegram: {
            if (!m_log.closeInfo)
                return DISP_E_MEMBERNOTFOUND;
            // Indexes 0 and 1 exist once the connection is closed. A negative index, or 2 and
            // above, gives a false result and leaves the out-parameters alone, which is how a
            // caller finds the end of the list.
            const LONG index = a.Long(0);
            result = CVariant::Bool(m_closed && index >= 0 && index < 2);
            // Index 0 is the older telegram: 46000.5 is noon of a day, 46000.75 is 18:00 of the
            // same day. The second one has an empty text, which must be printed as "" and not as
            // null.
            if (m_closed && index >= 0 && index < 2) {
                *a.BstrRef(1) = SysAllocString(std::string_view(index == 0 ? "Command" : "ScreeningInfo"));
                *a.DateRef(2) = index == 0 ? 46000.5 : 46000.75;
                *a.BstrRef(3) = SysAllocString(std::string_view(index == 0 ? "01ff03" : ""));
            }
            return S_OK;
        }
        case dispidSendScreeningInfo2: {
            // Rebuilds the argument list for the event, choosing each value's type from the
            // method's declared parameter types and not from what arrived. Types other than short,
            // long and date are read as optional text, so the nulls among the twenty arguments
            // come back as nulls.
            std::vector<CVariant> echo;
            for (UINT i = 0; i < a.Count(); ++i) {
                switch (f.params[i].vt) {
                case VT_I2: echo.push_back(CVariant::I2(a.Short(i))); break;
                case VT_I4: echo.push_back(CVariant::I4(a.Long(i))); break;
                case VT_DATE: echo.push_back(CVariant::Date(a.Date(i))); break;
                default: echo.push_back(CVariant::Bstr(a.OptionalText(i))); break;
                }
            }
            m_events.FireEvent(eventidNewScreeningInfo2, echo);
            result = CVariant::Bool(true);
            return S_OK;
        }
        default:
            // Methods the fake doesn't play fail here. The session test uses this with ReqLineInfo
            // to see a failed HRESULT reported as 0x80004005.
            return E_FAIL;
        }
    }

private:
    // Receives the message posted by SendModuleVersion and raises SetTimeInfo from its window
    // procedure. The event therefore appears when messages are pumped and not inside the call that
    // asked for it.
    class Window : public CWnd {
    public:
        explicit Window(FakeControl& owner) : m_owner(owner) {}
        LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
        {
            if (message == WM_USER) {
                m_owner.m_events.FireEvent(eventidSetTimeInfo, {CVariant::Date(45000.25)});
                return 0;
            }
            // Messages other than WM_USER keep the default handling of CWnd, including those sent
            // while the window is created and destroyed.
            return CWnd::WindowProc(message, wParam, lParam);
        }

    private:
        FakeControl& m_owner;
    };

    struct Meter {
        // Compared with the object given to RemoveLevelMeterControl and not called through. The
        // reference that keeps the meter alive is the one in the other field.
        IUnknown* key;
        CComPtr<IDispatch> meter;
    };

    FakeLog& m_log;
    CConnectionPoint m_events{*GetUnknown(), DIID__DVexloEvents};
    std::string m_screener;
    bool m_closed = false;
    std::vector<Meter> m_meters;
    // Declared last, so it is built after and destroyed before the connection point, which its
    // window procedure reaches through the owner.
    Window m_window{*this};
};

// Splits at line feeds. A final line feed adds no empty line, a last line without one still
// counts, and an empty text gives an empty list. The number of entries is thus the number of lines
// printed.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs a script through a host on a fake control, in this thread; the printed lines.
std::vector<std::string> RunScript(const std::string& script, FakeLog& log)
{
    // Outside the inner block so that it outlives the host, which writes to it until it is
    // destroyed. The text is read after the block, when output from the release of the control
    // would be in it too.
    std::ostringstream out;
    {
        CScriptHost host(StreamLineWriter(out), DVexloInterface(), DVexloEventsInterface());
        auto fake = MakeComObject<FakeControl>(log);
        std::string error;
        EXPECT_TRUE(host.Embed(fake->Unknown(), &error)) << error;
        // Drops this function's reference, so from here on the host alone keeps the control alive.
        // Otherwise the fake's end would say nothing about whether the host releases it.
        fake = nullptr;
        std::istringstream in(script);
        // The result is 0 at end of input even when lines of the script were refused. Bad lines
        // show up in the output and not in the exit code.
        EXPECT_EQ(host.RunOnStream(in), 0);
    }
    return Lines(out.str());
}

// One input line and what it should print. Events raised during the call are listed before its
// reply, and a blank input line has an empty list.
struct Exchange {
    std::string in;
    std::vector<std::string> out;  // exactly these lines, in this order
};

// Ends each input with a line feed, so the script has one line per step.
std::string ScriptOf(const std::vector<Exchange>& session)
{
    std::string script;
    for (const auto& step : session)
        script += step.in + "\n";
    return script;
}

// Runs the whole script first and then walks through the output with one running index. The
// pairing with inputs is by position: if a step prints one line too many, the following steps are
// compared with shifted lines, so the first mismatch reported is the one to look at.
void ExpectSession(const std::vector<Exchange>& session, FakeLog& log)
{
    std::vector<std::string> got = RunScript(ScriptOf(session), log);
    std::size_t at = 0;
    for (const auto& step : session) {
        for (const auto& want : step.out) {
            // An ASSERT, because the next statement indexes got and must not go past its end.
            ASSERT_LT(at, got.size()) << "missing output for " << step.in << ": " << want;
            EXPECT_EQ(got[at], want) << "after input " << step.in;
            ++at;
        }
    }
    // Catches lines left over after the last step. The condition inside the message keeps got[at]
    // from being evaluated when there is no such line.
    EXPECT_EQ(at, got.size()) << "extra output: " << (at < got.size() ? got[at] : "");
}

// The levels FakeControl sends on registration, as the host prints them: -10 followed by fifteen
// times -126. It has to change together with the array filled in AddLevelMeterControl.
const std::string kSixteen = "[-10, -126, -126, -126, -126, -126, -126, -126, -126, -126, -126, -126, -126, "
                             "-126, -126, -126]";

TEST(ScriptHost, SessionPrintsRepliesEventsAndOutParametersLineByLine)
{
    // The expected lines are compared as text and not as parsed JSON, so the order of the keys and
    // the blanks after commas and colons are part of what is checked. The steps share one control,
    // and later ones depend on earlier ones: the "S1" in the NewCommand events comes from the
    // SetConnectData2 call at the top.
    FakeLog log;
    ExpectSession(
        {
            {R"({"call": "SetConnectData2", "args": ["127.0.0.1", 7000, "S1", 255, 1, 0]})",
             {R"({"reply": "SetConnectData2", "result": null, "out": {}})"}},
            // Events raised inside the call come before its reply; the id is echoed.
            {R"({"call": "Open", "args": [], "id": 7})",
             {R"({"event": "KonstantenInfo", "args": [30, 2, 4]})",
              R"({"reply": "Open", "id": 7, "result": true, "out": {"pnError": 0}})"}},
            {R"({"call": "GetLineInfo", "args": [2]})",
             {R"({"reply": "GetLineInfo", "result": true, "out": {"nCallerId": 555, "nState": 1}})"}},
            {R"({"call": "GetLineInfo", "args": [3], "id": "q"})",
             {R"({"reply": "GetLineInfo", "id": "q", "result": false, "out": {"nCallerId": 0, "nState": 0}})"}},
            {R"({"call": "GetBChannelInfo", "args": [0]})",
             {R"({"reply": "GetBChannelInfo", "result": null, "out": {"pnCallerId": -7, "pnLineIndex": 255, "pnState": 5}})"}},
            // Without "args" a call has no arguments; names are matched without regard to case.
            {R"({"call": "isCallerIdInUse", "args": [1000]})",
             {R"({"reply": "IsCallerIdInUse", "result": true, "out": {}})"}},
            // Absent and empty texts stay apart, both ways.
            {R"({"call": "SendCommand", "args": [5, 42, null]})",
             {R"({"event": "NewCommand", "args": ["S1", 5, 42, null]})",
              R"({"reply": "SendCommand", "result": true, "out": {}})"}},
            {R"({"call": "SendCommand", "args": [5, 43, ""]})",
             {R"({"event": "NewCommand", "args": ["S1", 5, 43, ""]})",
              R"({"reply": "SendCommand", "result": true, "out": {}})"}},
            {R"({"call": "SendScreeningInfo2", "args": [2, 77, "0301", "Meier", "Anna", "Köln", 3, 1, "info", 30000.5, "50667", "Ring 1", "Mitte", null, 4, null, null, "", null, 0]})",
             {R"({"event": "NewScreeningInfo2", "args": [2, 77, "0301", "Meier", "Anna", "Köln", 3, 1, "info", 30000.5, "50667", "Ring 1", "Mitte", null, 4, null, null, "", null, 0]})",
              R"({"reply": "SendScreeningInfo2", "result": true, "out": {}})"}},
            {R"({"call": "Nonsense"})", {R"({"error": "unknown method Nonsense"})"}},
            {R"([1, 2])", {R"({"error": "a line must be a JSON object"})"}},
            {R"({"args": [1]})", {R"({"error": "\"call\" must name a method"})"}},
            {R"({"call": "Close", "args": {}})", {R"({"error": "Close: \"args\" must be an array"})"}},
            {R"({"call": "GetLineInfo", "args": ["x"], "id": 3})",
             {R"({"error": "GetLineInfo: argument 1 (nLineIndex) must be a short integer (-32768..32767), got \"x\"; not called, nothing changed", "id": 3})"}},
            {R"({"call": "GetLineInfo", "args": [40000]})",
             {R"({"error": "GetLineInfo: argument 1 (nLineIndex) must be a short integer (-32768..32767), got 40000; not called, nothing changed"})"}},
            {R"({"call": "IsCallerIdInUse", "args": [2.5]})",
             {R"({"error": "IsCallerIdInUse: argument 1 (nCallerId) must be a long integer (-2147483648..2147483647), got 2.5; not called, nothing changed"})"}},
            {R"({"call": "SendCommand", "args": [1, 2]})",
             {R"({"error": "SendCommand: expects 3 arguments (short nCommand, long nParamNum, BSTR sParamText), got 2; not called, nothing changed"})"}},
            {R"({"call": "SendCommand", "args": [1, 2, 3]})",
             {R"({"error": "SendCommand: argument 3 (sParamText) must be a string or null, got 3; not called, nothing changed"})"}},
            {R"({"call": "SendScreeningInfo2", "args": [2, 77, "", "", "", "", 3, 1, "", "soon", "", "", "", null, 4, null, null, null, null, 0]})",
             {R"({"error": "SendScreeningInfo2: argument 10 (dateBirthday) must be a number (OLE automation date), got \"soon\"; not called, nothing changed"})"}},
            // A call the control fails comes back as an error with the code.
            {R"({"call": "ReqLineInfo", "id": [1]})", {R"~({"error": "ReqLineInfo failed: 0x80004005 (failed)", "id": [1]})~"}},
            {"", {}},
            {R"(  )", {}},
        },
        log);
    EXPECT_EQ(log.address, "127.0.0.1");
    EXPECT_EQ(log.screener, "S1");
    EXPECT_TRUE(log.destroyed) << "the control is released at end of input";
}

// The end of a connection: the event lines carry what GetCloseInfo and
// GetUnconfirmedTelegram tell (texts and dates through out-parameters), oldest first;
// a control without those methods gets the plain lines.
TEST(ScriptHost, TheEndOfAConnectionComesWithItsCauseAndTheUnconfirmedTelegrams)
{
    FakeLog log;
    // The two telegrams of the fake as the host lists them. The same text is expected twice: in
    // the closed event, and in TelegramsUnconfirmed, which the fake raises from RequestTimeInfo.
    const std::string list = R"([{"kind": "Command", "sent": 46000.5, "telegram": "01ff03"}, )"
                             R"({"kind": "ScreeningInfo", "sent": 46000.75, "telegram": ""}])";
    // GetCloseInfo is called before Close to see the empty answer first. Index 2 is then the first
    // one past the end of the list, and its reply shows what untouched out-parameters look like:
    // null texts and the date 0.0.
    ExpectSession(
        {
            {R"({"call": "GetCloseInfo"})",
             {R"({"reply": "GetCloseInfo", "result": false, "out": {"pnReason": 0, "pnError": 0, "pszErrorText": null, "pnUnconfirmed": 0}})"}},
            {R"({"call": "Close", "id": 1})",
             {R"({"event": "TcpIpConnectionClosed", "args": [], "reason": 6, "error": 10054, "errorText": "reset", "unconfirmed": )" +
                  list + "}",
              R"({"reply": "Close", "id": 1, "result": null, "out": {}})"}},
            {R"({"call": "GetUnconfirmedTelegram", "args": [1]})",
             {R"({"reply": "GetUnconfirmedTelegram", "result": true, "out": {"pszKind": "ScreeningInfo", "pdateSent": 46000.75, "pszTelegram": ""}})"}},
            {R"({"call": "GetUnconfirmedTelegram", "args": [2]})",
             {R"({"reply": "GetUnconfirmedTelegram", "result": false, "out": {"pszKind": null, "pdateSent": 0.0, "pszTelegram": null}})"}},
            {R"({"call": "RequestTimeInfo"})",
             {R"({"event": "TelegramsUnconfirmed", "args": [2], "unconfirmed": )" + list + "}",
              R"({"reply": "RequestTimeInfo", "result": true, "out": {}})"}},
        },
        log);

    // The second control reports both methods as not found. The same Close must then give an event
    // line without the fields "reason", "error", "errorText" and "unconfirmed", and no error line
    // for the failed queries.
    FakeLog without;
    without.closeInfo = false;
    ExpectSession(
        {
            {R"({"call": "Close"})",
             {R"({"event": "TcpIpConnectionClosed", "args": []})", R"({"reply": "Close", "result": null, "out": {}})"}},
            {R"({"call": "GetCloseInfo"})", {R"~({"error": "GetCloseInfo failed: 0x80020003 (member not found)"})~"}},
        },
        without);
}

// Ports as people write them (0..65535) and the negative short form reach the control
// as the same 16 bits; a port out of range is refused before the call, so the control
// never sees it. A returned error number comes with its text.
TEST(ScriptHost, PortsAsWrittenAndErrorNumbersInWords)
{
    FakeLog log;
    ExpectSession(
        {
            {R"({"call": "SetConnectData2", "args": ["127.0.0.1", 40000, "S1", 255, 1, 0]})",
             {R"({"reply": "SetConnectData2", "result": null, "out": {}})"}},
            {R"({"call": "SetConnectData2", "args": ["127.0.0.1", 65535, "S1", 255, 1, 0]})",
             {R"({"reply": "SetConnectData2", "result": null, "out": {}})"}},
            {R"({"call": "SetConnectData2", "args": ["127.0.0.1", -25536, "S1", 255, 1, 0]})",
             {R"({"reply": "SetConnectData2", "result": null, "out": {}})"}},
            {R"({"call": "SetConnectData2", "args": ["127.0.0.1", 0, "S1", 255, 1, 0]})",
             {R"({"reply": "SetConnectData2", "result": null, "out": {}})"}},
            {R"({"call": "SetConnectData2", "args": ["10.9.9.9", 65536, "S9", 255, 1, 0]})",
             {R"({"error": "SetConnectData2: argument 2 (nPort) must be a port (0..65535), got 65536; not called, nothing changed"})"}},
            {R"({"call": "SetConnectData2", "args": ["10.9.9.9", -32769, "S9", 255, 1, 0]})",
             {R"({"error": "SetConnectData2: argument 2 (nPort) must be a port (0..65535), got -32769; not called, nothing changed"})"}},
            {R"({"call": "SetConnectData2", "args": ["10.9.9.9", "7000", "S9", 255, 1, 0]})",
             {R"({"error": "SetConnectData2: argument 2 (nPort) must be a port (0..65535), got \"7000\"; not called, nothing changed"})"}},
            {R"({"call": "SetTcpIpParameter", "args": [127, 0, 0, 1]})",
             {R"({"error": "SetTcpIpParameter: expects 5 arguments (short a1, short a2, short a3, short a4, port nPort), got 4; not called, nothing changed"})"}},
            // A short that is not a port keeps its range.
            {R"({"call": "GetLineInfo", "args": [40000]})",
             {R"({"error": "GetLineInfo: argument 1 (nLineIndex) must be a short integer (-32768..32767), got 40000; not called, nothing changed"})"}},
            {R"({"call": "SetConnectData2", "args": ["127.0.0.1", 7000, "refused", 255, 1, 0]})",
             {R"({"reply": "SetConnectData2", "result": null, "out": {}})"}},
            {R"({"call": "Open"})",
             {R"({"reply": "Open", "result": false, "out": {"pnError": 10061, "pnErrorText": "connection refused"}})"}},
        },
        log);
    // Five calls were accepted, in this order. 40000 and -25536 are the same 16 bits and are
    // recorded alike; 65535 is recorded as -1. The values 65536, -32769 and "7000" left no entry.
    EXPECT_EQ(log.ports, (std::vector<SHORT>{-25536, -1, -25536, 0, 7000}));
    EXPECT_EQ(log.address, "127.0.0.1") << "no refused call reached the control";
}

// The listing is made from the tables: every method and event with its id, and the
// out-parameters by name.
TEST(ScriptHost, MethodListingNamesEveryMethodAndEventWithItsId)
{
    const std::string listing = HostMethodListing(DVexloInterface(), DVexloEventsInterface());
    for (const InterfaceDesc* iface : {&DVexloInterface(), &DVexloEventsInterface()}) {
        for (const FuncDesc& f : iface->funcs) {
            // Sixteen bytes are enough: a 32-bit id takes at most eleven characters
            // ("-2147483648"), followed by two blanks and the terminating zero.
            char id[16];
            std::snprintf(id, sizeof id, "%6ld  ", static_cast<long>(f.id));
            // Searches for id, name and opening bracket in one piece, so a longer method name that
            // starts with the same letters doesn't count as a match, nor does the right name
            // beside a wrong id.
            EXPECT_NE(listing.find(std::string(id) + std::string(f.name) + "("), std::string::npos) << f.name;
        }
    }
    EXPECT_NE(listing.find("     2  Open() -> VARIANT_BOOL; out: long pnError, BSTR pnErrorText (when not 0)\n"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("    19  SetConnectData2(BSTR sRemoteComputerName, port nPort, BSTR sScreenerNumber, "),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("     8  GetBChannelInfo(short nBChannelIndex); out: long pnCallerId, short pnLineIndex, "
                           "short pnState\n"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("     1  NewCommand(BSTR szScreenerNumber, short nCommand, long nParamNum, BSTR szParamText)\n"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("1048576 bytes"), std::string::npos);
}

// resources/host-methods.txt, which docs/integrating.md links, is what the program prints.
TEST(ScriptHost, CommittedMethodListingIsWhatTheTablesGive)
{
    // Four steps up from tests/apps/host/host_test.cpp: past the file name to host, then apps,
    // then tests, then the root of the tree. Moving this file to another depth means changing the
    // number of steps.
    const std::filesystem::path root =
        std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
    // Opened in binary mode so that the comparison below is byte for byte, line ends included.
    std::ifstream in(root / "resources" / "host-methods.txt", std::ios::binary);
    ASSERT_TRUE(in) << "resources/host-methods.txt not found below " << root;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), HostMethodListing(DVexloInterface(), DVexloEventsInterface()))
        << "regenerate resources/host-methods.txt with vexlo host --methods";
}

// The second line lacks its closing brace. It has to fail by itself: a line feed ends a line
// whatever the JSON says, so the host must not wait for the brace or join the next line to it.
TEST(ScriptHost, InvalidJsonGetsAnErrorAndTheHostGoesOn)
{
    FakeLog log;
    // Not JSON, cut short, and a string that is not UTF-8.
    auto got = RunScript("not json\n{\"call\": \"Open\"\n{\"call\": \"SetScreenerNumber\", \"args\": [\"\xFF\"]}\n"
                         "{\"call\": \"IsCallerIdInUse\", \"args\": [1]}\n",
                         log);
    // Stops the test when the count is off, as the checks below index the four entries.
    ASSERT_EQ(got.size(), 4u);
    // Checks the beginning alone; what follows the colon is the parser's own wording.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(got[i].starts_with(R"({"error": "invalid JSON: )")) << got[i];
    EXPECT_EQ(got[3], R"({"reply": "IsCallerIdInUse", "result": false, "out": {}})");
}

TEST(ScriptHost, AbsentTextArrivesAbsentAtTheControl)
{
    FakeLog log;
    RunScript(R"({"call": "SetConnectData2", "args": [null, 7000, "", 255, 1, 0]})", log);
    // nullopt, and not "unset", proves both that the call reached the control and that null stayed
    // null. The empty screener in the same call must arrive as a text of length zero.
    EXPECT_EQ(log.address, std::nullopt);
    EXPECT_EQ(log.screener, std::string());
}

TEST(ScriptHost, MessageBoxIsPrintedAndAnsweredOk)
{
    // Installs a hook whose answer, IDCANCEL, is easy to recognise. The setter returns the hook
    // that was in place, which is kept to be restored at the end.
    MessageBoxHook before = SetMessageBoxHook([](const std::string&, UINT) { return IDCANCEL; });
    FakeLog log;
    ExpectSession({{R"({"call": "AboutBox"})",
                    {R"({"messagebox": "Wrong ActiveX Control Version!"})",
                     R"({"reply": "AboutBox", "result": null, "out": {}})"}}},
                  log);
    // The host put the previous hook back when it released the control.
    EXPECT_EQ(AfxMessageBox("x"), IDCANCEL);
    // The hook is shared by the whole process, so it is put back for the tests that run after this
    // one.
    SetMessageBoxHook(before);
}

TEST(ScriptHost, SleepPumpsMessagesAndEventsComeBeforeItsReply)
{
    // A sleep of 0 milliseconds still pumps once, which is enough to deliver the event posted two
    // lines earlier. The last two steps are refused for different reasons, a negative number and a
    // string, and get the same error text.
    FakeLog log;
    // The stream host pumps only inside calls: the posted event waits for the sleep.
    ExpectSession({{R"({"call": "SendModuleVersion"})", {R"({"reply": "SendModuleVersion", "result": true, "out": {}})"}},
                   {R"({"call": "IsCallerIdInUse", "args": [5]})",
                    {R"({"reply": "IsCallerIdInUse", "result": false, "out": {}})"}},
                   {R"({"call": "sleep", "args": [0], "id": "s"})",
                    {R"({"event": "SetTimeInfo", "args": [45000.25]})",
                     R"({"reply": "sleep", "id": "s", "result": null, "out": {}})"}},
                   {R"({"call": "sleep", "args": [-1]})",
                    {R"~({"error": "sleep: expects one argument, the milliseconds (0..2147483647)"})~"}},
                   {R"({"call": "sleep", "args": ["1"]})",
                    {R"~({"error": "sleep: expects one argument, the milliseconds (0..2147483647)"})~"}}},
                  log);
}

TEST(ScriptHost, SleepLastsItsTime)
{
    FakeLog log;
    // A steady clock, so a change of the system time can't disturb the measurement. The test
    // checks the lower bound alone, because a busy machine may take longer than 200 ms at no fault
    // of the host.
    auto start = std::chrono::steady_clock::now();
    auto got = RunScript(R"({"call": "sleep", "args": [200]})", log);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    ASSERT_EQ(got.size(), 1u);
}

TEST(ScriptHost, MetersByNameWithAndWithoutTheInterface)
{
    // Taken before the host exists. After the session the count must be the same again, so an
    // object that is still held by anyone at that point shows as a difference.
    LONG objectsBefore = ComModuleObjectCount();
    FakeLog log;
    // meter1 is added twice and removed once, so one registration is still open when the input
    // ends. That meter must go away with the control, without a removal by the script.
    ExpectSession(
        {
            {R"({"call": "AddLevelMeterControl", "args": ["meter1"]})",
             {R"({"event": "LevelMeter", "meter": "meter1", "levels": )" + kSixteen + "}",
              R"({"reply": "AddLevelMeterControl", "result": true, "out": {}})"}},
            // The same name is the same object: a second registration of it.
            {R"({"call": "AddLevelMeterControl", "args": ["meter1"]})",
             {R"({"event": "LevelMeter", "meter": "meter1", "levels": )" + kSixteen + "}",
              R"({"reply": "AddLevelMeterControl", "result": true, "out": {}})"}},
            {R"({"call": "AddLevelMeterControl", "args": ["nointerface:m2"]})",
             {R"({"reply": "AddLevelMeterControl", "result": false, "out": {}})"}},
            {R"({"call": "RemoveLevelMeterControl", "args": ["meter1"]})",
             {R"({"reply": "RemoveLevelMeterControl", "result": true, "out": {}})"}},
            {R"({"call": "RemoveLevelMeterControl", "args": ["never-added"]})",
             {R"({"reply": "RemoveLevelMeterControl", "result": false, "out": {}})"}},
            {R"({"call": "AddLevelMeterControl", "args": [null]})",
             {R"({"error": "AddLevelMeterControl: argument 1 (pLevelMeterObject) must be a meter name, got null; not called, nothing changed"})"}},
        },
        log);
    // Checked before the object count, so that a control that was not released is named as the
    // cause.
    EXPECT_TRUE(log.destroyed);
    // Control, sink, meters and the plain object are all gone.
    EXPECT_EQ(ComModuleObjectCount(), objectsBefore);
}

TEST(ScriptHost, InvalidUtf8FromTheControlIsReplacedNotFatal)
{
    // Parameter 99 makes the fake answer with the two bytes FF FE in its text. Each of them
    // becomes one replacement character (EF BF BD in UTF-8), while the ASCII around them stays.
    // The screener is empty because the script has no SetConnectData2.
    FakeLog log;
    auto got = RunScript(R"({"call": "SendCommand", "args": [1, 99, "x"]})", log);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "{\"event\": \"NewCommand\", \"args\": [\"\", 1, 99, \"bad \xEF\xBF\xBD\xEF\xBF\xBD end\"]}");
    EXPECT_EQ(got[1], R"({"reply": "SendCommand", "result": true, "out": {}})");
}

TEST(ScriptHost, TooLongLineIsRefusedAndTheHostGoesOn)
{
    FakeLog log;
    // The padding alone has the length of the limit, so the line with its JSON around it is over
    // it. It would otherwise be a valid Close, and the fake would answer that with an event.
    std::string script = "{\"call\": \"Close\", \"pad\": \"" + std::string(kMaxHostLineBytes, 'x') + "\"}\n" +
                         R"({"call": "IsCallerIdInUse", "args": [1000]})" + "\n";
    auto got = RunScript(script, log);
    // Two lines, one for each input line: the rest of the long line must be skipped up to its line
    // feed and not be taken for another line.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "{\"error\": \"line longer than " + std::to_string(kMaxHostLineBytes) + " bytes\"}");
    EXPECT_EQ(got[1], R"({"reply": "IsCallerIdInUse", "result": true, "out": {}})");
}

TEST(ScriptHost, JsonLineLayout)
{
    // ordered_json keeps the order of insertion, so "b" must be printed before "a"; the plain json
    // type would sort the keys. The library's own compact output has no blanks after commas and
    // colons, unlike the layout expected here.
    nlohmann::ordered_json v;
    v["b"] = 1;
    v["a"] = {1, "x", nullptr, true, 2.5};
    v["o"] = nlohmann::ordered_json::object();
    EXPECT_EQ(JsonLine(v), R"({"b": 1, "a": [1, "x", null, true, 2.5], "o": {}})");
    // The valid two-byte letter passes unchanged and the single byte FF is replaced. The library's
    // default dump would throw on such a string.
    EXPECT_EQ(JsonLine(nlohmann::ordered_json("K\xC3\xB6ln \xFF")), "\"K\xC3\xB6ln \xEF\xBF\xBD\"");
}

// ---- The host on a descriptor, in its own thread --------------------------------

// A host with a fake control in a thread of its own, fed through a pipe; its output
// read line by line with a deadline.
class FdHost {
public:
    // Makes the control in the host's thread, as its window must belong there.
    using Factory = std::function<CComPtr<IUnknown>(FakeLog&)>;
    // The temporary returned by MakeComObject lives until the end of the full expression, so the
    // object is still there when the returned pointer is made from its IUnknown.
    static CComPtr<IUnknown> MakeFake(FakeLog& log) { return MakeComObject<FakeControl>(log)->Unknown(); }

    explicit FdHost(Factory factory = MakeFake)
    {
        int in[2], out[2];
        // Close-on-exec keeps the pipe ends out of child processes. A child that inherited a write
        // end would hold the pipe open, and the reader would not see the end of input.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        m_write = in[1];
        m_read = out[0];
        // Started in the body and not in an initialiser: the members declared after m_thread,
        // which the new thread writes to, have their initial values by then. The thread takes over
        // the reading end of the input and the writing end of the output and closes both when it
        // is done; the test keeps the other two.
        m_thread = std::thread([this, factory, inRead = in[0], outWrite = out[1]] {
            {
                CScriptHost host(FdLineWriter(outWrite), DVexloInterface(), DVexloEventsInterface());
                CComPtr<IUnknown> control = factory(m_log);
                std::string error;
                // A null control from the factory is not passed to Embed.
                m_embedded = control && host.Embed(control.get(), &error);
                // Leaves the host as the owner, so the control's end depends on when the host lets
                // go of it.
                control = nullptr;
                // Returns at the end of input, that is, after CloseInput on the test's side.
                m_exit = host.RunOnFd(inRead);
            }
            // Read after the inner block, when the host has been destroyed as well. A control
            // released at any point up to there counts.
            m_destroyedAtExit = m_log.destroyed;
            ::close(inRead);
            ::close(outWrite);
        });
    }
    ~FdHost()
    {
        // Must come before the join: the host's loop waits for input and ends when the pipe is
        // closed, so joining first would wait for ever.
        CloseInput();
        m_thread.join();
        ::close(m_read);
    }

    // Expects the text to go into the pipe in one piece. The ASSERT leaves this function and not
    // the calling test, which goes on and fails later at a missing reply.
    void Write(const std::string& text) { ASSERT_EQ(::write(m_write, text.data(), text.size()), ssize_t(text.size())); }
    // May be called repeatedly, as Join and the destructor both do. The descriptor is set to -1 in
    // the same step, so a second call can't close a number that has since been given to another
    // file.
    void CloseInput()
    {
        if (m_write >= 0)
            ::close(std::exchange(m_write, -1));
    }

    // The next line, or nullopt at the deadline or the end of output.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 10s)
    {
        // A fixed point in time, so output that arrives in small pieces doesn't extend the wait
        // with every round.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The buffer is searched before the pipe is polled: one read can bring several lines,
            // and waiting for new data while a finished line lies here could run into the timeout.
            if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return std::nullopt;
            pollfd p{m_read, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the top, where the remaining time
            // decides whether to wait again or to give up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[4096];
            ssize_t n = ::read(m_read, buf, sizeof buf);
            // A read of 0 means that the host's thread has closed its end. Text without a line
            // feed is not returned as a line.
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Ends the input and waits for the host's thread. ExitCode and DestroyedAtExit are plain
    // values written by that thread, so they are to be read after this call.
    void Join()
    {
        CloseInput();
        m_thread.join();
        // The destructor joins m_thread unconditionally, and joining a thread that was already
        // joined throws. An empty thread in its place gives the destructor something to join.
        m_thread = std::thread([] {});
    }
    int ExitCode() const { return m_exit; }
    bool Embedded() const { return m_embedded; }
    bool DestroyedAtExit() const { return m_destroyedAtExit; }

private:
    // Used by the host's thread. The test sees the destruction through m_destroyedAtExit, which is
    // copied from here before that thread ends.
    FakeLog m_log;
    int m_write = -1;
    int m_read = -1;
    // Bytes that were read but not yet returned, possibly several lines and the beginning of
    // another.
    std::string m_buffer;
    std::thread m_thread;
    int m_exit = -1;
    bool m_destroyedAtExit = false;
    std::atomic<bool> m_embedded{false};
};

TEST(ScriptHostOnFd, EventsArriveWhileTheHostWaitsForInput)
{
    FdHost host;
    // The line feed is a separate literal, since an escape has no meaning inside a raw string. The
    // two are joined at compile time.
    host.Write(R"({"call": "SendModuleVersion"})" "\n");
    EXPECT_EQ(host.ReadLine(), R"({"reply": "SendModuleVersion", "result": true, "out": {}})");
    // No further input: the event comes from the loop that also watches standard input.
    EXPECT_EQ(host.ReadLine(), R"({"event": "SetTimeInfo", "args": [45000.25]})");
}

TEST(ScriptHostOnFd, LinesSplitAcrossWritesAndALastLineWithoutNewline)
{
    FdHost host;
    // The first write stops in the middle of the method name. The host has to keep the piece until
    // the rest arrives and must not report it as invalid JSON.
    host.Write(R"({"call": "IsCallerI)");
    host.Write(R"(dInUse", "args": [1000]})" "\n" R"({"call": "Nonsense"})" "\n" R"({"call": "IsCallerIdInUse", "args": [1]})");
    EXPECT_EQ(host.ReadLine(), R"({"reply": "IsCallerIdInUse", "result": true, "out": {}})");
    EXPECT_EQ(host.ReadLine(), R"({"error": "unknown method Nonsense"})");
    // The last line written has no line feed, so it is the end of input that completes it. Its
    // reply can't be expected before this call.
    host.CloseInput();
    EXPECT_EQ(host.ReadLine(), R"({"reply": "IsCallerIdInUse", "result": false, "out": {}})");
    EXPECT_EQ(host.ReadLine(), std::nullopt) << "the host ends at end of input";
    // Waits for the thread before its results are looked at. End of output was already seen, but
    // the thread may still be on its last steps.
    host.Join();
    EXPECT_EQ(host.ExitCode(), 0);
    EXPECT_TRUE(host.DestroyedAtExit());
}

TEST(ScriptHostOnFd, EndOfInputReleasesTheControlAndReturnsZero)
{
    FdHost host;
    // Not one line is written: the host finds the end of input at once and must still release the
    // control in the normal way.
    host.Join();
    EXPECT_EQ(host.ExitCode(), 0);
    EXPECT_TRUE(host.DestroyedAtExit());
}

// ---- The real control, against the simulator and an in-test peer -------------------

using Json = nlohmann::json;

// Every test that opens a control gets a settings folder of its own.
class ControlHostTest : public ::testing::Test {
protected:
    // Runs before the test body and so before a control exists. The control's settings file,
    // QMX/VEXLO.ini, is looked for below this folder.
    void SetUp() override
    {
        m_config.emplace();
        m_dir = m_config->Path();
    }
    void TearDown() override
    {
        // By now the locals of the test body are gone, the host and its control among them, so
        // nothing of the test still writes to the folder.
        m_config.reset();
    }

    // The log parameter is there to fit FdHost::Factory. The real control doesn't fill it in, so
    // DestroyedAtExit says nothing in these tests; they look at the server's side or the exit code
    // instead.
    static CComPtr<IUnknown> MakeControl(FakeLog&)
    {
        std::string error;
        CComPtr<IUnknown> control = CreateVexloControlObject(&error);
        EXPECT_TRUE(control) << error;
        return control;
    }

    std::string m_dir;
    std::optional<vexlo_test::TempConfigHome> m_config;
};

// The line includes its line feed, so another call can be appended to it and sent in the same
// write. The port is written as an unsigned number, for instance 40000, and the reply carries the
// id "connect".
std::string ConnectLine(uint16_t port, const std::string& screener = "S1")
{
    return R"({"call": "SetConnectData2", "args": ["127.0.0.1", )" + std::to_string(port) + R"(, ")" + screener +
           R"(", 255, 1, 0], "id": "connect"})" + "\n";
}

// Output lines as JSON, read with deadlines.
class JsonReader {
public:
    explicit JsonReader(FdHost& host) : m_host(host) {}

    // Returns nullopt at the deadline or the end of output. A line that is not JSON makes parse
    // throw, which fails the test. The line is stored before it is parsed, so the transcript holds
    // it in either case.
    std::optional<Json> Next(std::chrono::milliseconds timeout = 10s)
    {
        auto line = m_host.ReadLine(timeout);
        if (!line)
            return std::nullopt;
        m_all.push_back(*line);
        return Json::parse(*line);
    }

    // Lines up to the first one that matches; what came before goes to skipped.
    std::optional<Json> Until(const std::function<bool(const Json&)>& match, std::vector<Json>* skipped = nullptr,
                              std::chrono::milliseconds timeout = 10s)
    {
        // One deadline for the whole search; Next gets what is left of it in each round.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return std::nullopt;
            auto j = Next(left);
            if (!j)
                return std::nullopt;
            if (match(*j))
                return j;
            // Lines passed over are gone for later searches, though the transcript still has them.
            // Calls must therefore follow the order in which the lines are expected: after waiting
            // for a reply, an event printed before it can be found in the skipped list and nowhere
            // else.
            if (skipped)
                skipped->push_back(*j);
        }
    }
    // Finds error lines as well, since they carry the id too. A line without an id counts as null
    // and doesn't match a number or a string.
    std::optional<Json> Reply(const Json& id, std::vector<Json>* before = nullptr)
    {
        return Until([&](const Json& j) { return j.value("id", Json()) == id; }, before);
    }
    std::optional<Json> Event(const std::string& name, std::vector<Json>* before = nullptr)
    {
        // Lines that are not events yield an empty name, so they don't match a real one.
        return Until([&](const Json& j) { return j.value("event", "") == name; }, before);
    }

    std::string Transcript() const
    {
        std::string text;
        for (const auto& line : m_all)
            text += line + "\n";
        return text;
    }

private:
    FdHost& m_host;
    std::vector<std::string> m_all;
};

bool HasEvent(const std::vector<Json>& lines, const std::string& name)
{
    for (const auto& j : lines)
        if (j.value("event", "") == name)
            return true;
    return false;
}

// A file that can't be opened gives an empty text and no error. A caller that compares two
// readings has to make sure that the first one held something.
std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A server on an ephemeral port (above 32767 on Linux) is reached with the port as
// written; a refused call leaves the stored settings byte for byte as they were.
TEST_F(ControlHostTest, APortAbove32767AsWrittenConnectsAndARefusedCallKeepsTheProfile)
{
    SimConfig config;
    // Port 0 lets the system choose a free one; sim.Port() tells which.
    config.port = 0;
    SimServer sim(config);
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    // Declared after the server, so the host and its connection are gone before the server is
    // destroyed.
    FdHost host(MakeControl);
    JsonReader out(host);

    host.Write(ConnectLine(sim.Port()));
    ASSERT_EQ(out.Next(), Json::parse(R"({"reply": "SetConnectData2", "id": "connect", "result": null, "out": {}})"));
    const std::string ini = m_dir + "/QMX/VEXLO.ini";
    const std::string stored = ReadFileText(ini);
    // Proves that the file was found and written. Without it the comparison further down would
    // also hold for two empty texts.
    ASSERT_NE(stored.find("Address=127.0.0.1"), std::string::npos) << stored;

    // 70000 is above 65535, so the host must refuse the call by itself. Address and screener
    // differ from the stored ones, so a partial write would show in the file.
    host.Write(R"({"call": "SetConnectData2", "args": ["10.1.2.3", 70000, "S2", 255, 1, 0], "id": "bad"})" "\n");
    auto refused = out.Reply("bad");
    ASSERT_TRUE(refused) << out.Transcript();
    EXPECT_EQ((*refused)["error"], "SetConnectData2: argument 2 (nPort) must be a port (0..65535), got 70000; "
                                   "not called, nothing changed");
    EXPECT_EQ(ReadFileText(ini), stored);

    host.Write(R"({"call": "Open", "id": 1})" "\n");
    auto opened = out.Reply(1);
    ASSERT_TRUE(opened) << out.Transcript();
    EXPECT_EQ(*opened, Json::parse(R"({"reply": "Open", "id": 1, "result": true, "out": {"pnError": 0}})"))
        << "port " << sim.Port() << "\n" << out.Transcript();
    // Comes from the server over the new connection, so it shows that the port led to the
    // simulator and not merely that Open reported success.
    EXPECT_TRUE(out.Event("KonstantenInfo")) << out.Transcript();
    host.Join();
}

// Settings the control could not store: the call gets an error line that says why
// (with its id), Open then fails with 1013 and its text and connects nowhere, and a
// later call that stores settings makes Open connect where they point.
TEST_F(ControlHostTest, RefusedSettingsGetAnErrorLineAndOpenFailsUntilSettingsAreStored)
{
    vexlo_test::RecordListener server;
    ASSERT_TRUE(server.IsListening());
    const auto port = static_cast<uint16_t>(server.Port());
    FdHost host(MakeControl);
    JsonReader out(host);
    // The same sentence is expected in three places: both refused calls begin with it after the
    // method name, and Open gives it as the text of error 1013.
    const std::string refusedText = "the connection settings were refused and not stored";

    host.Write(ConnectLine(port));
    ASSERT_EQ(out.Next(), Json::parse(R"({"reply": "SetConnectData2", "id": "connect", "result": null, "out": {}})"));

    // 300 bytes against a limit of 255. The host lets the call through, as the argument is a
    // proper string; it is the control that refuses it.
    host.Write(R"({"call": "SetConnectData2", "args": [")" + std::string(300, 'h') +
               R"(", 7000, "S2", 255, 1, 0], "id": "long"})" "\n");
    auto refused = out.Reply("long");
    ASSERT_TRUE(refused) << out.Transcript();
    // Built as a JSON value, so the comparison covers the complete object, with no extra keys
    // allowed, but doesn't depend on their order.
    Json expected;
    expected["error"] = "SetConnectData2: " + refusedText +
                        ": the address is 300 bytes long, a host name has at most 255; Open fails until they are "
                        "stored";
    expected["id"] = "long";
    EXPECT_EQ(*refused, expected);

    // What Open must answer as long as the refusal stands. It is used again below with id 2.
    Json failed;
    failed["reply"] = "Open";
    failed["id"] = 1;
    failed["result"] = false;
    failed["out"]["pnError"] = 1013;
    failed["out"]["pnErrorText"] = refusedText;
    host.Write(R"({"call": "Open", "id": 1})" "\n");
    EXPECT_EQ(out.Reply(1), failed) << out.Transcript();
    EXPECT_FALSE(server.Accept(0));  // a loopback connect is in the backlog once Open returned

    // A settings file that cannot be read refuses the next write as well.
    const std::filesystem::path ini = std::filesystem::path(m_dir) / "QMX" / "VEXLO.ini";
    // Moves the good file away and puts a folder in its place, so the path exists but can't be
    // read as a file. The address and port of the next call are in order, which leaves the file as
    // the reason for the refusal.
    std::filesystem::rename(ini, m_dir + "/kept.ini");
    std::filesystem::create_directory(ini);
    host.Write(R"({"call": "SetTcpIpParameter", "args": [127, 0, 0, 1, )" + std::to_string(port) +
               R"(], "id": "folder"})" "\n");
    auto unreadable = out.Reply("folder");
    ASSERT_TRUE(unreadable) << out.Transcript();
    const std::string text = unreadable->value("error", "");
    EXPECT_TRUE(text.starts_with("SetTcpIpParameter: " + refusedText + ": ")) << text;
    EXPECT_NE(text.find("is not a regular file"), std::string::npos) << text;
    // The folder has to go first: a file can't be renamed onto a directory.
    std::filesystem::remove(ini);
    std::filesystem::rename(m_dir + "/kept.ini", ini);
    // The settings file is whole again, with the first address in it, and Open must still fail. It
    // is a successful call that lifts the refusal, not the state of the file.
    failed["id"] = 2;
    host.Write(R"({"call": "Open", "id": 2})" "\n");
    EXPECT_EQ(out.Reply(2), failed) << out.Transcript();
    EXPECT_FALSE(server.Accept(0));

    // The same arguments as in the "folder" call, which failed because of the file. This time they
    // are stored, and Open works again.
    host.Write(R"({"call": "SetTcpIpParameter", "args": [127, 0, 0, 1, )" + std::to_string(port) +
               R"(], "id": "stored"})" "\n");
    EXPECT_EQ(out.Reply("stored"),
              Json::parse(R"({"reply": "SetTcpIpParameter", "id": "stored", "result": null, "out": {}})"));
    host.Write(R"({"call": "Open", "id": 3})" "\n");
    EXPECT_EQ(out.Reply(3), Json::parse(R"({"reply": "Open", "id": 3, "result": true, "out": {"pnError": 0}})"))
        << out.Transcript();
    // The connection arrives at the listener, so Open went to the port that was stored last.
    EXPECT_TRUE(server.Accept(5000));
    host.Join();
}

TEST_F(ControlHostTest, SessionAgainstTheSimulator)
{
    std::string error;
    // Started before the host and destroyed after it, so the control has a server until it is
    // released.
    auto sim = StartSimulatorForControls(SimConfig{}, &error);
    ASSERT_TRUE(sim) << error;
    FdHost host(MakeControl);
    JsonReader out(host);

    host.Write(ConnectLine(sim->Port()));
    EXPECT_EQ(out.Next(), Json::parse(R"({"reply": "SetConnectData2", "id": "connect", "result": null, "out": {}})"));

    host.Write(R"({"call": "Open", "id": 1})" "\n");
    auto opened = out.Reply(1);
    ASSERT_TRUE(opened) << out.Transcript();
    EXPECT_EQ(*opened, Json::parse(R"({"reply": "Open", "id": 1, "result": true, "out": {"pnError": 0}})"));
    // The answers to Open's requests arrive while the host waits for input.
    auto constants = out.Event("KonstantenInfo");
    ASSERT_TRUE(constants) << out.Transcript();
    EXPECT_EQ((*constants)["args"], Json::parse("[30, 2, 4]"));
    // The search goes on from behind KonstantenInfo, so the test also requires the time to arrive
    // after the constants.
    auto time = out.Event("SetTimeInfo");
    ASSERT_TRUE(time) << out.Transcript();
    // OLE dates count days, so the tolerance of 2.0 means two days. It checks that a current date
    // arrived, not its exact time.
    EXPECT_NEAR((*time)["args"][0].get<double>(), OleDateNow(), 2.0);

    host.Write(R"({"call": "AddLevelMeterControl", "args": ["meter1"], "id": 2})" "\n");
    auto added = out.Reply(2);
    ASSERT_TRUE(added) << out.Transcript();
    EXPECT_EQ((*added)["result"], true);
    auto levels = out.Until([](const Json& j) { return j.value("event", "") == "LevelMeter"; });
    ASSERT_TRUE(levels) << out.Transcript();
    EXPECT_EQ((*levels)["meter"], "meter1");
    ASSERT_EQ((*levels)["levels"].size(), 16u);

    sim->Call(2, "0301 555", 555);
    auto ringing = out.Until([](const Json& j) { return j.value("event", "") == "SetLineInfo" && j["args"][0] == 2; });
    ASSERT_TRUE(ringing) << out.Transcript();
    EXPECT_EQ((*ringing)["args"][1], 555);
    EXPECT_EQ((*ringing)["args"][2], "0301 555");
    EXPECT_EQ((*ringing)["args"][3], 1);

    // Asks the control for what the event has just told. Both must agree: caller id 555 and state
    // 1.
    host.Write(R"({"call": "GetLineInfo", "args": [2], "id": 3})" "\n");
    auto info = out.Reply(3);
    ASSERT_TRUE(info) << out.Transcript();
    EXPECT_EQ((*info)["out"], Json::parse(R"({"nCallerId": 555, "nState": 1})"));

    // Text from the server: Windows-1252 on the wire, UTF-8 here.
    sim->SendCommand("", 7, 42, "Grüße aus Köln");
    auto command = out.Event("NewCommand");
    ASSERT_TRUE(command) << out.Transcript();
    EXPECT_EQ((*command)["args"], Json::parse(R"(["", 7, 42, "Grüße aus Köln"])"));

    host.Write(R"({"call": "Nonsense", "id": 4})" "\n");
    auto bad = out.Reply(4);
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)["error"], "unknown method Nonsense");

    // Close raises the closed event inside the call: it comes before the reply.
    host.Write(R"({"call": "Close", "id": 5})" "\n");
    // Collects what comes before the reply to Close. The closed event is among those lines and
    // would otherwise be lost to the search for the reply.
    std::vector<Json> before;
    auto closed = out.Reply(5, &before);
    ASSERT_TRUE(closed) << out.Transcript();
    ASSERT_TRUE(HasEvent(before, "TcpIpConnectionClosed")) << out.Transcript();
    // This side's close; what it still delivers is settled later (TelegramsUnconfirmed
    // when something stays unconfirmed), so the list is empty here.
    for (const Json& j : before) {
        if (j.value("event", "") == "TcpIpConnectionClosed") {
            EXPECT_EQ(j, Json::parse(R"({"event": "TcpIpConnectionClosed", "args": [], "reason": 3, "error": 0,
                                         "errorText": "", "unconfirmed": []})"));
        }
    }
    host.Write(R"({"call": "GetCloseInfo", "id": 6})" "\n");
    auto closeInfo = out.Reply(6);
    ASSERT_TRUE(closeInfo) << out.Transcript();
    EXPECT_EQ((*closeInfo)["out"],
              Json::parse(R"({"pnReason": 3, "pnError": 0, "pszErrorText": "", "pnUnconfirmed": 0})"));

    host.Join();
    EXPECT_EQ(host.ExitCode(), 0);
    // The server notices the end of the connection in its own time, so the test waits for its list
    // of workstations to become empty and doesn't look just once.
    EXPECT_TRUE(sim->WaitFor([](const SimSnapshot& s) { return s.workstations.empty(); }, 5s));
}

TEST_F(ControlHostTest, RejectedVersionShowsTheMessageBoxThenTheClosedConnection)
{
    SimConfig config;
    config.rejectVersion = true;
    std::string error;
    auto sim = StartSimulatorForControls(config, &error);
    ASSERT_TRUE(sim) << error;
    FdHost host(MakeControl);
    JsonReader out(host);
    // Both lines go out in one write. The rejection comes from the server after Open has returned,
    // so the reply is waited for first and the box afterwards.
    host.Write(ConnectLine(sim->Port()) + R"({"call": "Open", "id": 1})" "\n");
    ASSERT_TRUE(out.Reply(1)) << out.Transcript();
    std::vector<Json> before;
    auto box = out.Until([](const Json& j) { return j.contains("messagebox"); }, &before);
    ASSERT_TRUE(box) << out.Transcript();
    EXPECT_EQ(*box, Json::parse(R"({"messagebox": "Wrong ActiveX Control Version!"})"));
    // The search starts behind the message box line, so finding the event here shows that it
    // followed the box.
    EXPECT_TRUE(out.Event("TcpIpConnectionClosed")) << out.Transcript();
    host.Join();
    EXPECT_EQ(host.ExitCode(), 0);
}

// A server of the test's own on a loopback port the control can reach: one
// connection, records parsed as they come, each telegram answered by the test.
class TestPeer {
public:
    using Answer = std::function<std::vector<std::unique_ptr<CBasicTelegram>>(const CQMXStyleTelegram&, const std::string&)>;

    // Tries up to 64 random ports and keeps the first that can be bound and listened on, since
    // another program may hold some of them. The range ends at 32767, so the port is the same
    // number as a signed short. The thread starts last, when the listening socket, the port and
    // the stop pipe are all in place.
    explicit TestPeer(Answer answer) : m_answer(std::move(answer))
    {
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> ports(20000, 32767);
        for (int attempt = 0; attempt < 64 && m_listen < 0; ++attempt) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(ports(random)));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0) {
                m_listen = fd;
                m_port = ntohs(sa.sin_port);
            } else {
                ::close(fd);
            }
        }
        EXPECT_GE(m_listen, 0);
        EXPECT_EQ(pipe2(m_stop, O_CLOEXEC), 0);
        m_thread = std::thread([this] { Serve(); });
    }
    ~TestPeer()
    {
        // Wakes the thread from its poll wherever it is waiting. The byte is not read there, so
        // the pipe stays readable and later polls end as well. The descriptors are closed after
        // the join, when the thread no longer uses them.
        [[maybe_unused]] auto n = ::write(m_stop[1], "x", 1);
        m_thread.join();
        ::close(m_stop[0]);
        ::close(m_stop[1]);
        if (m_listen >= 0)
            ::close(m_listen);
    }

    uint16_t Port() const { return m_port; }
    // Names of the telegrams received so far, in order (any thread).
    std::vector<std::string> Received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    // Waits for fd or the stop pipe, at most 30 s in all; false when told to stop.
    bool WaitReadable(int fd)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        // The stop pipe takes precedence: when both are ready the answer is false. Any event on fd
        // counts, a hang-up too, so that the following accept or recv finds out what happened.
        return ::poll(p, 2, 30000) > 0 && (p[1].revents & POLLIN) == 0 && p[0].revents != 0;
    }

    // The thread's whole work: accept one connection, cut the byte stream into records, note each
    // telegram's name and send what the test's answer function returns. It ends when the other
    // side closes, when it is told to stop or when nothing arrives for 30 seconds. A second
    // connection is not accepted.
    void Serve()
    {
        if (m_listen < 0 || !WaitReadable(m_listen))
            return;
        int conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            return;
        // TCP keeps no record limits: one recv may bring half a record or several. The bytes are
        // gathered here and removed once a record was parsed from them.
        std::vector<BYTE> in;
        while (WaitReadable(conn)) {
            BYTE buf[4096];
            ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.insert(in.end(), buf, buf + n);
            for (;;) {
                RecordParse parsed = ParseRecord(in);
                // Goes back to waiting for more bytes; what is left in the buffer is the start of
                // the next record.
                if (parsed.status != RecordStatus::Complete)
                    break;
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(parsed.consumed));
                // Records that hold another kind of telegram are dropped without an answer and
                // don't appear in Received.
                auto* tg = parsed.record ? dynamic_cast<CQMXStyleTelegram*>(parsed.record->m_pTelegram) : nullptr;
                if (tg == nullptr)
                    continue;
                const char* name = MessageName(*tg, Direction::ToServer);
                {
                    // The lock covers the list alone and is released before the answer function
                    // runs, so that function may take its time without blocking Received.
                    std::lock_guard lock(m_mutex);
                    m_received.push_back(name ? name : "?");
                }
                for (const auto& answer : m_answer(*tg, name ? name : "")) {
                    std::vector<BYTE> bytes = EncodeRecord(*answer);
                    // MSG_NOSIGNAL makes a connection closed by the other side an error result
                    // here; without it the signal SIGPIPE would end the test program. The break
                    // gives up the remaining answers to this telegram.
                    if (::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
                        break;
                }
            }
        }
        ::close(conn);
    }

    Answer m_answer;
    int m_listen = -1;
    uint16_t m_port = 0;
    int m_stop[2] = {-1, -1};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_received;
    std::thread m_thread;
};

// The text is given as the bytes that go on the wire, in Windows-1252, and not as UTF-8: the
// letter ö is the single byte F6.
std::unique_ptr<CBasicTelegram> ServerCommand(const std::string& screener, BYTE command, LONG parameter,
                                              const std::string& ansiText)
{
    auto tg = std::make_unique<CPc2PcTelegram>();
    BuildCommand(*tg, screener, command, parameter, ansiText);
    return tg;
}

TEST_F(ControlHostTest, SleepPumpsTheConnectionAndEventsComeBeforeItsReply)
{
    TestPeer peer([](const CQMXStyleTelegram& tg, const std::string& name) {
        std::vector<std::unique_ptr<CBasicTelegram>> answers;
        // Answers one particular command. The telegrams the control sends because of Open get no
        // reply, so they cause no events that would disturb the count below.
        if (name == "Command" && ReadCommand(tg).text == "ping")
            answers.push_back(ServerCommand("S1", 9, 1, "Antwort \xF6"));  // ö in Windows-1252
        return answers;
    });
    FdHost host(MakeControl);
    JsonReader out(host);
    host.Write(ConnectLine(peer.Port()) + R"({"call": "Open", "id": 1})" "\n");
    auto opened = out.Reply(1);
    ASSERT_TRUE(opened) << out.Transcript();
    ASSERT_EQ((*opened)["result"], true) << out.Transcript();

    // One write: the host takes the sleep straight after the call, before it returns
    // to its loop, so the peer's answer can only arrive during the sleep.
    host.Write(R"({"call": "SendCommand", "args": [3, 0, "ping"], "id": 2})" "\n"
               R"({"call": "sleep", "args": [3000], "id": 3})" "\n");
    auto sent = out.Reply(2);
    ASSERT_TRUE(sent) << out.Transcript();
    EXPECT_EQ((*sent)["result"], true);
    std::vector<Json> during;
    ASSERT_TRUE(out.Reply(3, &during)) << out.Transcript();
    // Exactly one line between the reply to the command and the reply to the sleep. Had the event
    // been delivered after the sleep, the list would be empty.
    ASSERT_EQ(during.size(), 1u) << out.Transcript();
    EXPECT_EQ(during[0], Json::parse(R"({"event": "NewCommand", "args": ["S1", 9, 1, "Antwort ö"]})"));
}

TEST_F(ControlHostTest, EmptyTextIsAStringAndPortRejectedIsAMessageBox)
{
    TestPeer peer([](const CQMXStyleTelegram& tg, const std::string& name) {
        std::vector<std::unique_ptr<CBasicTelegram>> answers;
        // Two triggers, each with its own reply: a screener number request is answered with a
        // report of an empty text, and the command "reject me" with a port rejection, so the test
        // decides when the rejection happens.
        if (name == "ScreenerNumber") {
            auto report = std::make_unique<CPc2PcTelegram>();
            BuildScreenerNumberReport(*report, "");
            answers.push_back(std::move(report));
        } else if (name == "Command" && ReadCommand(tg).text == "reject me") {
            auto reject = std::make_unique<CPc2PcTelegram>();
            BuildPortRejected(*reject);
            answers.push_back(std::move(reject));
        }
        return answers;
    });
    FdHost host(MakeControl);
    JsonReader out(host);
    host.Write(ConnectLine(peer.Port()) + R"({"call": "Open", "id": 1})" "\n");
    ASSERT_TRUE(out.Reply(1)) << out.Transcript();

    host.Write(R"({"call": "SendScreenerNumber", "id": 2})" "\n");
    ASSERT_TRUE(out.Reply(2)) << out.Transcript();
    auto report = out.Event("DoubleScreenerNumber");
    ASSERT_TRUE(report) << out.Transcript();
    EXPECT_EQ((*report)["args"], Json::parse(R"([""])")) << "an empty text, not null";

    host.Write(R"({"call": "SendCommand", "args": [3, 0, "reject me"], "id": 3})" "\n");
    ASSERT_TRUE(out.Reply(3)) << out.Transcript();
    std::vector<Json> before;
    auto box = out.Until([](const Json& j) { return j.contains("messagebox"); }, &before);
    ASSERT_TRUE(box) << out.Transcript();
    EXPECT_EQ((*box)["messagebox"], "Incorrect TCP/IP port selected!");
    // The control's Close follows the box and raises the event once.
    EXPECT_TRUE(out.Event("TcpIpConnectionClosed")) << out.Transcript();
    // Serves as a marker. A second closed event raised in the meantime would be printed before
    // this reply and land in the list checked below.
    host.Write(R"({"call": "IsCallerIdInUse", "args": [1], "id": 4})" "\n");
    std::vector<Json> after;
    auto inUse = out.Reply(4, &after);
    ASSERT_TRUE(inUse) << out.Transcript();
    EXPECT_EQ((*inUse)["result"], false) << "the link is closed";
    EXPECT_FALSE(HasEvent(after, "TcpIpConnectionClosed")) << out.Transcript();
}

// ---- The program itself ---------------------------------------------------------------

#ifdef VEXLO_BINARY
// `vexlo host` as a child with its standard input and output on pipes.
class HostProcess {
public:
    HostProcess()
    {
        int in[2], out[2];
        // The child must not inherit the test's own pipe ends. If it held the writing end of its
        // own input, CloseInput would not give it an end of input. The copies made by dup2 on the
        // standard descriptors don't have the close-on-exec flag, so those two survive.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // posix_spawn takes pointers to non-const characters, as C interfaces of that age do, but
        // doesn't change the strings. The list has to end with a null pointer.
        char* argv[] = {const_cast<char*>(VEXLO_BINARY), const_cast<char*>("host"), nullptr};
        // The child gets this process's environment.
        EXPECT_EQ(posix_spawn(&m_pid, VEXLO_BINARY, &actions, nullptr, argv, environ), 0);
        // After this the parent closes its copies of the child's ends. With the output's writing
        // end still open here, a read would not report the end of output when the child exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_write = in[1];
        m_read = out[0];
    }
    ~HostProcess()
    {
        CloseInput();
        // With no exit code recorded the child has not been reaped, so it is killed and waited
        // for, and no process outlives a failed test. Once Wait has reaped it, its number may
        // belong to another process and must not be signalled.
        if (!m_exit) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_read);
    }

    void Write(const std::string& text) { ASSERT_EQ(::write(m_write, text.data(), text.size()), ssize_t(text.size())); }
    void CloseInput()
    {
        if (m_write >= 0)
            ::close(std::exchange(m_write, -1));
    }
    // Reads and matches in one, as FdHost::ReadLine and JsonReader::Until do together. Lines that
    // don't match are kept in the transcript and are not found by a later search.
    std::optional<Json> Until(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                m_transcript += line + "\n";
                Json j = Json::parse(line);
                if (match(j))
                    return j;
                // Looks for another finished line in the buffer before it waits for new output.
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_read, POLLIN, 0};
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buf[4096];
            ssize_t n = ::read(m_read, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            m_buffer.append(buf, static_cast<std::size_t>(n));
        }
    }
    // The exit code, or nullopt when the child still runs at the deadline.
    std::optional<int> Wait(std::chrono::milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Polls for the exit, since waitpid itself knows no timeout. When the code is already
        // known the loop is skipped and the same code is returned again.
        while (!m_exit && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // A child ended by a signal is reported as 128 plus the signal's number, as shells
                // do: SIGKILL (9) gives 137. It can't be mistaken for the expected 0.
                m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            pollfd p{m_read, POLLIN, 0};
            // A child that fills the pipe would block in its write and not get to its exit. The
            // wait of at most 20 ms also sets the pace of the loop, and what is read stays in the
            // buffer for Until.
            if (::poll(&p, 1, 20) > 0) {  // keep the pipe drained meanwhile
                char buf[4096];
                if (ssize_t n = ::read(m_read, buf, sizeof buf); n > 0)
                    m_buffer.append(buf, static_cast<std::size_t>(n));
            }
        }
        return m_exit;
    }
    const std::string& Transcript() const { return m_transcript; }

private:
    pid_t m_pid = -1;
    int m_write = -1;
    int m_read = -1;
    std::string m_buffer;
    std::string m_transcript;
    std::optional<int> m_exit;
};

TEST_F(ControlHostTest, ProgramDrivesTheControlThroughPipes)
{
    std::string error;
    auto sim = StartSimulatorForControls(SimConfig{}, &error);
    ASSERT_TRUE(sim) << error;
    HostProcess host;
    // Makes a predicate for one id. The inner lambda holds its own copy, because the argument is a
    // temporary that is gone when the predicate runs.
    auto byId = [](const Json& id) { return [id](const Json& j) { return j.value("id", Json()) == id; }; };
    host.Write(ConnectLine(sim->Port()) + R"({"call": "Open", "id": 1})" "\n");
    auto opened = host.Until(byId(1));
    ASSERT_TRUE(opened) << host.Transcript();
    EXPECT_EQ(*opened, Json::parse(R"({"reply": "Open", "id": 1, "result": true, "out": {"pnError": 0}})"));
    auto constants = host.Until([](const Json& j) { return j.value("event", "") == "KonstantenInfo"; });
    ASSERT_TRUE(constants) << host.Transcript();
    EXPECT_EQ((*constants)["args"], Json::parse("[30, 2, 4]"));
    host.Write("this is not json\n");
    // The line without valid JSON must get an error and leave the host running, since the normal
    // exit is tested after it.
    auto bad = host.Until([](const Json& j) { return j.contains("error"); });
    ASSERT_TRUE(bad) << host.Transcript();
    // End of input: the host releases the control (its link closes) and exits 0.
    host.CloseInput();
    // Wait returns nullopt when the child is still running at the deadline; that differs from 0
    // and fails the check too.
    EXPECT_EQ(host.Wait(), 0) << host.Transcript();
    // Both conditions are needed: the list of workstations would also be empty if nobody had
    // connected, and the count of closed links shows that one had.
    EXPECT_TRUE(sim->WaitFor([](const SimSnapshot& s) { return s.closed >= 1 && s.workstations.empty(); }, 5s));
    // The program's settings went to the test's folder.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(m_dir) / "QMX" / "VEXLO.ini"));
}

TEST(HostProgram, HelpDocumentsTheProtocol)
{
    // The list is the complete argument vector, so it starts with the program's own name.
    ProgramResult r = RunProgram(VEXLO_BINARY, {VEXLO_BINARY, "host", "--help"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Looks for the key words of the protocol and not for whole sentences, so the help text can be
    // reworded as long as each of these is still mentioned.
    for (const char* part : {"\"call\": \"<_DVexlo method>\"", "\"reply\"", "\"event\"", "nointerface:",
                             "\"messagebox\"", "\"error\"", "\"sleep\"", "end of input",
                             "\"unconfirmed\"", "TelegramsUnconfirmed"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}
#endif

} // namespace
