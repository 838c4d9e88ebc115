// The vexlo man page, made from the program's own help texts (CLI11's --help of the
// program and of each subcommand), so the two never say different things.
// Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}

// The page in roff (man(7)) for the program and its subcommands, as `vexlo
// --man-page` prints it and the build installs as vexlo.1.
std::string ManPage(const CLI::App& app, std::string_view version);

// Text as roff shows it literally: backslashes escaped, a leading '.' or '\'' guarded.
std::string RoffLiteral(std::string_view text);
