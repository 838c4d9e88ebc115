// The vexlo program: one subcommand per tool. Each command's file pair exposes
// Add<Name>Command(CLI::App&), which adds the subcommand with its options and the
// callback that runs it; a run that fails throws CLI::RuntimeError with its exit code.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

// The commands in the order `vexlo --help` lists them. Adding one is one line here.
#define VEXLO_COMMANDS(X) \
    X(Demo)               \
    X(Host)               \
    X(Web)                \
    X(Sim)                \
    X(Decode)             \
    X(Ping)               \
    X(About)

#define VEXLO_DECLARE_COMMAND(name) void Add##name##Command(CLI::App& app);
VEXLO_COMMANDS(VEXLO_DECLARE_COMMAND)

int main(int argc, char** argv)
{
    CLI::App app{"vexlo: the programs around the Vexlo control", "vexlo"};
    app.set_version_flag("--version", "vexlo 5.05");
    app.require_subcommand(1);
#define VEXLO_ADD_COMMAND(name) Add##name##Command(app);
    VEXLO_COMMANDS(VEXLO_ADD_COMMAND)
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        std::cerr << "vexlo: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
