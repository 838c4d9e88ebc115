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

// The subcommands and theirs ("vexlo history export --csv").
void AppendSubcommands(std::string& table, const std::string& prefix, const CLI::App& app)
{
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        const std::string name = prefix + " " + sub->get_name();
        AppendOptions(table, name, *sub);
        AppendSubcommands(table, name, *sub);
    }
}

} // namespace

std::string OptionTable(const CLI::App& app)
{
    std::string table;
    AppendOptions(table, app.get_name(), app);
    AppendSubcommands(table, app.get_name(), app);
    return table;
}
