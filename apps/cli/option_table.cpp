// The option table: every name of every option of the program and its subcommands,
// straight from CLI11's own records.
#include "apps/cli/option_table.h"

#include <CLI/CLI.hpp>

namespace {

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

} // namespace

std::string OptionTable(const CLI::App& app)
{
    std::string table;
    AppendOptions(table, app.get_name(), app);
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        AppendOptions(table, app.get_name() + " " + sub->get_name(), *sub);
    return table;
}
