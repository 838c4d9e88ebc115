// JSON lines to dispatch calls and back. The conversions follow the type
// descriptions: in-parameters are taken from "args" in dispatch order, out-parameters
// get storage of their own here and come back by name, results and event arguments are
// turned into JSON by their variant type.
#include "apps/host/host.h"

#include "apps/host/level_meter.h"
#include "control/settings_status.h"
#include "control/typelib.h"
#include "control/vexlo_ctrl.h"
#include "platform/base/error_text.h"
#include "platform/base/errors.h"
#include "platform/com/com_loader.h"
#include "platform/com/com_module.h"
#include "platform/loop/message_queue.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <poll.h>
#include <unistd.h>

using Json = nlohmann::ordered_json;

// ---- Output -------------------------------------------------------------------

namespace {

std::string DumpScalar(const Json& value)
{
    // With error_handler_t::replace, bytes that are not valid UTF-8 come out as the replacement
    // character. The default handler would throw, and text from the control or from a cut string
    // could then stop a line from being printed.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Walks objects and arrays itself to put a space after each comma and colon, which dump without
// indentation leaves out: {"a": 1, "b": [2, 3]}. Keys and plain values go through DumpScalar,
// which quotes and escapes them. Members keep their insertion order, since Json is the ordered
// kind.
void AppendJson(std::string& out, const Json& value)
{
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            out += DumpScalar(Json(key));
            out += ": ";
            AppendJson(out, item);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            first = false;
            AppendJson(out, item);
        }
        out += ']';
    } else {
        out += DumpScalar(value);
    }
}

} // namespace

// The result has no raw newline: the separators add none and line breaks inside strings are
// escaped as \n. The one-object-per-line protocol depends on this.
std::string JsonLine(const Json& value)
{
    std::string out;
    AppendJson(out, value);
    return out;
}

Json ParseJson(std::string_view text)
{
    // Throws Json::parse_error on bad text; HandleLine catches it to report the reason.
    return Json::parse(text);
}

Json ParseJsonOrDiscarded(std::string_view text)
{
    // The false turns exceptions off: bad text gives a value whose is_discarded() is true, which
    // is not the same as a parsed null.
    return Json::parse(text, nullptr, false);
}

Json ParseJsonObject(std::string_view text)
{
    Json value = ParseJsonOrDiscarded(text);
    // A discarded value is no object either, so bad JSON and valid JSON of another kind both come
    // back as null.
    return value.is_object() ? value : Json();
}

LineWriter StreamLineWriter(std::ostream& out)
{
    // Holds the stream by reference, so the stream must outlive the writer. The flush after each
    // line lets a reader on a pipe see a reply at once.
    return [&out](const std::string& line) { out << line << '\n' << std::flush; };
}

LineWriter FdLineWriter(int fd)
{
    return [fd](const std::string& line) {
        std::string data = line + '\n';
        std::size_t done = 0;
        // write may take only part of the data, so the loop goes on from the first byte not yet
        // written. EINTR before anything was written is simply tried again.
        while (done < data.size()) {
            ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;  // the reader is gone: nobody to tell
            done += static_cast<std::size_t>(n);
        }
    };
}

// ---- Values -------------------------------------------------------------------

namespace {

Json TextToJson(BSTR text)
{
    if (text == nullptr)
        return nullptr;  // absent stays distinct from ""
    return std::string(BstrView(text));
}

// A result or a by-value argument.
Json VariantToJson(const VARIANT& v)
{
    switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_I4: return v.lVal;
    case VT_BOOL: return v.boolVal != VARIANT_FALSE;
    case VT_BSTR: return TextToJson(v.bstrVal);
    case VT_DATE: return v.date;
    default: return nullptr;  // VT_EMPTY (no result) and what JSON cannot carry
    }
}

std::string Describe(const Json& value)
{
    std::string text = DumpScalar(value);
    // Keeps error messages short: a dump of 41 bytes or more becomes its first 37 plus "...", 40
    // in all. The cut counts bytes and may split a UTF-8 character; DumpScalar replaces the broken
    // piece when the message is printed.
    if (text.size() > 40)
        text = text.substr(0, 37) + "...";
    return text;
}

// The type as the host takes it: a port is its own kind of integer here.
std::string ParamTypeName(const ParamDesc& p)
{
    // The mask takes off the by-reference flag, so an out-parameter shows the type it points to.
    return p.port ? "port" : VarTypeName(static_cast<VARTYPE>(p.vt & VT_TYPEMASK));
}

// An out-parameter that carries an error number gets its text beside it, named
// <name>Text: "pnError" and "pnErrorText".
bool IsErrorNumber(const ParamDesc& p)
{
    // Only VT_I4 counts, because Invoke reads the number from the slot's LONG member, which is the
    // one Ref hands out for that type.
    return std::string_view(p.name).ends_with("Error") && (p.vt & VT_TYPEMASK) == VT_I4;
}

// Gives "type name" pairs joined by commas, in dispatch order and without the out-parameters: just
// what a caller puts in "args". Both the wrong-count error and the method listing use it.
std::string InParamList(const FuncDesc& func)
{
    std::string list;
    for (const ParamDesc& p : func.params) {
        if (p.out)
            continue;
        if (!list.empty())
            list += ", ";
        list += ParamTypeName(p) + " " + std::string(p.name);
    }
    return list;
}

// Storage for one out-parameter; the callee writes through the by-reference variant.
struct OutSlot {
    // Invoke sets this before it calls Ref; Ref and Value both read the type through it and must
    // not be called while it is null.
    const ParamDesc* param = nullptr;
    SHORT s = 0;
    LONG l = 0;
    VARIANT_BOOL b = VARIANT_FALSE;
    DATE d = 0.0;
    BSTR str = nullptr;  // owned once the call returned

    // Frees the string on each way out of Invoke, also when the call failed after writing it.
    // SysFreeString accepts null, the state of a slot that got no string.
    ~OutSlot() { SysFreeString(str); }

    // The variant points into this slot, so the slot must stay where it is until the call is over.
    // A copy of a filled slot would also free the same string twice.
    CVariant Ref()
    {
        switch (param->vt & VT_TYPEMASK) {
        case VT_I2: return CVariant::I2Ref(&s);
        case VT_I4: return CVariant::I4Ref(&l);
        case VT_BOOL: return CVariant::BoolRef(&b);
        case VT_DATE: return CVariant::DateRef(&d);
        case VT_BSTR: return CVariant::BstrRef(&str);
        // Not reached from Invoke, which refuses other types through IsSupportedOut first. A new
        // type needs a case in Ref, in Value and in IsSupportedOut, and a member to hold it.
        default: return CVariant();
        }
    }

    // Reads the member that Ref handed out for the same type. If the callee wrote nothing, the
    // initial value is reported: 0, false or null.
    Json Value() const
    {
        switch (param->vt & VT_TYPEMASK) {
        case VT_I2: return s;
        case VT_I4: return l;
        case VT_BOOL: return b != VARIANT_FALSE;
        case VT_DATE: return d;
        case VT_BSTR: return TextToJson(str);
        default: return nullptr;
        }
    }
};

// Every argument is converted before the call is made, so a refused line changes
// nothing: the settings a SetConnectData call would have stored stay as they were.
constexpr char kNotCalled[] = "; not called, nothing changed";

// The three methods that write the connection settings. They have no result: the
// control says through its settings extension when it could not store them.
bool WritesConnectionSettings(DISPID id)
{
    return id == dispidSetTcpIpParameter || id == dispidSetConnectData1 || id == dispidSetConnectData2;
}

// Why the control could not store the settings the last such call gave it; nullopt
// when it stored them (or has no such extension).
std::optional<std::string> SettingsRefusal(IDispatch* control)
{
    // Asked for by interface, not by method name, so a control without this extension just fails
    // QueryInterface and counts as having stored the settings.
    CComPtr<IVexloSettingsStatus> status;
    if (FAILED(control->QueryInterface(IVexloSettingsStatus::iid, status.PutVoid())) || !status)
        return std::nullopt;
    BSTR reason = nullptr;
    const HRESULT hr = status->GetSettingsRefusal(&reason);
    // Takes ownership before the result is looked at, so the string is freed on both returns
    // below.
    const CBstr owned = CBstr::Attach(reason);
    // Only S_OK means there is a refusal to report. A SUCCEEDED test would also let S_FALSE
    // through, so the exact comparison matters.
    if (hr != S_OK)
        return std::nullopt;
    return std::string(owned.View());
}

bool IsSupportedOut(VARTYPE vt)
{
    switch (vt & VT_TYPEMASK) {
    case VT_I2:
    case VT_I4:
    case VT_BOOL:
    case VT_DATE:
    case VT_BSTR: return true;
    default: return false;
    }
}

} // namespace

// ---- The host -----------------------------------------------------------------

CScriptHost::CScriptHost(LineWriter out, const InterfaceDesc& methods, const InterfaceDesc& events)
    : m_out(std::move(out)), m_methods(methods), m_events(events), m_self(std::make_shared<CScriptHost*>(this))
{
}

CScriptHost::~CScriptHost()
{
    // Runs while the shared pointer still leads to this object, so whatever the control fires on
    // its way out can be printed. Only then is the pointer cleared, and a meter or hook that
    // outlives the host finds null and prints nothing.
    Release();
    *m_self = nullptr;
}

void CScriptHost::Print(const Json& value)
{
    // An empty writer is allowed and drops the line.
    if (m_out)
        m_out(JsonLine(value));
}

// A null id means the request had none, or could not be read far enough to find one; the line then
// has no "id" key at all.
void CScriptHost::PrintError(const std::string& what, const Json* id)
{
    Json error;
    error["error"] = what;
    if (id)
        error["id"] = *id;
    Print(error);
}

bool CScriptHost::Embed(IUnknown* control, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        Release();
        return false;
    };
    // Must come before the hooks are set: with the host's own hooks still installed,
    // SetMessageBoxHook would return one of them as the previous hook, and the real previous one
    // would be lost.
    Release();
    std::string why;
    // This callback may hold a plain this, unlike the hooks and meters below, because releasing
    // m_embedded detaches the sink and no event reaches the host afterwards.
    if (!m_embedded.Embed(control, m_methods, m_events,
                          [this](const FuncDesc& event, const CDispArgs& args) { OnEvent(event, args); }, &why))
        return fail(why);

    // Message boxes become output lines, answered at once.
    std::shared_ptr<CScriptHost*> self = m_self;
    // The hook set before is kept so that Release can put it back. The lambda holds the shared
    // pointer, not this, and still gives the default answer when the host is gone.
    m_previousHook = SetMessageBoxHook([self](const std::string& text, UINT type) {
        if (CScriptHost* host = *self) {
            Json box;
            box["messagebox"] = text;
            host->Print(box);
        }
        return DefaultMessageBoxAnswer(type);
    });
    // Dialogs become a line with the name and a PNG of the box, answered OK.
    m_previousDialogHook = SetDialogHook([self](const ShownDialog& dialog) {
        if (CScriptHost* host = *self) {
            Json line;
            line["dialog"] = dialog.name;
            // Set to null first, so the key is there even when no picture could be written.
            line["image"] = nullptr;
            if (std::optional<std::string> path = WriteDialogPicture(dialog))
                line["image"] = *path;
            host->Print(line);
        }
        return IDOK;
    });
    // Set only once both hooks are in place; Release puts the previous ones back on this flag
    // alone, so a failed Embed leaves foreign hooks as they are.
    m_hookInstalled = true;
    return true;
}

void CScriptHost::Release()
{
    // The control releases the meters it holds when it goes; ours go after it.
    m_embedded.Release();
    // Destroying the host's references after the control's means a meter the control was still
    // using stays valid until the control has let go of it.
    m_meters.clear();
    // The flag makes a second Release harmless: without it the emptied m_previousHook would be
    // installed over whatever hook is current.
    if (m_hookInstalled) {
        SetMessageBoxHook(std::move(m_previousHook));
        m_previousHook = nullptr;
        SetDialogHook(std::move(m_previousDialogHook));
        m_previousDialogHook = nullptr;
        m_hookInstalled = false;
    }
}

std::optional<std::string> WriteDialogPicture(const ShownDialog& dialog)
{
    if (!dialog.savePng)
        return std::nullopt;  // a build without the drawing layer has no picture
    const char* dir = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkstemps replaces the six X with characters
    // that make the name unique.
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vexlo-" + dialog.name + "-XXXXXX.png";
    // The 4 is the length of ".png", the suffix that stays behind the six X; a different extension
    // needs a different number. The call creates the file, which reserves the name until savePng
    // writes to it by path.
    const int fd = mkstemps(path.data(), 4);
    if (fd < 0)
        return std::nullopt;
    ::close(fd);
    // When saving fails, the file mkstemps created is removed, so no empty picture is left behind.
    if (!dialog.savePng(path)) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return path;
}

// Turns one event into one line. The arguments are read by the types in the event's description,
// in parameter order, and a type JSON cannot carry becomes null so that the later ones keep their
// positions.
void CScriptHost::OnEvent(const FuncDesc& event, const CDispArgs& args)
{
    Json line;
    line["event"] = std::string(event.name);
    Json list = Json::array();
    for (UINT i = 0; i < args.Count(); ++i) {
        switch (event.params[i].vt) {
        case VT_I2: list.push_back(args.Short(i)); break;
        case VT_I4: list.push_back(args.Long(i)); break;
        case VT_BOOL: list.push_back(args.Bool(i)); break;
        case VT_DATE: list.push_back(args.Date(i)); break;
        case VT_BSTR: list.push_back(TextToJson(args.Bstr(i))); break;
        default: list.push_back(nullptr); break;
        }
    }
    line["args"] = std::move(list);
    // The end of a connection, and the late word on one this side closed, come with
    // what the control can tell of it (when it has the extension methods).
    if (event.name == std::string_view("TcpIpConnectionClosed"))
        AddConnectionEnd(line, true);
    else if (event.name == std::string_view("TelegramsUnconfirmed"))
        AddConnectionEnd(line, false);
    Print(line);
}

// Calls a method for the host's own use: a refusal or failure comes back as null and prints
// nothing. That covers a control that does not know the method. Success gives the reply object
// with "result" and "out", as Invoke fills it.
Json CScriptHost::TryInvoke(const std::string& name, const Json& args)
{
    try {
        Json reply = Json::object();
        Invoke(name, args, reply);
        return reply;
    } catch (const CallError&) {
        return nullptr;
    }
}

// Asks the control for the details from inside its event, so they stand on the event's own line.
// Without a "result" of true the line stays as it is; otherwise "unconfirmed" is added even when
// it is empty. withCause is false for the late event, which then gets the telegrams but no reason
// or error.
void CScriptHost::AddConnectionEnd(Json& line, bool withCause)
{
    const Json info = TryInvoke("GetCloseInfo", Json::array());
    if (!info.is_object() || info.value("result", Json()) != Json(true))
        return;  // a control without the extension, or no end it knows of
    const Json& out = info["out"];
    if (withCause) {
        line["reason"] = out.value("pnReason", Json());
        line["error"] = out.value("pnError", Json());
        const Json text = out.value("pszErrorText", Json());
        // An absent text is reported as "", so "errorText" is a string whenever it is present.
        line["errorText"] = text.is_string() ? text : Json("");
    }
    Json unconfirmed = Json::array();
    const Json count = out.value("pnUnconfirmed", Json(0));
    // A missing or non-integer count gives 0 and an empty list, since get on a wrong type would
    // throw.
    const long long n = count.is_number_integer() ? count.get<long long>() : 0;
    // Telegrams are fetched one by one from index 0; for a count of 2 the calls pass 0 and 1. The
    // first one that cannot be had ends the list, and those already read are kept.
    for (long long i = 0; i < n; ++i) {
        const Json one = TryInvoke("GetUnconfirmedTelegram", Json::array({i}));
        if (!one.is_object() || one.value("result", Json()) != Json(true))
            break;
        const Json& t = one["out"];
        Json item = Json::object();
        item["kind"] = t.value("pszKind", Json());
        item["sent"] = t.value("pdateSent", Json());
        item["telegram"] = t.value("pszTelegram", Json());
        unconfirmed.push_back(std::move(item));
    }
    line["unconfirmed"] = std::move(unconfirmed);
}

CComPtr<IUnknown> CScriptHost::MeterByName(const std::string& name)
{
    // One name stands for one object for as long as the control is embedded. Removing a meter
    // therefore hands the control the same pointer that adding it did.
    auto it = m_meters.find(name);
    if (it != m_meters.end())
        return it->second;
    CComPtr<IUnknown> meter;
    // The prefix stays part of the key, so "nointerface:a" and "a" are two separate objects.
    if (name.starts_with(kNoInterfacePrefix)) {
        meter = MakeObjectWithoutLevelMeter();
    } else {
        // The control may hold the meter longer than the host lives, so the callback goes through
        // the shared pointer and checks it on each call.
        std::shared_ptr<CScriptHost*> self = m_self;
        meter = MakeLevelMeter([self, name](const LevelArray& levels) {
            CScriptHost* host = *self;
            if (host == nullptr)
                return;
            Json line;
            line["event"] = "LevelMeter";
            line["meter"] = name;
            line["levels"] = Json(levels);
            host->Print(line);
        });
    }
    m_meters.emplace(name, meter);
    return meter;
}

// Converts one JSON value to the variant its parameter asks for, or throws CallError. Nothing is
// rounded or coerced: 1.0 is refused for an integer, 1 for a boolean and a number for a string.
// position counts in-parameters from 0, and the message shows it from 1.
CVariant CScriptHost::ToVariant(const FuncDesc& func, const ParamDesc& param, std::size_t position, const Json& value)
{
    auto bad = [&](const std::string& expected) -> CallError {
        return CallError{std::string(func.name) + ": argument " + std::to_string(position + 1) + " (" +
                         std::string(param.name) + ") must be " + expected + ", got " + Describe(value) +
                         kNotCalled};
    };
    auto integer = [&](long long lo, long long hi, const char* what) -> long long {
        if (!value.is_number_integer())
            throw bad(what);
        // The parser stores integers without a minus sign as unsigned. They are compared as
        // unsigned first, because 18446744073709551615 read as long long would turn into -1 and
        // pass the range check. The lower bound needs no test here, as each caller's is negative.
        if (value.is_number_unsigned()) {
            auto u = value.get<unsigned long long>();
            if (u > static_cast<unsigned long long>(hi))
                throw bad(what);
            return static_cast<long long>(u);
        }
        auto v = value.get<long long>();
        if (v < lo || v > hi)
            throw bad(what);
        return v;
    };

    // Comes before the switch because a port is passed as a VT_I2 but has a wider range than the
    // plain short below.
    if (param.port) {
        // 0..65535 as users write ports; the negative short form (the same 16 bits)
        // as the dispatch interface takes it.
        const long long port = integer(std::numeric_limits<SHORT>::min(), 65535, "a port (0..65535)");
        // Going through uint16_t keeps the low 16 bits: 40000 becomes the short -25536, and -25536
        // given directly becomes 40000 and then -25536 again. 7000 stays 7000.
        return CVariant::I2(static_cast<SHORT>(static_cast<uint16_t>(port)));
    }
    switch (param.vt) {
    case VT_I2:
        return CVariant::I2(static_cast<SHORT>(integer(std::numeric_limits<SHORT>::min(),
                                                       std::numeric_limits<SHORT>::max(),
                                                       "a short integer (-32768..32767)")));
    case VT_I4:
        return CVariant::I4(static_cast<LONG>(integer(std::numeric_limits<LONG>::min(),
                                                      std::numeric_limits<LONG>::max(),
                                                      "a long integer (-2147483648..2147483647)")));
    case VT_BOOL:
        if (!value.is_boolean())
            throw bad("true or false");
        return CVariant::Bool(value.get<bool>());
    case VT_BSTR:
        // null makes an absent BSTR, which stays distinct from the empty string, as in the
        // replies.
        if (value.is_null())
            return CVariant::Bstr(std::nullopt);
        if (!value.is_string())
            throw bad("a string or null");
        return CVariant::Bstr(std::string_view(value.get_ref<const std::string&>()));
    case VT_DATE:
        if (!value.is_number())
            throw bad("a number (OLE automation date)");
        return CVariant::Date(value.get<double>());
    case VT_UNKNOWN:
        if (!value.is_string())
            throw bad("a meter name");
        // The reference returned by MeterByName ends with this statement; the one in m_meters
        // keeps the meter alive for the call and after it.
        return CVariant::Unknown(MeterByName(value.get<std::string>()).get());
    default:
        throw CallError{std::string(func.name) + ": parameter " + std::string(param.name) + " of type " +
                        VarTypeName(param.vt) + " cannot be given in JSON" + kNotCalled};
    }
}

void CScriptHost::Sleep(const Json& args, const Json* id)
{
    // The order of the tests matters: a negative number is refused before it is read as unsigned,
    // where -1 would become a huge value. The upper limit also keeps the wait below INFINITE, so a
    // sleep always has an end.
    if (args.size() != 1 || !args[0].is_number_integer() || (!args[0].is_number_unsigned() && args[0].get<long long>() < 0) ||
        args[0].get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<int>::max()))
        throw CallError{"sleep: expects one argument, the milliseconds (0..2147483647)"};
    // Pumps messages rather than blocking the thread, so events of the control are printed during
    // the wait and come before the reply.
    PumpMessagesUntil(nullptr, static_cast<DWORD>(args[0].get<unsigned long long>()));
    Json reply;
    reply["reply"] = "sleep";
    if (id)
        reply["id"] = *id;
    reply["result"] = nullptr;
    reply["out"] = Json::object();
    Print(reply);
}

void CScriptHost::Call(const Json& request)
{
    // Points into request, which outlives every use here, so the same id serves the reply and the
    // error line.
    const Json* id = request.contains("id") ? &request["id"] : nullptr;
    try {
        auto callIt = request.find("call");
        if (callIt == request.end() || !callIt->is_string())
            throw CallError{"\"call\" must name a method"};
        const std::string& name = callIt->get_ref<const std::string&>();

        // A request without "args" is treated as one with an empty array; the shared constant
        // avoids a copy.
        static const Json kNoArgs = Json::array();
        const Json* args = &kNoArgs;
        if (auto it = request.find("args"); it != request.end()) {
            if (!it->is_array())
                throw CallError{name + ": \"args\" must be an array"};
            args = &*it;
        }

        // Handled here and matched exactly, so "Sleep" is not this command but goes on to the
        // control as a method name.
        if (name == "sleep") {
            Sleep(*args, id);
            return;
        }
        Json reply;
        // A placeholder that fixes the key order: the ordered object keeps "reply" before "id",
        // and Invoke later overwrites the null in place.
        reply["reply"] = nullptr;
        if (id)
            reply["id"] = *id;
        // Printed only after the call has returned, so lines for events raised during it are
        // already out.
        Invoke(name, *args, reply);
        Print(reply);
    } catch (const CallError& e) {
        PrintError(e.what, id);
    }
}

// Finds the method, checks and converts the arguments, makes the call and fills reply. Each
// refusal is thrown as CallError before reply is touched, so a caller sees either a full reply or
// none.
void CScriptHost::Invoke(const std::string& name, const Json& args, Json& reply)
{
    if (!m_embedded.HasControl())
        throw CallError{"no control to call"};

    // The id by name through the control's own dispatch interface; the parameters
    // from the description of that id.
    const char* names[] = {name.c_str()};
    DISPID dispid = DISPID_UNKNOWN;
    const FuncDesc* func = nullptr;
    // The control matches the name, and the description then has to know the id it gave. A failure
    // of either step leaves func null and is reported as an unknown method.
    if (SUCCEEDED(m_embedded.Dispatch()->GetIDsOfNames(names, 1, &dispid)))
        func = m_methods.Find(dispid);
    if (func == nullptr)
        throw CallError{"unknown method " + name};

    // Only in-parameters count towards "args"; a method with two in-parameters and one
    // out-parameter expects an array of two.
    std::size_t inCount = 0, outCount = 0;
    for (const ParamDesc& p : func->params)
        (p.out ? outCount : inCount) += 1;
    if (args.size() != inCount)
        throw CallError{std::string(func->name) + ": expects " + std::to_string(inCount) + " argument" +
                        (inCount == 1 ? "" : "s") + (inCount ? " (" + InParamList(*func) + ")" : "") +
                        ", got " + std::to_string(args.size()) + kNotCalled};

    std::vector<OutSlot> outs(outCount);  // sized once: the variants point into it
    std::vector<CVariant> values;
    values.reserve(func->params.size());
    std::size_t nextIn = 0, nextOut = 0;
    for (const ParamDesc& p : func->params) {
        if (p.out) {
            // Refused before the call, as Ref would otherwise hand the callee an empty variant to
            // write to.
            if (!IsSupportedOut(p.vt))
                throw CallError{std::string(func->name) + ": out-parameter " + std::string(p.name) +
                                " of type " + VarTypeName(p.vt) + " is not supported"};
            OutSlot& slot = outs[nextOut++];
            slot.param = &p;
            values.push_back(slot.Ref());
        } else {
            // The count check above keeps nextIn within args. It moves on only for in-parameters,
            // so out-parameters standing between them do not shift the values.
            values.push_back(ToVariant(*func, p, nextIn, args[nextIn]));
            ++nextIn;
        }
    }

    CVariant result;
    EXCEPINFO excep;
    // Starts at the largest UINT, which is never below the parameter count, so a failure that
    // names no argument adds no parameter name.
    UINT argErr = std::numeric_limits<UINT>::max();
    HRESULT hr = InvokeMethod(m_embedded.Dispatch(), dispid, std::move(values), &result.get(), &excep, &argErr);
    if (FAILED(hr)) {
        std::string what = std::string(func->name) + " failed: " + HresultText(hr);
        // COM stores arguments last first, so the index is turned round: with three parameters,
        // argErr 0 is params[2], the last, and argErr 2 is params[0].
        if (argErr < func->params.size())
            what += " at " + std::string(func->params[func->params.size() - 1 - argErr].name);
        if (hr == DISP_E_EXCEPTION && !excep.description.empty())
            what += ": " + excep.description;
        throw CallError{what};
    }
    // These methods return nothing, so success of the call does not yet mean the settings were
    // stored. A refusal is thrown here and becomes an error line in place of the reply; kNotCalled
    // is left out because the call was made.
    if (WritesConnectionSettings(dispid)) {
        if (std::optional<std::string> refused = SettingsRefusal(m_embedded.Dispatch()))
            throw CallError{std::string(func->name) + ": " + ErrorText(ERROR_CANTWRITE) + ": " + *refused +
                            "; Open fails until they are stored"};
    }

    reply["reply"] = std::string(func->name);
    reply["result"] = VariantToJson(result.get());
    Json out = Json::object();
    for (const OutSlot& slot : outs) {
        // outs was filled in the order of the parameters, so "out" lists them in that order too.
        out[std::string(slot.param->name)] = slot.Value();
        // The text is added only for a nonzero number; 0 leaves the number alone without a text
        // key.
        if (IsErrorNumber(*slot.param) && slot.l != 0)
            out[std::string(slot.param->name) + "Text"] = ErrorText(static_cast<DWORD>(slot.l));
    }
    reply["out"] = std::move(out);
}

void CScriptHost::HandleLine(std::string_view line)
{
    // getline and Feed cut at the newline only, so a line ending in CR LF still has its CR here.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // A blank line is skipped without an answer.
    if (line.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return;
    Json request;
    try {
        request = ParseJson(line);
    } catch (const Json::exception& e) {
        // "[json.exception.parse_error.101] parse error at ..." without the tag.
        std::string what = e.what();
        if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
            what = what.substr(pos + 2);
        PrintError("invalid JSON: " + what, nullptr);
        return;
    }
    if (!request.is_object()) {
        PrintError("a line must be a JSON object", nullptr);
        return;
    }
    try {
        // Call answers a CallError itself; what arrives in the catch below is another exception,
        // such as one from the JSON library.
        Call(request);
    } catch (const std::exception& e) {
        // Whatever a conversion threw: the line fails, the host goes on.
        const Json* id = request.contains("id") ? &request["id"] : nullptr;
        PrintError(std::string("internal error: ") + e.what(), id);
    }
}

// Takes input in pieces of any size: part of a line waits in m_pending until its newline comes,
// and a piece with several newlines yields several lines. {"call": in one piece and "Close"} with
// a newline in the next make one request.
void CScriptHost::Feed(const char* data, std::size_t size)
{
    std::string_view rest(data, size);
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view piece = rest.substr(0, nl);
        if (!m_discardingLine) {
            // Checked before the bytes are added, so m_pending never grows past the limit. The
            // error is printed once; the rest of that line is then dropped, over as many pieces as
            // it takes.
            if (m_pending.size() + piece.size() > kMaxHostLineBytes) {
                PrintError("line longer than " + std::to_string(kMaxHostLineBytes) + " bytes", nullptr);
                m_pending.clear();
                m_discardingLine = true;
            } else {
                m_pending.append(piece);
            }
        }
        // No newline left: the piece was all of rest, and it is already stored or dropped.
        if (nl == std::string_view::npos)
            return;
        rest.remove_prefix(nl + 1);
        // The newline that ends an oversized line ends the dropping too, and the next line is read
        // normally.
        if (m_discardingLine) {
            m_discardingLine = false;
            continue;
        }
        // Moved out and cleared before the line is handled, so the buffer starts empty for the
        // next one whatever the handling does.
        std::string line = std::move(m_pending);
        m_pending.clear();
        HandleLine(line);
    }
}

void CScriptHost::FinishInput()
{
    // A last line without its newline still counts.
    if (!m_discardingLine && !m_pending.empty()) {
        std::string line = std::move(m_pending);
        m_pending.clear();
        HandleLine(line);
    }
    m_pending.clear();
    m_discardingLine = false;
    // Releases the control at the end of input, while the writer can still take what the control
    // fires on the way.
    Release();
}

// Serves requests and the control's events from one loop on the calling thread: the descriptor is
// watched by the same message queue that carries the control. Returns 0 at end of input, after a
// read error and on a quit message alike.
int CScriptHost::RunOnFd(int fd)
{
    CMessageQueue& queue = CMessageQueue::Current();
    bool ended = false;
    // One read per readiness report: poll said readable, so the read does not block,
    // and the descriptor's flags (shared with whoever else holds it) stay as they are.
    queue.SetWatch(fd, POLLIN, [&](short) {
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            Feed(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            ended = true;
    });
    while (!ended) {
        if (!queue.PumpUntil([&] { return ended; }, INFINITE))
            break;  // a quit message: the loop is over
    }
    // The watch callback refers to locals of this function, so it has to go before they do.
    queue.RemoveWatch(fd);
    FinishInput();
    return 0;
}

// The variant for a stream. Nothing pumps messages while getline waits, so events that need the
// message loop come only during a call that pumps, such as sleep.
int CScriptHost::RunOnStream(std::istream& in)
{
    std::string line;
    while (std::getline(in, line)) {
        // getline has already taken the whole line, so skipping it is enough and no discarding
        // state is needed. The limit and the message match those in Feed.
        if (line.size() > kMaxHostLineBytes) {
            PrintError("line longer than " + std::to_string(kMaxHostLineBytes) + " bytes", nullptr);
            continue;
        }
        HandleLine(line);
    }
    FinishInput();
    return 0;
}

// ---- The command ----------------------------------------------------------------

CComPtr<IUnknown> CreateVexloControlObject(std::string* error)
{
    VexloCtrlFactory();  // links the control's class factory into the program
    CComPtr<IUnknown> control;
    HRESULT hr = CoCreateInstance(CLSID_Vexlo, nullptr, IID_IUnknown, control.PutVoid());
    if (FAILED(hr)) {
        if (error)
            *error = "cannot create the control " + GuidToString(CLSID_Vexlo) + ": " + HresultText(hr);
        return nullptr;
    }
    return control;
}

// Looks the ProgID up in the registration store and creates the object from the module registered
// there, not from the class linked into the program. Null with the reason in error when either
// step fails.
CComPtr<IUnknown> CreateControlByProgID(const std::string& progId, std::string* error)
{
    auto fail = [&](std::string why) {
        if (error)
            *error = std::move(why);
        return CComPtr<IUnknown>();
    };
    CLSID clsid = GUID_NULL;
    if (FAILED(CLSIDFromProgID(progId, &clsid)))
        return fail("the ProgID " + progId + " is not registered in " + RegistrationStorePath() +
                    " (vexlo register registers the control's module)");
    CComPtr<IUnknown> control;
    HRESULT hr = CoCreateInstanceFromModule(clsid, nullptr, IID_IUnknown, control.PutVoid());
    if (FAILED(hr))
        return fail("cannot create " + progId + ": " + CoGetLastLoadError() + ": " + HresultText(hr));
    return control;
}

// The line limit, the reason codes and the error numbers are plain text here, so a change of
// kMaxHostLineBytes or of what the host prints has to be made in this text as well.
const char* const kHostProtocolHelp = R"(Protocol: one JSON object per line on standard input, one per line on standard output.
  call   {"call": "<_DVexlo method>", "args": [in-parameters in dispatch order], "id": any}
  reply  {"reply": "<method>", "id": <echoed if given>, "result": <value or null>,
          "out": {<out-parameter name>: value}}
  event  {"event": "<_DVexloEvents name>", "args": [...]}; events raised inside a call
         come before that call's reply; events also arrive while the host waits for input
  closed {"event": "TcpIpConnectionClosed", "args": [], "reason": 3, "error": 0,
         "errorText": "", "unconfirmed": [...]}: how the connection ended (GetCloseInfo;
         reason 3 this side closed, 8 the server's notice, 6 a failed read, 5 a failed
         send, 7 a write timed out, 9 not answering, 0 the thread ended) and the
         telegrams the server's TCP never acknowledged, oldest first, each {"kind":
         "<message>", "sent": <OLE date>, "telegram": "<hex>"}; after this side's Close,
         {"event": "TelegramsUnconfirmed", "args": [n], "unconfirmed": [...]} follows
         when the delivery left some unconfirmed
  values short/long as integers, VARIANT_BOOL as true/false, BSTR as a string, an absent
         BSTR as null, DATE as a number (OLE automation date); a port as 0..65535 (the
         negative short with the same 16 bits works too)
  names  methods are matched without regard to case; --methods lists them all
  errors an error number in "out" comes with its text: "pnError": 10061,
         "pnErrorText": "connection refused"
  meters AddLevelMeterControl/RemoveLevelMeterControl take a meter name; the host makes
         and keeps a meter object per name ("nointerface:<name>" makes one without the
         level-meter interface); each call of a meter prints
         {"event": "LevelMeter", "meter": "<name>", "levels": [16 integers]}
  sleep  {"call": "sleep", "args": [ms]} pumps messages for that long, then replies
  boxes  a message box prints {"messagebox": "<text>"} and is answered OK; a dialog
         (the About box) prints {"dialog": "<name>", "image": "<path of a PNG of it>"}
         and is answered OK (the file stays for you to look at)
  bad    a bad line (not JSON, unknown method, wrong arguments) gets {"error": "..."}
         and the host goes on; a refused call is not made and changes nothing
  store  a SetTcpIpParameter, SetConnectData1 or SetConnectData2 whose settings cannot
         be stored (an address over 255 bytes, a settings folder that cannot be written)
         is made but gets {"error": "<method>: the connection settings were refused and
         not stored: <why>; ..."}; Open then fails with pnError 1013 until a later call
         stores settings
  lines  at most 1 MiB (1048576 bytes) each
At end of input the host releases the control and exits 0.
Example:
  {"call": "SetConnectData2", "args": ["127.0.0.1", 7000, "S1", 255, 1, 0]}
  {"call": "Open", "id": 1}
  {"call": "GetLineInfo", "args": [2]}
  {"call": "sleep", "args": [1000]}
  {"call": "Close"})";

namespace {

std::string ListingLine(const FuncDesc& f)
{
    char id[16];
    // Pads the id to six places so the names line up. The longest 32-bit id takes 11 characters,
    // which with two spaces and the terminator stays within 16.
    std::snprintf(id, sizeof id, "%6ld  ", static_cast<long>(f.id));
    std::string line = id + std::string(f.name) + "(" + InParamList(f) + ")";
    if (f.result != VT_VOID && f.result != VT_EMPTY)
        line += " -> " + VarTypeName(f.result);
    std::string outs;
    for (const ParamDesc& p : f.params) {
        if (!p.out)
            continue;
        // Out-parameters are listed apart from the parentheses, which hold only what goes in
        // "args". The extra Text entry mirrors the key Invoke adds beside an error number.
        outs += (outs.empty() ? "" : ", ") + ParamTypeName(p) + " " + std::string(p.name);
        if (IsErrorNumber(p))
            outs += ", BSTR " + std::string(p.name) + "Text (when not 0)";
    }
    if (!outs.empty())
        line += "; out: " + outs;
    if (IsExtension(f))
        line += " [extension]";
    return line + "\n";
}

} // namespace

// Built from the same descriptions that Invoke converts by, so a method added there shows up here
// without a change.
std::string HostMethodListing(const InterfaceDesc& methods, const InterfaceDesc& events)
{
    std::string text = "Methods of " + std::string(methods.name) +
                       ": {\"call\": \"<name>\", \"args\": [in-parameters]}; names match without case\n"
                       "    id  name(in-parameters) -> result; out: out-parameters, by name in \"out\"\n";
    for (const FuncDesc& f : methods.funcs)
        text += ListingLine(f);
    text += "Events of " + std::string(events.name) + ": {\"event\": \"<name>\", \"args\": [parameters]}\n";
    for (const FuncDesc& f : events.funcs)
        text += ListingLine(f);
    text += "Types in JSON: short, long as integers; port as 0..65535 (or the negative short with the same\n"
            "16 bits); VARIANT_BOOL as true/false; BSTR as a string, null for an absent one; DATE as a number\n"
            "(OLE automation date); IUnknown as a meter name. One line at most " +
            std::to_string(kMaxHostLineBytes) + " bytes.\n";
    return text;
}


namespace {

int ServeControl(const LineWriter& out, int inFd, const std::string& progId)
{
    std::string error;
    CComPtr<IUnknown> control = progId.empty() ? CreateVexloControlObject(&error) : CreateControlByProgID(progId, &error);
    // Declared after control, so on an early return the host is destroyed first, while the control
    // is still referenced.
    CScriptHost host(out, DVexloInterface(), DVexloEventsInterface());
    // Whichever step failed has put its reason in error. It goes out as an ordinary error line, so
    // the reader of the protocol sees it, and the exit code is 1.
    if (!control || !host.Embed(control.get(), &error)) {
        Json line;
        line["error"] = error;
        out(JsonLine(line));
        return 1;
    }
    control = nullptr;  // the host holds the only reference now
    return host.RunOnFd(inFd);
}

} // namespace

int RunHost(int inFd, int outFd, const std::string& progId)
{
    LineWriter out = FdLineWriter(outFd);
    // The serving is a function of its own so that its locals, the host and the control reference,
    // are destroyed before the libraries are freed. A module with live objects could not be
    // unloaded.
    const int code = ServeControl(out, inFd, progId);
    // The control and the host's objects are gone: a module loaded for the control
    // may go too.
    CoFreeUnusedLibraries();
    return code;
}
