// The demo's parts: a console that keeps log lines and the meter display apart, a
// workstation that embeds one control the way a container does (IDispatch by name,
// an event sink on the connection point, a level-meter object), and the scenario,
// which waits for each expected event with a deadline before it goes on.
#include "apps/demo/demo.h"

#include "apps/host/embedded_control.h"
#include "apps/host/host.h"
#include "apps/host/level_meter.h"
#include "apps/cli/ping_command.h"
#include "apps/sim/simulator.h"
#include "control/typelib.h"
#include "platform/base/error_text.h"
#include "platform/com/com_events.h"
#include "platform/loop/message_queue.h"

#include <charconv>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <optional>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long any one expected event may take; not scaled by the speed.
constexpr auto kEventTimeout = 10s;
// Both workstations log on with this one screener number; the place, 1 or 2, tells them apart.
constexpr const char* kScreener = "S1";

// ---- Text helpers ---------------------------------------------------------------

// An OLE automation date (days since 1899-12-30) as "2024-05-17 14:03:12".
std::string OleDateText(DATE date)
{
    using namespace std::chrono;
    // The limits are the OLE range, from the year 100 to the end of 9999. isfinite is needed as
    // well, because NaN would pass both comparisons.
    if (!std::isfinite(date) || date < -657434.0 || date > 2958465.0)
        return "(no date)";
    const double whole = std::floor(date);
    long seconds = std::lround((date - whole) * 86400.0);
    sys_days day = sys_days{year{1899} / December / 30} + days{static_cast<long>(whole)};
    // Rounding can reach a full day: a fraction of 0.999999 is 86399.9 seconds and rounds to
    // 86400, which has to show as 00:00:00 of the next day.
    if (seconds >= 86400) {
        day += days{1};
        seconds -= 86400;
    }
    const year_month_day ymd{day};
    const auto clockTime = static_cast<unsigned>(std::clamp(seconds, 0L, 86399L));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), clockTime / 3600,
                  clockTime / 60 % 60, clockTime % 60);
    return buf;
}

// Whole days only, so the time is midnight: 1 January 1900 gives 2.0.
DATE OleDate(std::chrono::year_month_day day)
{
    using namespace std::chrono;
    return static_cast<DATE>((sys_days{day} - sys_days{year{1899} / December / 30}).count());
}

// The line states as the simulator plays them, seen from a TALMO Touch workstation
// (studio 255, so no place positions move them).
std::string LineStateText(int state)
{
    switch (state) {
    case 0: return "free";
    case 1: return "ringing";
    case 2: return "being screened";
    case 3: return "screened, waiting to go on air";
    case 4: return "ON AIR";
    default: break;
    }
    // The place is the distance from 16 or 32, from 1 to 12: 18 is "ringing at place 2" and 35 is
    // "screened at place 3". Codes outside both ranges keep their number in the text.
    if (state > 16 && state <= 28)
        return "ringing at place " + std::to_string(state - 16);
    if (state > 32 && state <= 44)
        return "screened at place " + std::to_string(state - 32);
    return "state " + std::to_string(state);
}

// Keeps a missing text apart from an empty one, which shows as a pair of quotes.
std::string Quoted(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "(none)"; }

// ---- Console ----------------------------------------------------------------------

// Log lines scroll; the meter is one status line under them, redrawn in place on a
// terminal (at most five times a second) or printed as a compact line at most once a
// second otherwise.
class Console {
public:
    Console(std::ostream& out, bool terminal) : m_out(out), m_terminal(terminal), m_start(Clock::now()) {}

    // Heading and Say keep the same order: take the meter line away, write the text, draw the
    // meter line again below it. Written without the first step, the text would be appended to the
    // meter line.
    void Heading(const std::string& text)
    {
        ClearStatus();
        m_out << "\n== " << text << "\n";
        DrawStatus();
        m_out << std::flush;
    }

    void Say(const std::string& who, const std::string& text)
    {
        ClearStatus();
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "%6.1fs", std::chrono::duration<double>(Clock::now() - m_start).count());
        std::string label = who;
        // Pads short labels to seven characters so that the texts line up; taking the larger
        // length keeps a longer label from being cut.
        label.resize(std::max<std::size_t>(label.size(), 7), ' ');
        m_out << stamp << "  " << label << "  " << text << "\n";
        DrawStatus();
        m_out << std::flush;
    }

    // Counts each update and renews m_status each time, even when the time limit holds back the
    // drawing. A redraw by Say or Heading in between therefore shows the newest levels. Channels
    // without a level are skipped, and the first three that have one are shown.
    void Meter(const std::string& who, const LevelArray& levels)
    {
        ++m_updates;
        const auto now = Clock::now();
        std::string bars;
        int shown = 0;
        for (int ch = 0; ch < kLevelCount && shown < 3; ++ch) {
            if (levels[ch] == kNoLevel)
                continue;
            ++shown;
            char db[8];
            std::snprintf(db, sizeof db, "%4d", levels[ch]);
            bars += "  ch" + std::to_string(ch + 1) + " " + Bar(levels[ch]) + db;
        }
        m_status = shown == 0 ? "  " + who + " levels: all lines silent" : "  " + who + " levels" + bars + " dB";
        if (m_terminal) {
            if (now - m_lastDraw >= 200ms) {
                m_lastDraw = now;
                ClearStatus();
                DrawStatus();
                m_out << std::flush;
            }
        } else if (shown > 0 && now - m_lastDraw >= 1s) {
            // The limit is shared with the terminal branch through m_lastDraw. substr(2) takes off
            // the two leading blanks, since Say sets its own columns.
            m_lastDraw = now;
            Say("meter", m_status.substr(2));
        }
    }

    // Emptying m_status is what keeps the line away, because DrawStatus does nothing without a
    // text. A level update that comes later fills it again.
    void EndMeter()
    {
        ClearStatus();
        m_status.clear();
        m_out << std::flush;
    }

    unsigned MeterUpdates() const { return m_updates; }

private:
    // -60 dB and below is empty, 0 dB full; a terminal gets eighth blocks.
    std::string Bar(SHORT level) const
    {
        constexpr int width = 8;
        // Maps -60 to 0 dB onto 0 to 8 cells and clamps what lies outside. -30 dB gives 4, printed
        // as "[####....]" when there is no terminal.
        const double fill = std::clamp((level + 60) / 60.0, 0.0, 1.0) * width;
        std::string bar = m_terminal ? "\u2595" : "[";
        for (int i = 0; i < width; ++i) {
            // The part of this cell that is filled. At -20 dB fill is 5.33: cells 0 to 4 are full
            // and cell 5 gets 0.33, which is a '.' in plain text and three eighths on a terminal.
            const double cell = std::clamp(fill - i, 0.0, 1.0);
            if (!m_terminal) {
                bar += cell >= 0.5 ? '#' : '.';
                continue;
            }
            // Indexed by the number of filled eighths, from 0 (blank) to 8 (full), hence nine
            // entries.
            static const char* const kEighths[] = {" ", "\u258F", "\u258E", "\u258D", "\u258C",
                                                   "\u258B", "\u258A", "\u2589", "\u2588"};
            bar += kEighths[static_cast<int>(std::lround(cell * 8))];
        }
        bar += m_terminal ? "\u258F" : "]";
        return bar;
    }

    // Returns to the start of the row and erases it. m_statusShown limits this to a row that
    // really holds the meter line, so that ordinary output is not wiped.
    void ClearStatus()
    {
        if (m_terminal && m_statusShown) {
            m_out << "\r\x1b[K";
            m_statusShown = false;
        }
    }

    // Never wider than the terminal: a wrapped status line could not be cleared with
    // one carriage return.
    void DrawStatus()
    {
        if (!m_terminal || m_status.empty())
            return;
        // Used when the terminal does not tell its width. The width is asked for at each draw, so
        // a resized window is followed.
        std::size_t columns = 80;
        winsize size{};
        if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
            columns = size.ws_col;
        std::size_t cut = 0, shown = 0;
        // Each round takes one whole character, so the cut never falls inside a multi-byte block
        // of a bar. The last column stays free: 80 columns show at most 79 characters.
        while (cut < m_status.size() && shown + 1 < columns) {
            ++cut;
            while (cut < m_status.size() && (static_cast<unsigned char>(m_status[cut]) & 0xC0) == 0x80)
                ++cut;  // the rest of a UTF-8 sequence: one column
            ++shown;
        }
        m_out << m_status.substr(0, cut);
        m_statusShown = true;
    }

    std::ostream& m_out;
    const bool m_terminal;
    const Clock::time_point m_start;
    // Time of the last meter output that Meter itself made; redraws by Say and Heading do not move
    // it.
    Clock::time_point m_lastDraw{};
    // The current meter text, empty when there is none. It can be filled without being on the
    // screen, which is what m_statusShown records.
    std::string m_status;
    bool m_statusShown = false;
    unsigned m_updates = 0;
};

// ---- Workstation ----------------------------------------------------------------------

// One workstation application with its embedded control.
class Workstation {
public:
    // With showLines false, line changes are still recorded and counted but not printed. RunDemo
    // sets it for desk B, so that each change is not logged twice.
    Workstation(std::string label, Console& console, bool showLines)
        : m_label(std::move(label)), m_console(console), m_showLines(showLines)
    {
    }
    ~Workstation() { Release(); }

    bool Create()
    {
        std::string error;
        CComPtr<IUnknown> control = CreateVexloControlObject(&error);
        // The sink's callback holds this, so the workstation must stay at its address for as long
        // as the control is embedded.
        if (!control ||
            !m_control.Embed(control.get(), DVexloInterface(), DVexloEventsInterface(),
                             [this](const FuncDesc& f, const CDispArgs& a) { OnEvent(f, a); }, &error)) {
            Say("cannot embed the control: " + error);
            return false;
        }
        // Embedding can succeed without a sink. The scenario lives on events, so such a control is
        // refused here and not at the first time-out.
        if (!m_control.HasEventSink()) {
            Say("the control has no event connection point");
            return false;
        }
        return true;
    }

    // A dispatch call by name, as a script host makes it; false (and said why) when
    // the call fails.
    bool Invoke(const char* method, std::vector<CVariant> args, CVariant* result = nullptr)
    {
        DISPID id = DISPID_UNKNOWN;
        HRESULT hr = m_control.Dispatch()->GetIDsOfNames(&method, 1, &id);
        // Takes the return value when the caller wants none.
        CVariant ignored;
        if (SUCCEEDED(hr))
            hr = InvokeMethod(m_control.Dispatch(), id, std::move(args), result ? &result->get() : &ignored.get());
        // hr is still the lookup's result if the name was unknown, so both kinds of failure are
        // reported here.
        if (FAILED(hr)) {
            Say(std::string(method) + " failed: " + HresultText(hr));
            return false;
        }
        return true;
    }

    // A call whose VARIANT_BOOL result must be TRUE.
    bool InvokeTrue(const char* method, std::vector<CVariant> args)
    {
        CVariant result;
        if (!Invoke(method, std::move(args), &result))
            return false;
        // TRUE is -1 in a VARIANT_BOOL, so the test is against VARIANT_FALSE and accepts every
        // other value. A result of another type counts as a failure.
        if (result.vt() != VT_BOOL || result.get().boolVal == VARIANT_FALSE) {
            Say(std::string(method) + " returned FALSE");
            return false;
        }
        return true;
    }

    // The object is kept in m_meter because RemoveMeter has to hand over the same one. Its
    // callback uses this workstation and the console, so both must outlive it.
    bool AddMeter()
    {
        m_meter = MakeLevelMeter([this](const LevelArray& levels) { m_console.Meter(m_label, levels); });
        return InvokeTrue("AddLevelMeterControl", {CVariant::Unknown(m_meter.get())});
    }
    bool RemoveMeter() { return InvokeTrue("RemoveLevelMeterControl", {CVariant::Unknown(m_meter.get())}); }

    // As a container lets go: disconnect the sink, release the control, then the meter.
    void Release()
    {
        m_control.Release();
        m_meter = nullptr;
    }

    void Say(const std::string& text) { m_console.Say(m_label, text); }

    // Counts from the start and is never reset, so a wait for "more than 0" also holds when the
    // event came before the wait began.
    std::size_t Seen(const std::string& event) const
    {
        auto it = m_seen.find(event);
        return it == m_seen.end() ? 0 : it->second;
    }
    std::size_t EventCount() const
    {
        std::size_t n = 0;
        for (const auto& [name, count] : m_seen)
            n += count;
        return n;
    }
    // A line without an event so far counts as free, so a first event with state 0 is not taken as
    // a change.
    int LineState(int line) const
    {
        auto it = m_lines.find(line);
        return it == m_lines.end() ? 0 : it->second;
    }
    std::size_t LineChanges() const { return m_lineChanges; }

private:
    void OnEvent(const FuncDesc& f, const CDispArgs& a)
    {
        // Counted before the switch, so that Seen and EventCount also include events that print
        // nothing.
        ++m_seen[std::string(f.name)];
        switch (f.id) {
        case eventidNewCommand:
            Say("received command " + std::to_string(a.Short(1)) + " (parameter " + std::to_string(a.Long(2)) +
                ") for screener " + Quoted(a.OptionalText(0)) + ": " + Quoted(a.OptionalText(3)));
            break;
        case eventidTcpIpConnectionClosed: Say("connection closed"); break;
        case eventidSetTimeInfo: Say("server time " + OleDateText(a.Date(0))); break;
        case eventidDoubleScreenerNumber:
            Say("the server reports screener number " + Quoted(a.OptionalText(0)) + " twice");
            break;
        case eventidNewCallerId: Say("caller id " + std::to_string(a.Long(0)) + " is taken"); break;
        case eventidKonstantenInfo:
            Say("server constants: " + std::to_string(a.Short(0)) + " B channels, " + std::to_string(a.Short(1)) +
                " forwarding lines, " + std::to_string(a.Short(2)) + " VIP lines");
            break;
        case eventidSetLineInfo: {
            const int line = a.Short(0);
            const int state = a.Short(3);
            if (LineState(line) == state)
                break;  // a detail changed, not the state: not worth a line
            // Recorded whether or not the line is printed: Play waits on these states at desk A
            // and compares the change counts of both desks.
            m_lines[line] = state;
            ++m_lineChanges;
            if (m_showLines) {
                std::string who = std::string(a.Text(2));
                Say("line " + std::to_string(line) + " " + LineStateText(state) +
                    (state != 0 && !who.empty() ? ": " + who + " (caller id " + std::to_string(a.Long(1)) + ")" : ""));
            }
            break;
        }
        case eventidNewScreeningInfo2:
            // The first 10 characters are the date part of "1980-05-17 00:00:00"; "(no date)" has
            // only 9 and passes unchanged.
            Say("screening for line " + std::to_string(a.Short(0)) + ": " + std::string(a.Text(4)) + " " +
                std::string(a.Text(3)) + ", " + std::string(a.Text(5)) + ", born " +
                OleDateText(a.Date(9)).substr(0, 10) + ", rating " + std::to_string(a.Short(14)) + ", keyword " +
                Quoted(a.OptionalText(13)) + ", info " + Quoted(a.OptionalText(8)) + ", url " +
                Quoted(a.OptionalText(15)));
            break;
        default: Say(std::string(f.name)); break;
        }
    }

    std::string m_label;
    Console& m_console;
    bool m_showLines;
    CEmbeddedControl m_control;
    CComPtr<IUnknown> m_meter;
    std::map<std::string, std::size_t> m_seen;
    std::map<int, int> m_lines;
    std::size_t m_lineChanges = 0;
};

// ---- Settings folder ---------------------------------------------------------------

class TemporaryConfigHome {
public:
    // Makes a folder of its own and points XDG_CONFIG_HOME at it for the whole process, including
    // children forked later. If the folder cannot be made, Path() stays empty and the variable is
    // left alone; callers must check for that.
    TemporaryConfigHome()
    {
        if (const char* old = std::getenv("XDG_CONFIG_HOME"))
            m_previous = old;
        // mkdtemp writes the final name over the six X, so it needs a string it can change.
        std::string pattern = (std::filesystem::temp_directory_path() / "vexlo-demo-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
            setenv("XDG_CONFIG_HOME", m_path.c_str(), 1);
        }
    }
    ~TemporaryConfigHome()
    {
        // Without a folder the variable was not changed, so there is nothing to undo.
        if (m_path.empty())
            return;
        // A variable that was not set before is removed again, not left as an empty one.
        if (m_previous)
            setenv("XDG_CONFIG_HOME", m_previous->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        // With an error code the deletion reports failure there and does not throw out of the
        // destructor; what cannot be deleted stays.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    // A copy would put the variable back and delete the folder while the other object still uses
    // them.
    TemporaryConfigHome(const TemporaryConfigHome&) = delete;
    TemporaryConfigHome& operator=(const TemporaryConfigHome&) = delete;

    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::optional<std::string> m_previous;
};

// ---- The scenario ----------------------------------------------------------------

class Scenario {
public:
    Scenario(Console& console, double speed) : m_console(console), m_speed(speed) {}

    // Pumps the thread's messages (the controls live on them) for a scaled pause.
    void Pause(int ms) { PumpMessagesUntil(nullptr, Scaled(ms)); }

    // Pumps until done() holds, then for what is left of the scaled pause; false
    // (and said what is missing) when done() does not hold in time.
    bool Expect(const std::string& what, const std::function<bool()>& done, int pauseMs)
    {
        // Set before the wait, so the time the event takes counts towards the pause: with 1500 ms
        // at speed 1 and an event after 400 ms, about 1100 ms are left.
        const auto pauseEnd = Clock::now() + std::chrono::milliseconds(Scaled(pauseMs));
        const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kEventTimeout).count();
        if (!PumpMessagesUntil(done, static_cast<DWORD>(timeout))) {
            m_console.Say("demo", "FAILED: " + what + " did not happen within " +
                                      std::to_string(timeout / 1000) + " s");
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pauseEnd - Clock::now()).count();
        // left is zero or negative when the event took longer than the pause; cast to DWORD, a
        // negative value would become a wait of many days.
        if (left > 0)
            PumpMessagesUntil(nullptr, static_cast<DWORD>(left));
        return true;
    }

private:
    // Speed 2 makes 750 ms out of 1500, speed 0.1 makes 15000. The speed must be above zero, which
    // RunDemo sees to.
    DWORD Scaled(int ms) const { return static_cast<DWORD>(std::lround(ms / m_speed)); }

    Console& m_console;
    double m_speed;
};

// A desk counts as connected only when the server's constants have arrived, not as soon as Open
// returns TRUE. On failure the reason has already been printed.
bool Connect(Workstation& ws, Scenario& scenario, uint16_t port, SHORT place)
{
    ws.Say("SetConnectData2(\"127.0.0.1\", " + std::to_string(port) + ", \"" + kScreener + "\", studio 255, place " +
           std::to_string(place) + ") and Open");
    // The port is passed as a signed 16-bit number, which is why StartSimulatorForControls picks
    // none above 32767.
    if (!ws.Invoke("SetConnectData2", {CVariant::Bstr(std::string_view("127.0.0.1")),
                                       CVariant::I2(static_cast<SHORT>(port)), CVariant::Bstr(std::string_view(kScreener)),
                                       CVariant::I2(255), CVariant::I2(place), CVariant::I2(0)}))
        return false;
    // Open gets a reference to this variable, so it has to live until the call has returned. -1 in
    // a message means that nothing was written to it.
    LONG error = -1;
    CVariant opened;
    if (!ws.Invoke("Open", {CVariant::I4Ref(&error)}, &opened))
        return false;
    if (opened.vt() != VT_BOOL || opened.get().boolVal == VARIANT_FALSE) {
        ws.Say("Open failed with error " + std::to_string(error) + ": " + ErrorText(static_cast<DWORD>(error)));
        if (error == 6 || error == 10013)  // no ICMP socket: the echo before the connect
            ws.Say(std::string("Open checks the server with an ICMP echo first, and ") + kIcmpPermissionHint);
        return false;
    }
    ws.Say("connected (pnError " + std::to_string(error) + ")");
    return scenario.Expect("the server's constants", [&] { return ws.Seen("KonstantenInfo") > 0; }, 900);
}

// Each step triggers something at the simulator or at a desk and then waits for the event that
// follows from it, so the steps depend on their order. The first one that fails ends the scenario
// with false.
bool Play(Console& console, Scenario& s, SimServer& sim, Workstation& a, Workstation& b)
{
    const uint16_t port = sim.Port();
    // Builds a condition for Expect. Line and state are copied because the condition runs after
    // lineIs has returned; the workstation is held by reference and read anew at each check.
    auto lineIs = [](Workstation& ws, int line, int state) { return [&ws, line, state] { return ws.LineState(line) == state; }; };

    console.Heading("Two workstations connect (screener group " + std::string(kScreener) + ")");
    // Both controls are created before either one connects, so a control that cannot be embedded
    // ends the demo before any connection is made.
    if (!a.Create() || !b.Create() || !Connect(a, s, port, 1) || !Connect(b, s, port, 2))
        return false;

    console.Heading("Desk A shows the levels of the lines");
    if (!a.AddMeter())
        return false;
    a.Say("AddLevelMeterControl: the server now sends levels ten times a second");
    // A plain pause, not an Expect: the demo goes on even if no levels have come in.
    s.Pause(500);

    console.Heading("A call rings, is screened and goes on air");
    sim.Call(1, "0301 555 123", 1001);
    if (!s.Expect("line 1 ringing", lineIs(a, 1, 1), 1500))
        return false;
    sim.Screen(1);
    if (!s.Expect("line 1 being screened", lineIs(a, 1, 2), 1000))
        return false;

    a.Say("SendScreeningInfo2 for line 1: Anna Meier from Köln");
    // The values go by position, and OnEvent reads the event at desk B by the same positions: last
    // name 3, first name 4, town 5, info 8, birth date 9, keyword 13, rating 14, url 15.
    if (!a.InvokeTrue("SendScreeningInfo2",
                      {CVariant::I2(1), CVariant::I4(1001), CVariant::Bstr(std::string_view("0301 555 123")),
                       CVariant::Bstr(std::string_view("Meier")), CVariant::Bstr(std::string_view("Anna")),
                       CVariant::Bstr(std::string_view("Köln")), CVariant::I2(3), CVariant::I2(2),
                       CVariant::Bstr(std::string_view("Wants to talk about the new bridge")),
                       CVariant::Date(OleDate(std::chrono::year{1980} / 5 / 17)),
                       CVariant::Bstr(std::string_view("50667")), CVariant::Bstr(std::string_view("Ringstraße 1")),
                       CVariant::Bstr(std::string_view("Altstadt")), CVariant::Bstr(std::string_view("Brücke")),
                       CVariant::I2(4), CVariant::Bstr(std::string_view("https://example.org/anna")),
                       CVariant::Bstr(std::nullopt), CVariant::Bstr(std::nullopt), CVariant::Bstr(std::nullopt),
                       CVariant::I4(0)}))
        return false;
    // Awaited at the other desk, so the step counts only when the information has got beyond its
    // sender.
    if (!s.Expect("the screening information at desk B", [&] { return b.Seen("NewScreeningInfo2") > 0; }, 1500))
        return false;

    sim.Hold(1);
    if (!s.Expect("line 1 waiting", lineIs(a, 1, 3), 1000))
        return false;
    sim.OnAir(1);
    if (!s.Expect("line 1 on air", lineIs(a, 1, 4), 2000))
        return false;

    console.Heading("A second call; the desks talk to each other");
    sim.Call(2, "089 1234 567", 1002);
    if (!s.Expect("line 2 ringing", lineIs(a, 2, 1), 1000))
        return false;
    a.Say("SendCommand(5, 2, \"Line 2 is ringing: can you take it?\")");
    if (!a.InvokeTrue("SendCommand", {CVariant::I2(5), CVariant::I4(2),
                                      CVariant::Bstr(std::string_view("Line 2 is ringing: can you take it?"))}))
        return false;
    if (!s.Expect("the command at desk B", [&] { return b.Seen("NewCommand") > 0; }, 1200))
        return false;
    b.Say("SendCommand(6, 2, \"Taking line 2\")");
    if (!b.InvokeTrue("SendCommand", {CVariant::I2(6), CVariant::I4(2), CVariant::Bstr(std::string_view("Taking line 2"))}))
        return false;
    if (!s.Expect("the answer at desk A", [&] { return a.Seen("NewCommand") > 0; }, 1200))
        return false;
    sim.Screen(2);
    if (!s.Expect("line 2 being screened", lineIs(a, 2, 2), 1000))
        return false;

    console.Heading("The calls end");
    sim.HangUp(1);
    if (!s.Expect("line 1 free", lineIs(a, 1, 0), 800))
        return false;
    sim.HangUp(2);
    if (!s.Expect("line 2 free", lineIs(a, 2, 0), 800))
        return false;
    if (!s.Expect("the same line changes at desk B", [&] { return b.LineChanges() >= a.LineChanges(); }, 0))
        return false;

    console.Heading("Clean close");
    console.EndMeter();
    if (!a.RemoveMeter())
        return false;
    a.Say("RemoveLevelMeterControl: the server stops the levels");
    // The desks close one after the other, each waiting for its own closing event, so a failure
    // can be told apart by desk.
    for (Workstation* ws : {&a, &b}) {
        ws->Say("Close");
        if (!ws->Invoke("Close", {}))
            return false;
        if (!s.Expect("the closed connection", [ws] { return ws->Seen("TcpIpConnectionClosed") > 0; }, 300))
            return false;
    }
    return true;
}

} // namespace

// Tries up to 64 random ports from 20000 to 32767, the largest number a SHORT holds, until the
// simulator starts on one. Address and port in the caller's config are replaced. Returns null when
// all attempts fail.
std::unique_ptr<SimServer> StartSimulatorForControls(SimConfig config, std::string* error)
{
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> ports(20000, 32767);
    config.address = "127.0.0.1";
    std::string why = "no port tried";
    for (int attempt = 0; attempt < 64; ++attempt) {
        config.port = static_cast<uint16_t>(ports(random));
        // Each attempt gets a new server, so that nothing of a failed start is carried into the
        // next. why keeps the reason of the latest failure, and the caller sees it only if no
        // attempt succeeds.
        auto sim = std::make_unique<SimServer>(config);
        if (sim->Start(&why))
            return sim;
    }
    if (error)
        *error = why;
    return nullptr;
}

int RunDemo(const DemoOptions& options, std::ostream& out)
{
    // A setting from the caller wins over what isatty says.
    const bool terminal = options.terminal.value_or(::isatty(STDOUT_FILENO) == 1);
    Console console(out, terminal);
    // Declared before the server and the desks and so destroyed after them: the folder is there
    // for as long as a control may use it.
    std::optional<TemporaryConfigHome> ownFolder;
    std::string folder = options.settingsFolder;
    if (folder.empty()) {
        ownFolder.emplace();
        folder = ownFolder->Path();
    } else {
        // A folder from the caller stays the caller's: the variable is not put back here and the
        // folder is not deleted. RunDemoProgram relies on this and does both itself.
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    }

    console.Heading("Vexlo demo: a TALMO Touch simulator and two workstations in one process");
    if (folder.empty()) {
        console.Say("demo", "cannot make a temporary settings folder");
        return 1;
    }
    console.Say("demo", "settings go to XDG_CONFIG_HOME=" + folder +
                            " (temporary: your own settings stay as they are)");

    std::string error;
    std::unique_ptr<SimServer> server = StartSimulatorForControls(SimConfig{}, &error);
    if (!server) {
        console.Say("server", "cannot start the simulator: " + error);
        return 1;
    }
    SimServer& sim = *server;
    console.Say("server", "TALMO Touch simulator listening on 127.0.0.1:" + std::to_string(sim.Port()));

    // Scaled divides by the speed, so zero, a negative number and NaN are all replaced by 1.
    Scenario scenario(console, options.speed > 0 ? options.speed : 1.0);
    bool ok = false;
    std::size_t eventsA = 0, eventsB = 0, changesB = 0;
    {
        // The desks live in this block so that their controls are gone before the simulator stops.
        // The figures for the summary are therefore copied out before it ends.
        Workstation a("desk A", console, true);
        Workstation b("desk B", console, false);
        try {
            // If Play throws, ok stays false, and the release, the summary and exit code 1 follow
            // as after any failed step.
            ok = Play(console, scenario, sim, a, b);
        } catch (const std::exception& e) {
            console.Say("demo", std::string("FAILED: ") + e.what());
        }
        // Needed here too: Play may have stopped with the meter line still up, or levels may have
        // arrived after its own EndMeter.
        console.EndMeter();
        eventsA = a.EventCount();
        eventsB = b.EventCount();
        changesB = b.LineChanges();
        a.Release();
        b.Release();
    }
    const SimSnapshot snapshot = sim.Snapshot();
    sim.Stop();

    std::size_t received = 0, sent = 0;
    for (const auto& [name, n] : snapshot.received)
        received += n;
    for (const auto& [name, n] : snapshot.sent)
        sent += n;
    console.Heading(ok ? "Done" : "The demo stopped early");
    console.Say("demo", "desk A saw " + std::to_string(eventsA) + " events and " +
                            std::to_string(console.MeterUpdates()) + " level updates; desk B saw " +
                            std::to_string(eventsB) + " events (" + std::to_string(changesB) + " line changes)");
    console.Say("server", "received " + std::to_string(received) + " telegrams, sent " + std::to_string(sent) +
                              ", served " + std::to_string(snapshot.accepted) + " connections");
    if (ok)
        console.Say("demo", "the same in a browser: `vexlo sim --steps-from-stdin` and `vexlo web` (docs/screener.md)");
    out << std::flush;
    return ok ? 0 : 1;
}

namespace {

// The demo's child, for the parent's signal handler to pass signals on to.
volatile sig_atomic_t s_demoChild = 0;

// Runs as a signal handler, so it only reads a sig_atomic_t and calls kill, which is allowed
// there. The test matters: kill with 0 would signal the whole process group, and with -1 nearly
// every process the user may reach.
void PassOnToChild(int sig)
{
    if (s_demoChild > 0)
        ::kill(static_cast<pid_t>(s_demoChild), sig);
}

// By default each of these would end the parent before it could delete the folder.
constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

// Returns an empty text for a usable speed, otherwise the complaint.
std::string DemoSpeedProblem(const std::string& text)
{
    constexpr double kSlowest = 0.1;
    constexpr double kFastest = 1000.0;
    double speed = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // "+2" is read as 2. "+-2" and a lone "+" keep their sign, so from_chars refuses them.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-')
        ++begin;  // from_chars takes no plus sign
    const auto [stop, ec] = std::from_chars(begin, end, speed);
    const bool outOfRange = ec == std::errc::result_out_of_range;  // "1e999": a number still
    // stop must reach the end, so "2x" is refused although it starts with a number.
    if (text.empty() || stop != end || (ec != std::errc() && !outOfRange))
        return text + " is not a number";
    // Written as a negated range because from_chars also reads "nan", for which both comparisons
    // are false; it ends up here and not among the good speeds.
    if (outOfRange || !(speed >= kSlowest && speed <= kFastest))
        return "must be from 0.1 to 1000, not " + text;
    return "";
}

// Runs the demo in a child process while the parent keeps the folder, so the folder is deleted
// even when a signal ends the child. The child inherits XDG_CONFIG_HOME with the rest of the
// environment.
int RunDemoProgram(DemoOptions options)
{
    std::optional<TemporaryConfigHome> folder(std::in_place);
    if (folder->Path().empty()) {
        std::cerr << "vexlo demo: cannot make a temporary settings folder\n";
        return 1;
    }
    options.settingsFolder = folder->Path();

    // Handlers first, so that no signal between fork and here ends the parent with the
    // folder still there; the child takes the default actions back.
    struct sigaction pass {};
    // The flags stay zero, without SA_RESTART, so a signal interrupts waitpid with EINTR; the loop
    // below then goes on waiting.
    pass.sa_handler = PassOnToChild;
    sigemptyset(&pass.sa_mask);
    struct sigaction previous[std::size(kPassedOn)] {};
    for (std::size_t i = 0; i < std::size(kPassedOn); ++i)
        sigaction(kPassedOn[i], &pass, &previous[i]);
    // fork copies output that is still in the buffer, and both processes would write it.
    std::cout.flush();
    const pid_t child = ::fork();
    if (child == 0) {
        // s_demoChild is 0 in the child, so the inherited handler would swallow the signals the
        // parent passes on.
        for (int sig : kPassedOn)
            std::signal(sig, SIG_DFL);
        // An ignored SIGPIPE would be inherited; with the default action the child ends once
        // nobody reads its output.
        std::signal(SIGPIPE, SIG_DFL);
        const int code = RunDemo(options, std::cout);
        std::cout.flush();
        // _Exit runs no destructors, so the child does not delete the folder, which is the
        // parent's to remove. It does not flush streams either, hence the flush before it.
        std::_Exit(code);
    }
    int status = 0;
    if (child > 0) {
        s_demoChild = child;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // The child has been collected and its process number may be given out again, so the
        // handler must not use it any more.
        s_demoChild = 0;
    }
    for (std::size_t i = 0; i < std::size(kPassedOn); ++i)
        sigaction(kPassedOn[i], &previous[i], nullptr);
    if (child < 0) {
        // No child process: run here; the folder still goes at a normal end.
        return RunDemo(options, std::cout);
    }
    // raise below can end the process without running destructors.
    folder.reset();  // the folder goes before anything else happens
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // Ends the parent by the same signal as the child, so that a shell sees the real cause.
        // The return value counts only if raise comes back: 130 for SIGINT, which is 2.
        std::signal(sig, SIG_DFL);
        ::raise(sig);
        return 128 + sig;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
