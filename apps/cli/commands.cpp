// The command line on CLI11: every subcommand's options, help texts and the callback
// that hands the parsed values to its program, the usage errors and the option table.
// The only file that includes the parser.
#include "apps/cli/commands.h"

#include "apps/cli/about_command.h"
#include "apps/cli/decode.h"
#include "apps/cli/design_command.h"
#include "apps/cli/history_command.h"
#include "apps/cli/ping_command.h"
#include "apps/cli/register_command.h"
#include "apps/demo/demo.h"
#include "apps/host/host.h"
#include "apps/sim/sim_command.h"
#include "apps/sim/sim_scenario.h"
#include "apps/web/web_command.h"
#include "control/typelib.h"
#include "history/history_store.h"
#include "ping/ping.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// The end of a command's callback: what it printed goes out, and a failure becomes the
// program's exit code. A usage error (an option value the program could not use,
// "--listen: why") is reported as the parser's own are.
void Finish(int code, const std::string& usageError = {})
{
    // A usage error wins over the code, which is then ignored. ValidationError derives from
    // ParseError, so RunCommandLine prints it with a hint at the help and returns kUsageError.
    if (!usageError.empty())
        throw CLI::ValidationError(usageError);
    std::cout.flush();
    // Callbacks run inside app.parse, so throwing is how a code gets out to RunCommandLine: a
    // RunPing that returns 1 becomes RuntimeError(1), and the program ends with 1. With code 0 the
    // callback simply returns.
    if (code != 0)
        throw CLI::RuntimeError(code);
}

// --speed of the demo, said in words when it is not a number from 0.1 to 1000.
// A whole number from low to high, with the same kind of reason as --speed gives.
// The parser's own range check would call "abc" a value out of range.
CLI::Validator WholeNumber(long long low, long long high)
{
    // Built once and copied into the validator, which is used long after this call has ended.
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, range](std::string& text) -> std::string {
            long long value = 0;
            const char* end = text.data() + text.size();
            const auto [at, error] = std::from_chars(text.data(), end, value);
            // from_chars stops at the first character that is not part of the number, so at != end
            // rejects "12x". A leading blank or plus sign gives invalid_argument. Digits too many
            // for a long long are all consumed, so such a text passes on to the range message
            // below.
            if (text.empty() || error == std::errc::invalid_argument || at != end)
                return text + " is not a whole number";
            // With the range 1 to 65535, "70000" gives "must be from 1 to 65535, not 70000". After
            // an overflow value is still 0, which a range starting at 0 would accept, so the error
            // code has to be tested as well.
            if (error == std::errc::result_out_of_range || value < low || value > high)
                return "must be from " + range + ", not " + text;
            // CLI11 takes an empty string from a validator as acceptance and any other as the
            // reason for refusal.
            return std::string();
        },
        "[" + std::to_string(low) + " - " + std::to_string(high) + "]");
}

CLI::Validator SpeedRange()
{
    // The text from DemoSpeedProblem is the verdict, empty for a usable speed. The bracketed text
    // describes the range in the help and checks nothing.
    return CLI::Validator([](std::string& text) { return DemoSpeedProblem(text); }, "[0.1 - 1000]");
}

void AddAboutCommand(CLI::App& app)
{
    auto* cmd = app.add_subcommand("about", "Show the control's About box, or write its picture to a PNG file");
    // The parser writes to this string during app.parse, after this function has returned. The
    // callback's copy of the shared_ptr keeps it alive until then; the other commands hold their
    // option values in the same way. An empty string stands for --png not given.
    auto png = std::make_shared<std::string>();
    cmd->add_option("--png", *png, "Write the box to this PNG file instead of showing it");
    cmd->footer("Without --png the box opens in a window on $DISPLAY; OK, Enter or Escape close it. A $DISPLAY "
                "that cannot show it is an error (exit code 1).\n"
                "With $DISPLAY unset the box is only reported on standard error.");
    cmd->callback([png] { Finish(RunAbout(*png, std::cerr)); });
}

void AddDecodeCommand(CLI::App& app)
{
    auto* cmd = app.add_subcommand("decode", "Print a stream of TCP records (raw bytes or a hex dump) record by record");
    auto path = std::make_shared<std::string>();
    auto options = std::make_shared<DecodeOptions>();
    auto toServer = std::make_shared<bool>(false);
    auto toControl = std::make_shared<bool>(false);
    auto hex = std::make_shared<bool>(false);
    auto binary = std::make_shared<bool>(false);
    cmd->add_option("FILE", *path, "File to read, - for standard input (not with --pcap)")->required();
    auto* s = cmd->add_flag("--to-server", *toServer, "Name the messages as sent by a control to the server");
    auto* c = cmd->add_flag("--to-control", *toControl, "Name the messages as sent by the server to a control");
    // In CLI11 an exclusion counts in both directions, so it is enough to state it on one flag of
    // the pair.
    s->excludes(c);
    auto* h = cmd->add_flag("--hex", *hex, "The input is a hex dump");
    auto* b = cmd->add_flag("--binary", *binary, "The input is raw bytes");
    h->excludes(b);
    cmd->add_flag("--bytes", options->showBytes, "Also print each telegram's bytes");
    auto* p = cmd->add_flag("--pcap", options->pcap, "FILE is a packet capture (pcap or pcapng): follow its TCP connections");
    // A capture has a format of its own and its server port tells the sides apart, so both pairs
    // of flags are refused with it. excludes returns the option it was called on, which is what
    // makes the chain work.
    p->excludes(h)->excludes(b)->excludes(s)->excludes(c);
    // The check sees the text before it is converted, so 70000 is refused with a reason rather
    // than by a failed conversion. capture_default_str reads serverPort at this moment; a default
    // assigned later would not appear in the help. The parser accepts --port without --pcap.
    cmd->add_option("--port", options->serverPort, "With --pcap: the server's TCP port, which tells the sides apart")
        ->capture_default_str()
        ->check(WholeNumber(1, 65535));
    cmd->footer(
        "Input: raw bytes, or a hex dump (only hex digits, white space and | separators; detected\n"
        "unless --hex or --binary says). Codes 27, 31, 32 and 33 mean one message towards the server\n"
        "and another towards a control; without --to-server or --to-control the direction is guessed\n"
        "from each telegram's length and content.\n"
        "Garbage (a record that cannot be parsed) or a record cut short is reported with its offset and\n"
        "ends the decoding: records have no delimiter, so nothing after it can be trusted.\n"
        "With --pcap, FILE is a capture (tcpdump -w, Wireshark, vexlo sim --capture): every TCP\n"
        "connection in it is followed in both directions and each record is printed with its time\n"
        "stamp (UTC) and the side that sent it. A segment missing from the capture is reported as a\n"
        "gap, garbage likewise; decoding goes on at the next record that parses.\n"
        "Exit code 0: all records decoded; 1: garbage, a gap or a record cut short; 2: unreadable input.");
    cmd->callback([path, options, toServer, toControl, hex, binary] {
        // The two flags exclude each other, so at most one of these assignments runs. With
        // neither, direction keeps the default that DecodeOptions gave it.
        if (*toServer)
            options->direction = Direction::ToServer;
        if (*toControl)
            options->direction = Direction::ToControl;
        // Hex and binary cannot both be true here, since the parser has refused that pair, so the
        // order of the tests does not matter.
        options->format = *hex ? DecodeOptions::Format::Hex
                          : *binary ? DecodeOptions::Format::Binary
                                    : DecodeOptions::Format::Auto;
        Finish(RunDecode(*path, std::cout, std::cerr, *options));
    });
}

void AddDesignCommand(CLI::App& app)
{
    auto* cmd = app.add_subcommand("design", "Draw the control as a container in design mode shows it, into a PNG file");
    auto png = std::make_shared<std::string>();
    // The size stays text until the callback runs, and the default is written in the form a user
    // would type, so that both take the same way through ParseDesignSize.
    auto size = std::make_shared<std::string>(std::to_string(DESIGN_DEFAULT_WIDTH) + "x" +
                                              std::to_string(DESIGN_DEFAULT_HEIGHT));
    cmd->add_option("--png", *png, "The PNG file to write")->required();
    cmd->add_option("--size", *size, "The control's rectangle in pixels, WxH")->capture_default_str();
    cmd->footer("The design-time image (bitmap 202, 111 x 45) stretched onto the rectangle. At run time the "
                "control is invisible and draws nothing.");
    cmd->callback([png, size] {
        int width = 0, height = 0;
        // The size is judged when the command runs, before RunDesign is called, so a bad one
        // leaves no picture behind. This ValidationError joins its two arguments to "--size: WxH
        // with sides from 1 to ...", which ends as a usage error like one from the parser.
        if (!ParseDesignSize(*size, width, height))
            throw CLI::ValidationError("--size", "WxH with sides from 1 to " + std::to_string(kMaxDesignSide));
        Finish(RunDesign(*png, width, height, std::cerr));
    });
}

void AddPropPageCommand(CLI::App& app)
{
    auto* cmd = app.add_subcommand("proppage", "Show the control's property page, as a container's properties verb does");
    auto png = std::make_shared<std::string>();
    cmd->add_option("--png", *png, "Write the page to this PNG file instead of showing it");
    cmd->footer("Without --png the page opens in a window on $DISPLAY: its About button shows the About box, Enter "
                "or Escape (or the window manager's close) closes the page. A $DISPLAY that cannot show it is an "
                "error (exit code 1). With $DISPLAY unset the page is only reported on standard error.");
    cmd->callback([png] { Finish(RunPropPage(*png, std::cerr)); });
}

void AddHistoryCommand(CLI::App& app)
{
    auto* cmd = app.add_subcommand("history", "Export the caller history of vexlo web, or forget a number in it");
    // Exactly one of export and forget has to follow; "vexlo history" alone is a usage error.
    cmd->require_subcommand(1);
    cmd->footer("The file is $XDG_DATA_HOME/vexlo/history.db (~/.local/share/vexlo/history.db) unless --file "
                "names another.");
    // Both subcommands bind their --file to this one string, which cannot clash because a call
    // takes just one of them. The default path is worked out at every start of the program,
    // whichever command is given, since AddCommands sets them all up before the command line is
    // read.
    auto path = std::make_shared<std::string>(DefaultHistoryPath());

    auto* exporter = cmd->add_subcommand("export", "Print every call and screening as CSV (RFC 4180) on stdout");
    // The flag is bound to no variable because nothing reads it: it has to be present, and the
    // callback exports in the one format.
    exporter->add_flag("--csv")->description("CSV, the one format there is")->required();
    exporter->add_option("--file", *path, "The caller history's database");
    exporter->callback([path] { Finish(RunHistoryExport(*path, std::cout, std::cerr)); });

    auto* forget = cmd->add_subcommand("forget", "Remove everything about a number from the caller history");
    auto number = std::make_shared<std::string>();
    forget->add_option("NUMBER", *number, "The number, as the line showed it")->required();
    forget->add_option("--file", *path, "The caller history's database");
    forget->callback([path, number] { Finish(RunHistoryForget(*path, *number, std::cout, std::cerr)); });
}

void AddPingCommand(CLI::App& app)
{
    auto* cmd = app.add_subcommand("ping", "Check with one ICMP echo that a host answers, as Open does");
    auto host = std::make_shared<std::string>();
    // The wait starts out as the control's own echo timeout, so without --timeout the command
    // waits as long as that constant says.
    auto timeout = std::make_shared<unsigned>(CPing::ECHO_TIMEOUT);
    cmd->add_option("HOST", *host, "Host name or dotted IPv4 address")->required();
    cmd->add_option("--timeout", *timeout, "Milliseconds to wait for the reply")
        ->capture_default_str()
        ->check(WholeNumber(1, 60000));
    cmd->footer("Exit code 0 when the host replied, 1 when it did not (the status text says why).");
    cmd->callback([host, timeout] { Finish(RunPing(*host, *timeout, std::cout)); });
}

void AddRegistrationCommand(CLI::App& app, bool bRegister)
{
    const char* name = bRegister ? "register" : "unregister";
    auto* cmd = app.add_subcommand(name, bRegister ? "Register a control module (its type library and classes) for this user"
                                                   : "Remove what a control module registered for this user");
    auto module = std::make_shared<std::string>();
    cmd->add_option("MODULE", *module, "The module file; without it, the control's module built or installed with vexlo");
    cmd->footer("The store is $XDG_CONFIG_HOME/QMX/Classes.ini (~/.config/QMX/Classes.ini). Exit codes: 0 done, "
                "3 the module cannot be loaded or failed to start, 4 it lacks the export, 5 the export failed.");
    // bRegister is captured by value because the callback outlives this call. DefaultModulePath is
    // asked when the command runs without MODULE, so other commands do not depend on finding a
    // module.
    cmd->callback([module, bRegister] {
        Finish(RunRegistration(module->empty() ? DefaultModulePath() : *module, bRegister, std::cout, std::cerr));
    });
}

// The list in VEXLO_COMMANDS needs a function that takes the app alone, so these two fix the
// direction of the shared one.
void AddRegisterCommand(CLI::App& app) { AddRegistrationCommand(app, true); }
void AddUnregisterCommand(CLI::App& app) { AddRegistrationCommand(app, false); }

void AddHostCommand(CLI::App& app)
{
    auto* cmd = app.add_subcommand("host", "Embed one control and drive it with JSON lines on standard input/output");
    cmd->footer(kHostProtocolHelp);
    auto methods = std::make_shared<bool>(false);
    cmd->add_flag("--methods", *methods, "Print every method and event with its dispatch id and parameters, then exit");
    auto progId = std::make_shared<std::string>();
    cmd->add_option("--progid", *progId,
                    "Create the control by its ProgID (for example VEXLO.VexloCtrl.1) through the "
                    "registration store and its loadable module, as a container does; without it "
                    "the program's linked-in control is used, which needs no registration");
    cmd->callback([methods, progId] {
        // The listing comes from the interface descriptions, so no control is created and --progid
        // is not looked at. Returning without Finish ends the program with code 0.
        if (*methods) {
            std::fputs(HostMethodListing(DVexloInterface(), DVexloEventsInterface()).c_str(), stdout);
            return;
        }
        // A reader that goes away must not kill the host with SIGPIPE: its writes fail
        // instead, and the host still releases the control at end of input.
        std::signal(SIGPIPE, SIG_IGN);
        Finish(RunHost(STDIN_FILENO, STDOUT_FILENO, *progId));
    });
}

void AddDemoCommand(CLI::App& app)
{
    auto* cmd = app.add_subcommand("demo", "Watch the system work: a simulator and two workstations, about 15 s");
    auto options = std::make_shared<DemoOptions>();
    auto plain = std::make_shared<bool>(false);
    cmd->add_option("--speed", options->speed, "Divide the pauses between the steps by this (10: about 2 s)")
        ->capture_default_str()
        ->check(SpeedRange());
    cmd->add_flag("--plain", *plain, "Print the level meters as lines, also on a terminal");
    cmd->footer("The simulator listens on a free port of 127.0.0.1 inside this process; the controls' settings go "
                "to a temporary XDG_CONFIG_HOME that is removed at the end. Exit code 0 when every step happened.");
    cmd->callback([options, plain] {
        // The run gets its own copy, so the values the parser filled in stay as they were. --plain
        // can only switch the terminal display off; without it, terminal keeps the value
        // DemoOptions chose.
        DemoOptions run = *options;
        if (*plain)
            run.terminal = false;
        Finish(RunDemoProgram(run));
    });
}

void AddWebCommand(CLI::App& app)
{
    auto* cmd = app.add_subcommand("web", "Serve a screener's workstation in the browser (one embedded control)");
    // The parser writes straight into the fields of this object. A field whose option is not given
    // keeps the default from WebCommandOptions.
    auto o = std::make_shared<WebCommandOptions>();
    cmd->add_option("--listen", o->listen,
                    "Address and port to listen on (default 127.0.0.1 and a free port); not loopback: a warning; "
                    "0.0.0.0 or ::: the machine's own addresses are printed too");
    cmd->add_flag("--open", o->open, "Start the desktop's browser on the address");
    // ExistingFile tests during parsing that the file is there, so a wrong path is a usage error
    // before the server starts. Reading it is left to the command.
    cmd->add_option("--token-file", o->tokenFile, "Read the access token from this file instead of making one")
        ->check(CLI::ExistingFile);
    auto* liveness = cmd->add_option("--liveness", o->liveness,
                                     "QUIET,GIVEUP: the control's liveness check, in seconds (default 5,15; "
                                     "GIVEUP 0: only warn)");
    // Giving times for a check and switching it off contradict each other, so the parser refuses
    // the pair. The pointer from --liveness is kept for this exclusion.
    cmd->add_flag("--no-liveness", o->noLiveness, "Leave the control's liveness check off")->excludes(liveness);
    cmd->add_flag("--no-reconnect", o->noReconnect,
                  "Do not open the connection again by itself after the server is lost");
    cmd->add_option("--profile", o->profile,
                    "The station profile (JSON; default $XDG_CONFIG_HOME/vexlo/profile.json when it is there)");
    auto* historyFile = cmd->add_option("--history-file", o->historyFile,
                                        "The caller history's database (default $XDG_DATA_HOME/vexlo/history.db)");
    auto* historyDays = cmd->add_option("--history-days", o->historyDays,
                                        "Days the caller history keeps a call (default 365; 0: for ever)")
                            ->check(WholeNumber(0, 100000));
    // Either of the two history options is refused together with --no-history, while they may be
    // combined with each other.
    cmd->add_flag("--no-history", o->noHistory, "Keep no caller history")->excludes(historyFile, historyDays);
    cmd->footer(kWebCommandHelp);
    cmd->callback([o] {
        std::string usageError;
        // RunWebCommand reports a value it could not use, such as a bad --listen, through
        // usageError. When that is filled, Finish ignores code and the program ends as it does for
        // a parser error; otherwise code becomes the exit code.
        const int code = RunWebCommand(*o, usageError);
        Finish(code, usageError);
    });
}

void AddSimCommand(CLI::App& app)
{
    auto* cmd = app.add_subcommand("sim", "Run a TALMO Touch server simulator (loopback by default)");
    auto o = std::make_shared<SimCommandOptions>();
    cmd->add_option("--listen", o->listen, "Address and port to listen on; port 0 picks a free one")
        ->capture_default_str();
    cmd->add_flag("--reject-version", o->rejectVersion, "Answer ModuleVersion with VersionRejected");
    cmd->add_flag("--admin", o->admin, "Be a TALMO Touch Admin server (ServerKind 1, then a StudioList)");
    // The delimiter splits one argument into several values: "1,2,5" gives three ids. The number
    // of ids is not limited here.
    cmd->add_option("--studios", o->studios, "Studio ids of the StudioList (default 1,2,...,8)")->delimiter(',');
    // The range is that of one byte, checked on the text before it is stored.
    cmd->add_option("--studio-marker", o->studioMarker, "Marker byte behind the ids in the StudioList")
        ->check(WholeNumber(0, 255));
    // An entry's place in the list decides which place it is for: "0,3" means none for place 1 and
    // position 3 for place 2. The parser checks neither how many entries there are nor their
    // range.
    cmd->add_option("--first-kind", o->firstKind, "First-kind positions of places 1..10 (0 = none)")->delimiter(',');
    cmd->add_option("--second-kind", o->secondKind, "Second-kind positions of places 1..10 (0 = none)")
        ->delimiter(',');
    cmd->add_option("--b-channels", o->bChannels, "Number of B channels in KonstantenReply")
        ->capture_default_str()
        ->check(WholeNumber(0, 255));
    cmd->add_option("--forwarding-lines", o->forwardingLines, "Number of forwarding lines in KonstantenReply")
        ->capture_default_str()
        ->check(WholeNumber(0, 255));
    cmd->add_option("--vip-lines", o->vipLines, "Number of VIP lines in KonstantenReply")
        ->capture_default_str()
        ->check(WholeNumber(0, 255));
    cmd->add_option("--scenario", o->scenario, "Scenario file of timed steps (format below)")
        ->check(CLI::ExistingFile);
    cmd->add_flag("--scenario-from-start", o->scenarioFromStart,
                  "Start the scenario's clock at once, not when the first workstation connects");
    // Zero and negative durations are refused, so "no limit" is said by leaving the option out,
    // not by 0.
    cmd->add_option("--duration", o->duration, "Stop after this many seconds (default: at SIGINT/SIGTERM)")
        ->check(CLI::PositiveNumber);
    cmd->add_option("--max-workstations", o->maxWorkstations, "Workstations served at once; more are refused")
        ->capture_default_str()
        ->check(WholeNumber(1, 1000000));
    cmd->add_option("--capture", o->capture, "Write what is exchanged with the workstations to this pcap file");
    cmd->add_flag("--quiet", o->quiet, "No telegram log");
    cmd->add_flag("--log-levels", o->logLevels, "Also log every LevelMeterData (10 lines a second)");
    cmd->add_flag("--steps-from-stdin", o->stepsFromStdin,
                  "Also run steps read from standard input, one a line in the scenario format, each when it is "
                  "read (\"at TIME\" may be left out)");
    cmd->footer(std::string(kSimCommandHelp) + "\n" + kScenarioFormat);
    cmd->callback([o] {
        std::string usageError;
        // As with the web command, a filled usageError takes precedence over code in Finish.
        const int code = RunSimCommand(*o, usageError);
        Finish(code, usageError);
    });
}

// The commands in the order `vexlo --help` lists them. Adding one is one line here.
#define VEXLO_COMMANDS(X) \
    X(Demo)               \
    X(Host)               \
    X(Web)                \
    X(History)            \
    X(Sim)                \
    X(Decode)             \
    X(Ping)               \
    X(About)              \
    X(Design)             \
    X(PropPage)           \
    X(Register)           \
    X(Unregister)

void AddCommands(CLI::App& app)
{
// The ## pastes each listed name into a call: X(Demo) becomes AddDemoCommand(app); and so on down
// the list. A name added there needs a function Add...Command taking the app, or the build fails.
// The macro is removed right after its use.
#define VEXLO_ADD_COMMAND(name) Add##name##Command(app);
    VEXLO_COMMANDS(VEXLO_ADD_COMMAND)
#undef VEXLO_ADD_COMMAND
}

// The exit code of every usage error, as command-line programs have it.
constexpr int kUsageError = 2;

// What is wrong before the subcommand: an option the program does not have, or a first
// word that names no subcommand (the program itself has only flags). Empty when
// nothing is; the subcommand's own arguments are left to CLI11.
std::string BeforeTheSubcommand(const CLI::App& app, int argc, char** argv)
{
    // Starts behind the program's name and looks at words up to the first one without a dash. That
    // word decides: a subcommand ends the search with nothing wrong, anything else is reported.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("-")) {
            // A value attached with = is cut off before the lookup: for "--foo=1" the name "--foo"
            // is looked up, and the message shows the whole argument. Without a = find returns
            // npos and substr keeps all of it.
            if (app.get_option_no_throw(arg.substr(0, arg.find('='))) == nullptr)
                return "unknown option '" + arg + "'";
            continue;
        }
        // The filter that accepts everything is needed: get_subcommands without one returns those
        // already parsed, and nothing has been parsed at this point.
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
            if (sub->check_name(arg))
                return "";
        return "unknown subcommand '" + arg + "'";
    }
    // Reached when there are no arguments or just known flags. The parser then deals with --help
    // and --version, or reports the missing subcommand.
    return "";
}

int UsageError(const CLI::App& app, const std::string& what)
{
    // Point at the help of the subcommand that was given, if any.
    std::string help = "vexlo --help";
    // Without a filter this returns the subcommands that were parsed. It is empty when
    // BeforeTheSubcommand found the error, as parsing has not begun, and the general help is
    // named. After a mistake in "vexlo history export" the first entry is history, so its help is
    // named.
    const auto parsed = app.get_subcommands();
    if (!parsed.empty())
        help = "vexlo " + parsed.front()->get_name() + " --help";
    std::cerr << "vexlo: " << what << "\nRun '" << help << "' for usage.\n";
    return kUsageError;
}

// The option table: every name of every option of the program and its subcommands,
// straight from CLI11's own records.
void AppendOptions(std::string& table, const std::string& prefix, const CLI::App& app)
{
    for (const CLI::Option* option : app.get_options()) {
        // CLI11 stores names without their dashes, so they are put back here. An option with a
        // short and a long name gives two lines, as -h and --help do.
        for (const std::string& name : option->get_snames())
            table += prefix + " -" + name + "\n";
        for (const std::string& name : option->get_lnames())
            table += prefix + " --" + name + "\n";
        // A positional has neither kind of name; its plain name, such as FILE, is used instead so
        // that it is not left out.
        if (option->get_snames().empty() && option->get_lnames().empty())
            table += prefix + " " + option->get_name() + "\n";
    }
}

// The subcommands and theirs ("vexlo history export --csv").
void AppendSubcommands(std::string& table, const std::string& prefix, const CLI::App& app)
{
    // Takes all subcommands, parsed or not, since the table is made without parsing anything.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        const std::string name = prefix + " " + sub->get_name();
        AppendOptions(table, name, *sub);
        // The longer prefix goes down with the call: "vexlo", then "vexlo history", then "vexlo
        // history export". The recursion ends at a command that has no subcommands, and a
        // command's own options come before those of its subcommands.
        AppendSubcommands(table, name, *sub);
    }
}

// The program's option table in plain lines, for the check that the manual page
// (docs/vexlo.1) names every option there is and no other: one line per option name
// ("vexlo --version", "vexlo sim --listen", "vexlo decode FILE" for a positional,
// "vexlo history export --csv"), the subcommands in the order --help lists them.
std::string OptionTable(const CLI::App& app)
{
    std::string table;
    // The program's own options come first, with its name as the prefix that the recursion
    // extends.
    AppendOptions(table, app.get_name(), app);
    AppendSubcommands(table, app.get_name(), app);
    return table;
}

} // namespace

int RunCommandLine(int argc, char** argv)
{
    CLI::App app{"vexlo: the programs around the Vexlo control", "vexlo"};
    app.set_version_flag("--version", "vexlo " VEXLO_VERSION);
    app.require_subcommand(1);
    // Must come before the checks below: the option table and BeforeTheSubcommand both read the
    // commands registered here.
    AddCommands(app);

    // Not an option of the program's: the test that holds the manual page against the
    // program reads the option table with it.
    if (argc == 2 && std::strcmp(argv[1], "--option-table") == 0) {
        std::cout << OptionTable(app);
        return 0;
    }
    // Runs before the parser so that a wrong first word or unknown leading option is named in the
    // program's own wording, and no callback has started by then.
    if (const std::string wrong = BeforeTheSubcommand(app, argc, argv); !wrong.empty())
        return UsageError(app, wrong);
    try {
        // This also runs the chosen command, because its callback is called from inside parse. The
        // handlers below therefore see failures of the command as well as errors in its arguments.
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
        // This handler has to stand before the one for ParseError, from which RuntimeError
        // derives. In the other order a failed command would be reported as a usage error and its
        // own exit code lost.
        return e.get_exit_code();  // a command that ran and failed; it said why
    } catch (const CLI::ParseError& e) {
        // CLI11 delivers requests for help or the version as exceptions with exit code 0; app.exit
        // prints the text and returns that code. The rest are real errors, and they all become
        // kUsageError instead of the parser's own numbers.
        if (e.get_exit_code() == 0)
            return app.exit(e);  // --help, --version
        return UsageError(app, e.what());
    } catch (const std::exception& e) {
        // An exception that escaped from a command ends with 1, which keeps it apart from the 2 of
        // a usage error.
        std::cerr << "vexlo: " << e.what() << "\n";
        return 1;
    }
    // Reached when the callback returned without throwing, which for commands that end in Finish
    // means code 0.
    return 0;
}
