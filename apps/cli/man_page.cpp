// The man page: the program's description and synopsis, then every subcommand's
// --help text as it stands, then exit codes and files.
#include "apps/cli/man_page.h"

#include <CLI/CLI.hpp>

// lineStart is true at the beginning and after each newline, so the guard covers the first
// character of every line: ".TH" becomes "\&.TH", while "a.b" stays as it is. Without it roff
// would take such a line for a request.
std::string RoffLiteral(std::string_view text)
{
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

namespace {

// .nf keeps the help text's own line breaks. .fi counts as a request only at the start of a line,
// so a text without a final newline gets one.
void AppendLiteralBlock(std::string& page, const std::string& text)
{
    page += ".nf\n";
    page += RoffLiteral(text);
    if (!text.empty() && text.back() != '\n')
        page += '\n';
    page += ".fi\n";
}

} // namespace

std::string ManPage(const CLI::App& app, std::string_view version)
{
    std::string description = app.get_description();
    // Cuts at the first colon and blank: "vexlo: some tools" gives "some tools". Without them the
    // whole description stays.
    if (const auto colon = description.find(": "); colon != std::string::npos)
        description = description.substr(colon + 2);

    std::string page;
    page += ".TH VEXLO 1 \"\" \"vexlo " + std::string(version) + "\" \"User Commands\"\n";
    page += ".SH NAME\nvexlo \\- " + RoffLiteral(description) + "\n";
    page += ".SH SYNOPSIS\n.B vexlo\n\\fISUBCOMMAND\\fR [\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n.br\n";
    page += ".B vexlo\n\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR\n";
    page += ".SH DESCRIPTION\n";
    AppendLiteralBlock(page, app.help());
    page += ".SH SUBCOMMANDS\n";
    // Without a filter CLI11 returns only the subcommands parsed on the command line; one that
    // accepts everything makes it return those defined.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        page += ".SS vexlo " + RoffLiteral(sub->get_name()) + "\n";
        AppendLiteralBlock(page, sub->help(app.get_name()));
    }
    page += ".SH EXIT STATUS\n"
            "0 when the command did what it was asked; 1 when it failed (each subcommand's help says\n"
            "when); 2 for a usage error (an unknown subcommand or option, a missing or bad argument).\n";
    page += ".SH FILES\n"
            ".TP\n\\fI$XDG_CONFIG_HOME/QMX/VEXLO.ini\\fR\n"
            "The control's connection settings (\\fI~/.config/QMX/VEXLO.ini\\fR without XDG_CONFIG_HOME).\n";
    return page;
}
