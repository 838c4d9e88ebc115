// The control as a loadable module, as a container and the registration tool use it:
// VEXLO.so registered into a temporary store, the control made by its ProgID through
// dlopen, the failure codes of registration, a module whose start fails, and the
// program's register, unregister and host --progid commands.
#include "child_process.h"
#include "support/echo_socket.h"

#include "apps/cli/register_command.h"
#include "control/messages.h"
#include "control/typelib.h"
#include "control/vexlo_app.h"
#include "platform/com/com_dispatch.h"
#include "platform/com/com_loader.h"
#include "platform/com/com_module.h"
#include "platform/store/ini_file.h"
#include "platform/ui/messagebox.h"
#include "resources/vexlo_resources.h"
#include "support/record_peer.h"
#include "support/temp_config_home.h"
#include "telegram/basic_telegram.h"
#include "telegram/tcpip_telegram.h"

#include <gtest/gtest.h>

#if VEXLO_WITH_ABOUT
#include "platform/gdi/bitmap.h"
#endif

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vexlo_test::RecordListener;
using vexlo_test::RecordPeer;
using vexlo_test::TempConfigHome;

// Checks the module from two sides. The death tests run ModuleRoad and FailingStart in child
// processes, where Require throws ChildFailure and RunChild turns the outcome into an exit code
// and a line on stderr for EXPECT_EXIT to match. The other tests run the vexlo program, or nm on
// the module, and compare output and the text of the registration store. ControlModule gives them
// a temporary configuration folder and the path of Classes.ini in it. Order matters inside the
// children: register before creating, release before asking whether the module may unload, load
// before the socket filter goes in.
const std::string kVexlo = VEXLO_BINARY;
const std::string kModule = VEXLO_MODULE;

// A file that cannot be opened gives an empty string, not an error, so a comparison with expected
// text is what notices it.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders first, since ofstream creates a file but no folder. Existing contents
// are replaced.
void WriteFile(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Entries of another program that registration must keep as they are, comment included.
const std::string kUnrelatedStore =
    "; classes of other programs\n"
    "[CLSID\\{11111111-2222-3333-4444-555555555555}]\n"
    "@=Other Control\n"
    "\n"
    "[CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32]\n"
    "@=/opt/other/other.so\n"
    "ThreadingModel=Both\n"
    "\n"
    "[Other.Control.1\\CLSID]\n"
    "@={11111111-2222-3333-4444-555555555555}\n";

// ---- The child process's part: plain checks, the first failure is the exit text ----

struct ChildFailure {
    // Thrown by Require and caught in RunChild, so locals of the child's body, such as the loaded
    // module and its control, are destroyed before the process ends.
    std::string what;
};

// Used in place of gtest assertions because the body runs in a child process: the parent sees only
// its exit status and stderr. The text is built by the caller even when the check holds.
void Require(bool ok, const std::string& what)
{
    if (!ok)
        throw ChildFailure{what};
}

// The cast to unsigned keeps a failure code, which is negative as an HRESULT, in its usual form of
// eight digits: 0x80040200, for example. That takes 10 characters and the terminator, so 16 bytes
// are enough.
std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// Never returns, as EXPECT_EXIT needs a statement that ends the process. A failed check ends with
// code 1 through _Exit, which skips static destructors and exit handlers; success ends with code 0
// through exit, so a crash during normal shutdown would fail the test too. The parent looks for
// both code 0 and "child done".
template <class F>
[[noreturn]] void RunChild(F body)
{
    try {
        body();
    } catch (const ChildFailure& failure) {
        std::fprintf(stderr, "child failed: %s\n", failure.what.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::fprintf(stderr, "child done\n");
    std::fflush(stderr);
    std::exit(0);  // static destructors of the test program run, as at a normal end
}

// Looks the id up by name for each call, as a late-bound container would, so the tests do not
// depend on the numbers of the dispatch ids.
DISPID IdOf(IDispatch* dispatch, const char* name)
{
    DISPID id = 0;
    const char* names[] = {name};
    Require(SUCCEEDED(dispatch->GetIDsOfNames(names, 1, &id)), std::string("no method ") + name);
    return id;
}

// Tells two kinds of failure apart: a failed HRESULT throws, while a method that ran and answered
// false returns false. A result that is not VT_BOOL counts as false. The value is compared with 0
// because a COM true is -1, not 1.
bool CallBool(IDispatch* dispatch, const char* name, std::vector<CVariant> args)
{
    CVariant result;
    HRESULT hr = InvokeMethod(dispatch, IdOf(dispatch, name), std::move(args), &result.get());
    Require(SUCCEEDED(hr), std::string(name) + " failed with " + Hex(hr));
    return result.vt() == VT_BOOL && result.get().boolVal != 0;
}

// For methods whose result does not matter: passing nullptr tells Invoke that none is wanted, and
// only the HRESULT is checked.
void Call(IDispatch* dispatch, const char* name, std::vector<CVariant> args)
{
    HRESULT hr = InvokeMethod(dispatch, IdOf(dispatch, name), std::move(args), nullptr);
    Require(SUCCEEDED(hr), std::string(name) + " failed with " + Hex(hr));
}

// Records from the peer until a Command telegram with that text arrives.
bool ReceiveCommand(RecordPeer& peer, const std::string& text)
{
    // Other telegrams may arrive ahead of the command, so up to 50 records are read and passed
    // over. A Receive that brings no record ends the search at once.
    for (int i = 0; i < 50; ++i) {
        std::unique_ptr<CTcpIpTelegram> record = peer.Receive(5000);
        if (!record)
            return false;
        // Gives null for a record without a telegram or with one of another class, and the
        // condition below then skips it.
        auto* tg = dynamic_cast<CQMXStyleTelegram*>(record->m_pTelegram);
        // The order of the tests matters: ReadCommand is reached only once the type is 110 and
        // byte 6 of the data holds the Command code.
        if (tg != nullptr && tg->GetType() == 110 && tg->m_pData[6] == static_cast<BYTE>(Pc2PcCode::Command) &&
            ReadCommand(*tg).text == text)
            return true;
    }
    return false;
}

// The whole road in one process of its own: the module is loaded, used and freed
// there, and the test's own process never maps it.
void ModuleRoad()
{
    // Declared first and so destroyed last: the function pointers taken from it and the control
    // made below stay valid until the function returns.
    CModuleLibrary library;
    Require(library.Load(kModule), "load: " + library.Error());
    auto registerServer = reinterpret_cast<DllRegisterServerFunc>(library.Symbol(DLL_REGISTER_SERVER));
    auto unregisterServer = reinterpret_cast<DllRegisterServerFunc>(library.Symbol(DLL_UNREGISTER_SERVER));
    auto canUnloadNow = reinterpret_cast<DllCanUnloadNowFunc>(library.Symbol(DLL_CAN_UNLOAD_NOW));
    Require(registerServer && unregisterServer && canUnloadNow, "exports missing: " + library.Error());
    Require(registerServer() == S_OK, "DllRegisterServer");

    // Finds the class by its ProgID alone, as a container does, so this works only after the
    // registration above has written the store.
    CLSID clsid = GUID_NULL;
    Require(CLSIDFromProgID(VEXLO_CTRL_PROGID, &clsid) == S_OK && clsid == CLSID_Vexlo, "ProgID not registered");
    // Listens before the control is opened, so that the connection has somewhere to arrive.
    RecordListener server;
    Require(server.IsListening(), "no listening socket");
    {
        // The block bounds the control's life. While ctrl holds its reference the module must
        // answer S_FALSE to DllCanUnloadNow; after the closing brace it must answer S_OK.
        CComPtr<IDispatch> ctrl;
        HRESULT hr = CoCreateInstanceFromModule(clsid, nullptr, IID_IDispatch, ctrl.PutVoid());
        Require(SUCCEEDED(hr) && ctrl, "creation by ProgID: " + CoGetLastLoadError() + " " + Hex(hr));
        Require(canUnloadNow() == S_FALSE, "the module would unload under a living control");

        // The port travels as a signed 16-bit value, so one above 32767 turns negative with the
        // same bits: 40000 is passed as -25536.
        Call(ctrl.get(), "SetConnectData2",
             {CVariant::Bstr("127.0.0.1"), CVariant::I2(static_cast<SHORT>(server.Port())), CVariant::Bstr("S1"),
              CVariant::I2(255), CVariant::I2(1), CVariant::I2(0)});
        // Passed by reference, so that Open can write its error number into it.
        LONG error = -1;
        Require(CallBool(ctrl.get(), "Open", {CVariant::I4Ref(&error)}), "Open failed with " + std::to_string(error));
        std::unique_ptr<RecordPeer> peer = server.Accept(5000);
        Require(peer != nullptr, "the control did not connect");
        Require(CallBool(ctrl.get(), "SendCommand", {CVariant::I2(5), CVariant::I4(0), CVariant::Bstr("through the module")}),
                "SendCommand");
        Require(ReceiveCommand(*peer, "through the module"), "the command did not arrive");
        Call(ctrl.get(), "Close", {});
    }  // the last reference: the control goes
    Require(canUnloadNow() == S_OK, "DllCanUnloadNow after the release");
    // Expects the loader to hold no module any more. The load in library is separate and keeps the
    // code mapped, which is why unregisterServer can still be called on the next line.
    Require(CoFreeUnusedLibraries() == 0, "the loader kept the module");
    Require(unregisterServer() == S_OK, "DllUnregisterServer");
}

// Installs a seccomp filter that answers socket(AF_INET, ...) with EACCES.
bool RefuseIpv4Sockets()
{
    // Jump distances count from the following instruction. A call other than socket jumps 3 ahead,
    // from entry 1 to the allow at entry 5. For socket the first argument is loaded, and a family
    // other than AF_INET jumps 1 ahead, from entry 3 to the same allow. Only socket(AF_INET, ...)
    // falls through to entry 4, which returns EACCES. An instruction added or removed in between
    // means counting the jumps again.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The length is the number of instructions, six here, not the size in bytes.
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The no-new-privileges flag has to be set first, or the kernel refuses a filter from an
    // unprivileged process. Neither can be taken back, so this may run only in a child process
    // that ends afterwards.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// A start whose socket layer cannot open a socket: the system refuses it.
void FailingStart()
{
    std::vector<std::string> boxes;
    // Installed before the module is loaded, so that its message box is collected here and
    // answered with the default button instead of waiting for a user.
    SetMessageBoxHook([&](const std::string& text, UINT type) {
        boxes.push_back(text);
        return DefaultMessageBoxAnswer(type);
    });
    CModuleLibrary library;
    Require(library.Load(kModule), "load: " + library.Error());
    // Loading and looking up symbols must work before the filter is in place. The failure is
    // expected from the first call into the module, which is where its start shows its result.
    Require(library.Symbol(DLL_REGISTER_SERVER) != nullptr, "no exports");
    auto getClassObject = reinterpret_cast<DllGetClassObjectFunc>(library.Symbol(DLL_GET_CLASS_OBJECT));
    auto registerServer = reinterpret_cast<DllRegisterServerFunc>(library.Symbol(DLL_REGISTER_SERVER));

    // From here on the system refuses IPv4 sockets to this process, as a sandbox
    // does; everything else (files, pipes, the module) goes on working.
    Require(RefuseIpv4Sockets(), "seccomp filter");
    // Starts as null and must still be null after the failed call, so that no caller gets a
    // half-made factory.
    void* factory = nullptr;
    const HRESULT first = getClassObject(CLSID_Vexlo, IID_IClassFactory, &factory);

    Require(first == E_DLL_INIT_FAILED && factory == nullptr, "DllGetClassObject gave " + Hex(first));
    Require(boxes == std::vector<std::string>{"Tcp/Ip init failure"}, "message boxes: " + std::to_string(boxes.size()));
    // The module stays failed while it is loaded, and says so to every caller.
    Require(getClassObject(CLSID_Vexlo, IID_IClassFactory, &factory) == E_DLL_INIT_FAILED, "a second start");
    // Registration is refused with the same code, so a module that cannot run does not enter
    // itself into the store.
    Require(registerServer() == E_DLL_INIT_FAILED, "DllRegisterServer of a module that did not start");
    Require(boxes.size() == 1, "the box came twice");

    // A container gets a clear error; the registration is written by hand, since
    // the module cannot register itself.
    Require(UpdateRegistrationStore([&](CIniDocument& doc) {
                // "@" is the default value of the section, where the loader looks for the module's
                // path.
                return doc.Set("CLSID\\" + GuidToString(CLSID_Vexlo) + "\\InprocServer32", "@", library.Path());
            }),
            "store");
    CComPtr<IUnknown> control;
    const HRESULT hr = CoCreateInstanceFromModule(CLSID_Vexlo, nullptr, IID_IUnknown, control.PutVoid());
    Require(hr == E_DLL_INIT_FAILED && !control, "creation gave " + Hex(hr));
    Require(CoGetLastLoadError().find("failed to start") != std::string::npos, "error text: " + CoGetLastLoadError());
    // The loader has to drop a module whose start failed. The count is 0 although library still
    // has the same module loaded, since that load did not go through the loader.
    Require(CoLoadedModuleCount() == 0, "the failed module stayed with the loader");
}

} // namespace

// Gives each test a configuration folder of its own, so that registrations do not reach the user's
// store and one test does not see the entries of another. The programs run by the tests are
// expected to use the same store, m_store, which the register test checks by the path in the
// program's output.
class ControlModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The threadsafe style starts the test binary afresh for the child and runs the test again
        // up to EXPECT_EXIT, so SetUp and the lines before that statement run in the child too.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        m_store = m_config.Path() + "/QMX/Classes.ini";
    }

    // What registration writes for the type library and its interfaces, with the
    // blank line before it: measured in a store of its own.
    std::size_t TypeLibraryEntryBytes()
    {
        // Registers into an empty store and measures up to the first class section, counting the
        // newline and the blank line before it. The folder is removed at the end, so a caller must
        // write its own store after this call, not before.
        ProgramResult r = RunProgram(kVexlo, {kVexlo, "register"});
        EXPECT_EQ(r.exitCode, std::optional<int>(0)) << r.err;
        const std::string text = ReadFile(m_store);
        const std::size_t classes = text.find("\n\n[CLSID\\");
        EXPECT_NE(classes, std::string::npos);
        fs::remove_all(m_config.Path());
        return classes + 2;
    }

    TempConfigHome m_config;
    std::string m_store;
};

TEST_F(ControlModule, ExportsTheFourFunctionsAndNothingElse)
{
    // Lists the dynamic symbols that the module itself defines, which are those a loader could
    // find with dlsym. Each line has an address, a kind letter and a name.
    FILE* nm = ::popen(("nm -D --defined-only " + kModule).c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        std::istringstream fields(line);
        std::string address, kind, name;
        fields >> address >> kind >> name;
        names.push_back(name);
    }
    // nm must have ended with status 0, so that a missing tool or module is reported as such and
    // not as a wrong list of names.
    ASSERT_EQ(::pclose(nm), 0);
    // Sorted, so that the comparison does not depend on the order in which nm prints.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                               "DllUnregisterServer"}));
}

TEST_F(ControlModule, MakesTheControlByProgIdThroughDlopenAndMayUnloadOnceItIsReleased)
{
    if (!vexlo_test::EchoSocketAvailable())
        GTEST_SKIP() << "no ICMP echo socket can be opened here (Open checks the server with one)";
    WriteFile(m_store, kUnrelatedStore);
    EXPECT_EXIT(RunChild(ModuleRoad), ::testing::ExitedWithCode(0), "child done");
    EXPECT_EQ(ReadFile(m_store), kUnrelatedStore);  // byte for byte
}

TEST_F(ControlModule, AFailedSocketStartShowsTheBoxAndTheModuleDoesNotLoad)
{
    EXPECT_EXIT(RunChild(FailingStart), ::testing::ExitedWithCode(0), "child done");
}

TEST_F(ControlModule, RegisterAndUnregisterCommandsLeaveTheStoreAsItWas)
{
    // Other programs' entries are there first, so the comparison at the end shows both that
    // unregister removes all that register added and that it leaves the rest byte for byte.
    WriteFile(m_store, kUnrelatedStore);
    ProgramResult reg = RunProgram(kVexlo, {kVexlo, "register"});
    ASSERT_EQ(reg.exitCode, std::optional<int>(REGISTER_OK)) << reg.out << reg.err;
    // The program prints the resolved path, so the expected one goes through canonical as well. No
    // module was named on this command line, so this also fixes which one is the default.
    EXPECT_EQ(reg.out, "DllRegisterServer in " + fs::canonical(kModule).string() + " succeeded (" + m_store + ").\n");
    const std::string registered = ReadFile(m_store);
    for (const char* key : {"[VEXLO.VexloCtrl.1\\CLSID]", "[TypeLib\\{8031EEE8-1F7F-49CA-97B0-02F40426F596}\\1.0]",
                            "[CLSID\\{99A767E8-4CC1-4B8F-A893-BB9103139E44}]", "@=QMX_Vexlo Control",
                            "@=Vexlo Property Page", "@=132241"})
        EXPECT_NE(registered.find(key), std::string::npos) << key;

    // Names the module explicitly, where register above relied on the default.
    ProgramResult unreg = RunProgram(kVexlo, {kVexlo, "unregister", kModule});
    ASSERT_EQ(unreg.exitCode, std::optional<int>(REGISTER_OK)) << unreg.out << unreg.err;
    EXPECT_EQ(ReadFile(m_store), kUnrelatedStore);
}

TEST_F(ControlModule, RegistrationFailuresGiveTheirCodes)
{
    // prepare brings the store into the state that makes registration fail; code is a part of the
    // message expected on stderr.
    struct Case {
        const char* what;
        std::function<void(const std::string& store)> prepare;
        int exitCode;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"store that is a folder", [](const std::string& store) { fs::create_directories(store); },
         REGISTER_CALL_FAILED, "0x80040200 (the type library could not be registered)"},
        // The store has just the room for the type library; the classes would take
        // it beyond the largest file the store may be (INI_FILE_MAX_SIZE).
        {"store that is full after the type library",
         [this](const std::string& store) {
             const std::size_t typeLib = TypeLibraryEntryBytes();
             std::string filler = "; filler\n";
             // With a limit L = INI_FILE_MAX_SIZE - typeLib - 16, lines of 103 bytes are added
             // while at least 111 bytes are left, so 8 to 110 remain for the last line and its
             // count of y cannot go below zero. If L were 1000, the 9 starting bytes and nine
             // lines make 936, and the last line has 61 y plus 3 other bytes: exactly 1000. That
             // leaves room for the type library and 16 bytes more.
             while (filler.size() + 110 < INI_FILE_MAX_SIZE - typeLib - 16)
                 filler += "; " + std::string(100, 'x') + "\n";
             filler += "; " + std::string(INI_FILE_MAX_SIZE - typeLib - 16 - filler.size() - 3, 'y') + "\n";
             WriteFile(store, filler);
         },
         REGISTER_CALL_FAILED, "0x80040201 (a class could not be registered)"},
        {"module that does not exist", [](const std::string&) {}, REGISTER_LOAD_FAILED, "cannot load"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_config.Path());
        c.prepare(m_store);
        // The description picks the module: a text that begins with "module" gets the path that
        // does not exist, the others the real one. Rewording a case can therefore change what it
        // tests.
        const std::string module = std::string(c.what).starts_with("module") ? "/nonexistent/VEXLO.so" : kModule;
        ProgramResult r = RunProgram(kVexlo, {kVexlo, "register", module});
        EXPECT_EQ(r.exitCode, std::optional<int>(c.exitCode)) << r.out << r.err;
        EXPECT_NE(r.err.find(c.code), std::string::npos) << r.err;
    }
}

TEST_F(ControlModule, AModuleWithoutTheExportIsRefused)
{
    // A real library that lies beside the module and can be loaded but lacks the export, so the
    // result must be REGISTER_NO_EXPORT and not the load failure.
    const std::string system = (fs::path(kModule).parent_path() / "libvexlo_system.so").string();
    ProgramResult r = RunProgram(kVexlo, {kVexlo, "register", system});
    EXPECT_EQ(r.exitCode, std::optional<int>(REGISTER_NO_EXPORT)) << r.out << r.err;
    EXPECT_NE(r.err.find("has no export DllRegisterServer"), std::string::npos) << r.err;
}

TEST_F(ControlModule, HostByProgIdUsesTheRegisteredModuleAndSaysWhatIsMissing)
{
    // The host command reads one JSON call per line from standard input and answers on standard
    // output.
    const std::string input = "{\"call\": \"SendModuleVersion\"}\n";
    ProgramResult unregistered = RunProgram(kVexlo, {kVexlo, "host", "--progid", VEXLO_CTRL_PROGID}, input);
    EXPECT_EQ(unregistered.exitCode, std::optional<int>(1));
    EXPECT_NE(unregistered.out.find("{\"error\": \"the ProgID VEXLO.VexloCtrl.1 is not registered"), std::string::npos)
        << unregistered.out;

    ASSERT_EQ(RunProgram(kVexlo, {kVexlo, "register"}).exitCode, std::optional<int>(0));
    // The module's control also answers the settings extension: a refused write gets
    // its error line, and Open fails.
    const std::string refused = "{\"call\": \"SetConnectData2\", \"args\": [\"" + std::string(256, 'h') +
                                "\", 7000, \"S1\", 255, 1, 0]}\n{\"call\": \"Open\"}\n";
    // The exit code stays 0 although calls fail: errors of single calls are reported in the
    // output. The text is compared as a whole, so the order of the three answers counts too.
    ProgramResult made = RunProgram(kVexlo, {kVexlo, "host", "--progid", VEXLO_CTRL_PROGID}, input + refused);
    EXPECT_EQ(made.exitCode, std::optional<int>(0)) << made.out << made.err;
    EXPECT_EQ(made.out, "{\"reply\": \"SendModuleVersion\", \"result\": false, \"out\": {}}\n"
                        "{\"error\": \"SetConnectData2: the connection settings were refused and not stored: the "
                        "address is 256 bytes long, a host name has at most 255; Open fails until they are "
                        "stored\"}\n"
                        "{\"reply\": \"Open\", \"result\": false, \"out\": {\"pnError\": 1013, \"pnErrorText\": "
                        "\"the connection settings were refused and not stored\"}}\n");

    // The registered module has gone.
    ASSERT_TRUE(UpdateRegistrationStore([](CIniDocument& doc) {
        // Only the path changes and the ProgID stays registered, so the error must now name the
        // module that cannot be loaded instead of a missing registration.
        return doc.Set("CLSID\\" + GuidToString(CLSID_Vexlo) + "\\InprocServer32", "@", "/nonexistent/VEXLO.so");
    }));
    ProgramResult gone = RunProgram(kVexlo, {kVexlo, "host", "--progid", VEXLO_CTRL_PROGID}, input);
    EXPECT_EQ(gone.exitCode, std::optional<int>(1));
    EXPECT_NE(gone.out.find("the module /nonexistent/VEXLO.so cannot be loaded"), std::string::npos) << gone.out;
}

#if VEXLO_WITH_ABOUT
TEST_F(ControlModule, DesignCommandDrawsWhatADesignModeContainerShows)
{
    const std::string png = m_config.Path() + "/design.png";
    fs::create_directories(m_config.Path());
    ProgramResult design = RunProgram(kVexlo, {kVexlo, "design", "--png", png, "--size", "222x90"});
    ASSERT_EQ(design.exitCode, std::optional<int>(0)) << design.err;
    CBitmap picture, source;
    ASSERT_TRUE(picture.LoadPngFile(png));
    ASSERT_TRUE(source.LoadBitmap(IDB_VEXLO_DESIGN));
    ASSERT_EQ(picture.Width(), 222);
    ASSERT_EQ(picture.Height(), 90);
    // The picture must show the bitmap at double size: pixel (5, 7) has to equal source pixel (2,
    // 3). The odd steps of 5 and 7 reach even and odd coordinates, so both halves of a doubled
    // pixel are sampled.
    for (int y = 0; y < 90; y += 7)
        for (int x = 0; x < 222; x += 5)
            ASSERT_EQ(picture.GetPixel(x, y), source.GetPixel(x / 2, y / 2)) << x << "," << y;

    // A width of 0 must be refused; which exit code it gives is left open.
    ProgramResult bad = RunProgram(kVexlo, {kVexlo, "design", "--png", png, "--size", "0x10"});
    EXPECT_NE(bad.exitCode, std::optional<int>(0));
}

TEST_F(ControlModule, PropPageCommandWritesThePage)
{
#ifdef __SANITIZE_ADDRESS__
    // Text drawn through Pango leaves fontconfig's caches behind at exit, which the
    // leak checker of a sanitizer build reports for the program (vexlo about too).
    GTEST_SKIP() << "fontconfig's caches count as leaks in a sanitizer build";
#endif
    fs::create_directories(m_config.Path());
    const std::string page = m_config.Path() + "/page.png";
    ProgramResult shown = RunProgram(kVexlo, {kVexlo, "proppage", "--png", page});
    ASSERT_EQ(shown.exitCode, std::optional<int>(0)) << shown.err;
    CBitmap pagePicture;
    ASSERT_TRUE(pagePicture.LoadPngFile(page));
    // Only a lower bound, since the width in pixels depends on the font that the dialog units are
    // measured with.
    EXPECT_GT(pagePicture.Width(), 250);  // 250 dialog units, wider in pixels
}
#endif
