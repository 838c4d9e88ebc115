// The subcommands of the vexlo program on the command-line parser: each with its
// options, help text and the callback that runs it. The programs themselves (host,
// sim, web, demo and the small ones here in cli/) take plain option structs and know
// nothing of the parser, which is compiled in this one place.
#pragma once

namespace CLI {
class App;
}

// Adds every subcommand to app in the order `vexlo --help` lists them. A command that
// ran and failed throws CLI::RuntimeError with its exit code; an option value that it
// cannot use throws CLI::ValidationError (a usage error).
void AddCommands(CLI::App& app);
