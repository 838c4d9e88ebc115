// The vexlo program: one subcommand per tool. Each command's file pair exposes
// Add<Name>Command(CLI::App&), which adds the subcommand with its options and the
// callback that runs it; a run that fails throws CLI::RuntimeError with its exit code.
#include <CLI/CLI.hpp>

// The commands in the order `vexlo --help` lists them. Adding one is one line here.
#define VEXLO_COMMANDS(X) \
    X(Sim)                \
    X(Decode)             \
    X(Ping)

#define VEXLO_DECLARE_COMMAND(name) void Add##name##Command(CLI::App& app);
VEXLO_COMMANDS(VEXLO_DECLARE_COMMAND)

int main(int argc, char** argv)
{
    CLI::App app{"vexlo: the Vexlo control's programs (server simulator, record decoder, reachability check)",
                 "vexlo"};
    app.set_version_flag("--version", "vexlo 5.05");
    app.require_subcommand(1);
#define VEXLO_ADD_COMMAND(name) Add##name##Command(app);
    VEXLO_COMMANDS(VEXLO_ADD_COMMAND)
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return 0;
}
