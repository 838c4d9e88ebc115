// The vexlo program's command line: every subcommand with its options, help text and
// the callback that runs it, on the command-line parser (CLI11). The programs
// themselves (host, sim, web, demo and the small ones here in cli/) take plain option
// structs and know nothing of the parser, which is compiled in this one place.
#pragma once

// Parses the arguments and runs the subcommand they name; the program's exit code:
// the command's own, 2 for a usage error (said on standard error with the hint to
// --help), 0 after --help or --version. `vexlo --option-table` prints every option
// name (one a line: "vexlo sim --listen") for the check that the manual page names
// each of them and no other.
int RunCommandLine(int argc, char** argv);
