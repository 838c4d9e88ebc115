// The scripting host behind `vexlo host`: embeds one control the way a container does
// (its IDispatch, an event sink on its connection point, level-meter objects by name,
// message-box and dialog hooks) and speaks JSON lines: calls in, replies, events,
// message boxes, dialogs and errors out. Written against IDispatch and the type descriptions only, so it
// drives any object that DVexloInterface() describes.
// WARNING: one thread: the one that embedded the control, whose message queue carries
// the control's window and timers. Output goes through the LineWriter in that thread.
#pragma once

#include "apps/host/embedded_control.h"
#include "platform/com/com.h"
#include "platform/com/com_dispatch.h"
#include "platform/com/com_events.h"
#include "platform/ui/dialog_hook.h"
#include "platform/ui/messagebox.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// One output line without its newline.
using LineWriter = std::function<void(const std::string& line)>;

// Writes each line and a newline to the stream and flushes it.
LineWriter StreamLineWriter(std::ostream& out);
// Writes each line and a newline to the descriptor (all of it, retrying on EINTR).
// A write error (a reader that went away) drops the line; the host goes on.
LineWriter FdLineWriter(int fd);

// JSON as one line in the layout the protocol shows: ", " between items and ": "
// after keys, UTF-8 as it is; invalid UTF-8 is replaced by U+FFFD, never thrown.
std::string JsonLine(const nlohmann::ordered_json& value);

// Text parsed as JSON, each object in its keys' order; throws the library's parse_error
// (its what() says where) when the text is not JSON. Defined in one file, as is
// JsonLine: the parser and the serializer are large templates that cost every file
// instantiating them seconds of compiling.
nlohmann::ordered_json ParseJson(std::string_view text);
// The same without exceptions: a discarded value (is_discarded()) for text that is not
// JSON.
nlohmann::ordered_json ParseJsonOrDiscarded(std::string_view text);
// The object the text holds; null for text that is not JSON or another value.
nlohmann::ordered_json ParseJsonObject(std::string_view text);

// The longest input line the host accepts; a longer one gets an error and is skipped.
inline constexpr std::size_t kMaxHostLineBytes = 1 << 20;

// The name prefix that makes a meter object without the level-meter interface.
inline constexpr std::string_view kNoInterfacePrefix = "nointerface:";

class CScriptHost {
public:
    // methods: the control's dispatch interface; events: its source interface.
    CScriptHost(LineWriter out, const InterfaceDesc& methods, const InterfaceDesc& events);
    // Releases the control if that has not happened yet.
    ~CScriptHost();
    CScriptHost(const CScriptHost&) = delete;
    CScriptHost& operator=(const CScriptHost&) = delete;

    // Takes the control: its IDispatch, and the event sink connected to the
    // connection point of the events' interface. Installs the message-box and dialog hooks.
    // False with a reason when the object has no IDispatch or refuses the sink.
    bool Embed(IUnknown* control, std::string* error = nullptr);
    bool HasControl() const { return m_embedded.HasControl(); }

    // One input line: a call, a sleep, or an error. Blank lines are skipped.
    void HandleLine(std::string_view line);

    // As a container does: disconnects the sink, releases the control and then the
    // meter objects, restores the previous message-box and dialog hooks. Idempotent.
    void Release();

    // Lines from a descriptor, which becomes one more source of this thread's message
    // loop: events, timers and arrivals are dispatched while the host waits for input.
    // At end of input (or a read error) releases the control and returns 0.
    int RunOnFd(int fd);
    // Lines from a stream read in turn; messages are pumped only inside calls and
    // sleeps. At end of input releases the control and returns 0.
    int RunOnStream(std::istream& in);

private:
    struct CallError {
        std::string what;
    };

    void Print(const nlohmann::ordered_json& value);
    void PrintError(const std::string& what, const nlohmann::ordered_json* id);
    void Call(const nlohmann::ordered_json& request);
    // Calls the method by name with the JSON in-parameters and fills reply with
    // "reply", "result" and "out"; throws CallError when the call is refused or fails.
    void Invoke(const std::string& name, const nlohmann::ordered_json& args, nlohmann::ordered_json& reply);
    // The same, the reply or null instead of the error.
    nlohmann::ordered_json TryInvoke(const std::string& name, const nlohmann::ordered_json& args);
    // An event line about the end of a connection: "reason", "error" and "errorText"
    // (withCause) and "unconfirmed", the telegrams the server's TCP never acknowledged,
    // from GetCloseInfo and GetUnconfirmedTelegram; nothing when the control has no
    // such methods or knows no end.
    void Sleep(const nlohmann::ordered_json& args, const nlohmann::ordered_json* id);
    void OnEvent(const FuncDesc& event, const CDispArgs& args);
    void AddConnectionEnd(nlohmann::ordered_json& line, bool withCause);
    CComPtr<IUnknown> MeterByName(const std::string& name);
    CVariant ToVariant(const FuncDesc& func, const ParamDesc& param, std::size_t position,
                       const nlohmann::ordered_json& value);
    // Feeds bytes read from a descriptor; complete lines are handled at once.
    void Feed(const char* data, std::size_t size);
    void FinishInput();

    LineWriter m_out;
    const InterfaceDesc& m_methods;
    const InterfaceDesc& m_events;
    // Meters, the sink and the message-box hook reach the host through this; it is
    // cleared when the host goes, so late calls find nobody.
    std::shared_ptr<CScriptHost*> m_self;

    CEmbeddedControl m_embedded;
    std::map<std::string, CComPtr<IUnknown>> m_meters;

    bool m_hookInstalled = false;
    MessageBoxHook m_previousHook;
    DialogHook m_previousDialogHook;

    std::string m_pending;         // bytes of an unfinished input line
    bool m_discardingLine = false; // inside a line that was too long
};

// Writes the dialog's picture to a new PNG file under $TMPDIR (or /tmp) and returns
// its path; nullopt when there is no picture or it cannot be written.
std::optional<std::string> WriteDialogPicture(const ShownDialog& dialog);

// A new control as a container makes it (through the module's class factory for
// CLSID_Vexlo), as IUnknown; null with a reason when it cannot be made.
CComPtr<IUnknown> CreateVexloControlObject(std::string* error = nullptr);
// A new control of the class registered for progId, made by the module registered
// for that class (store, dlopen, DllGetClassObject, CreateInstance); null with a
// reason when the ProgID or the class is not registered, the module cannot be
// loaded or failed to start, or the factory fails.
CComPtr<IUnknown> CreateControlByProgID(const std::string& progId, std::string* error = nullptr);

// Every method and event of the two interfaces with dispatch id, in-parameters by type
// and name, result and out-parameters, as `vexlo host --methods` prints it
// (resources/host-methods.txt is this text for the control).
std::string HostMethodListing(const InterfaceDesc& methods, const InterfaceDesc& events);

// The protocol as `vexlo host --help` prints it.
extern const char* const kHostProtocolHelp;

// `vexlo host`: creates the control (the linked-in one, or by ProgID when progId is
// not empty), embeds it and serves standard input and output. Returns the exit
// code: 0 at end of input, 1 when the control cannot be made. Modules loaded for the
// control are freed again at the end when they agree to it.
int RunHost(int inFd, int outFd, const std::string& progId = {});
