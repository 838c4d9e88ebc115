// The vexlo program: one subcommand per tool, put on the command-line parser in
// commands.cpp; a run that fails throws CLI::RuntimeError with its exit code.
#include "apps/cli/commands.h"

#include <CLI/CLI.hpp>

#include <cstring>
#include <exception>
#include <iostream>
#include <string>

namespace {

// The exit code of every usage error, as command-line programs have it.
constexpr int kUsageError = 2;

// What is wrong before the subcommand: an option the program does not have, or a first
// word that names no subcommand (the program itself has only flags). Empty when
// nothing is; the subcommand's own arguments are left to CLI11.
std::string BeforeTheSubcommand(const CLI::App& app, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("-")) {
            if (app.get_option_no_throw(arg.substr(0, arg.find('='))) == nullptr)
                return "unknown option '" + arg + "'";
            continue;
        }
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
            if (sub->check_name(arg))
                return "";
        return "unknown subcommand '" + arg + "'";
    }
    return "";
}

int UsageError(const CLI::App& app, const std::string& what)
{
    // Point at the help of the subcommand that was given, if any.
    std::string help = "vexlo --help";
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
        for (const std::string& name : option->get_snames())
            table += prefix + " -" + name + "\n";
        for (const std::string& name : option->get_lnames())
            table += prefix + " --" + name + "\n";
        if (option->get_snames().empty() && option->get_lnames().empty())
            table += prefix + " " + option->get_name() + "\n";
    }
}

// The subcommands and theirs ("vexlo history export --csv").
void AppendSubcommands(std::string& table, const std::string& prefix, const CLI::App& app)
{
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        const std::string name = prefix + " " + sub->get_name();
        AppendOptions(table, name, *sub);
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
    AppendOptions(table, app.get_name(), app);
    AppendSubcommands(table, app.get_name(), app);
    return table;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"vexlo: the programs around the Vexlo control", "vexlo"};
    app.set_version_flag("--version", "vexlo " VEXLO_VERSION);
    app.require_subcommand(1);
    AddCommands(app);

    // Not an option of the program's: the test that holds the manual page against the
    // program reads the option table with it.
    if (argc == 2 && std::strcmp(argv[1], "--option-table") == 0) {
        std::cout << OptionTable(app);
        return 0;
    }
    if (const std::string wrong = BeforeTheSubcommand(app, argc, argv); !wrong.empty())
        return UsageError(app, wrong);
    try {
        app.parse(argc, argv);
    } catch (const CLI::RuntimeError& e) {
        return e.get_exit_code();  // a command that ran and failed; it said why
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);  // --help, --version
        return UsageError(app, e.what());
    } catch (const std::exception& e) {
        std::cerr << "vexlo: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
