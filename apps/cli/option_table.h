// The program's option table in plain lines, for the check that the manual page
// (docs/vexlo.1) names every option there is and no other. Plain function; any thread.
#pragma once

#include <string>

namespace CLI {
class App;
}

// One line per option name: "vexlo --version", "vexlo sim --listen", "vexlo decode FILE"
// (a positional by its name), "vexlo history export --csv"; the subcommands in the
// order --help lists them, each followed by its own.
std::string OptionTable(const CLI::App& app);
