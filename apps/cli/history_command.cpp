#include "apps/cli/history_command.h"

#include "history/history_store.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>

namespace {

// The file as it is: no retention here, and no new file for a path that names none.
bool OpenExisting(CHistoryStore& store, const std::string& path, std::ostream& err)
{
    if (!std::filesystem::exists(path)) {
        err << "vexlo history: there is no caller history at " << path << "\n";
        return false;
    }
    HistoryOptions options;
    options.path = path;
    options.retentionDays = 0;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (!store.Open(options, now)) {
        err << "vexlo history: " << store.LastError() << "\n";
        return false;
    }
    return true;
}

void Finish(int code)
{
    std::cout.flush();
    if (code != 0)
        throw CLI::RuntimeError(code);
}

}  // namespace

int RunHistoryExport(const std::string& path, std::ostream& out, std::ostream& err)
{
    CHistoryStore store;
    if (!OpenExisting(store, path, err))
        return 1;
    if (!store.ExportCsv([&out](const std::string& row) { out << row; })) {
        err << "vexlo history: " << store.LastError() << "\n";
        return 1;
    }
    return 0;
}

int RunHistoryForget(const std::string& path, const std::string& number, std::ostream& out, std::ostream& err)
{
    CHistoryStore store;
    if (!OpenExisting(store, path, err))
        return 1;
    const int64_t removed = store.Forget(number);
    if (removed < 0) {
        err << "vexlo history: " << store.LastError() << "\n";
        return 1;
    }
    out << "removed " << removed << (removed == 1 ? " record" : " records") << "\n";
    return 0;
}

void AddHistoryCommand(CLI::App& app)
{
    auto* cmd = app.add_subcommand("history", "Export the caller history of vexlo web, or forget a number in it");
    cmd->require_subcommand(1);
    cmd->footer("The file is $XDG_DATA_HOME/vexlo/history.db (~/.local/share/vexlo/history.db) unless --file "
                "names another.");
    auto path = std::make_shared<std::string>(DefaultHistoryPath());

    auto* exporter = cmd->add_subcommand("export", "Print every call and screening as CSV (RFC 4180) on stdout");
    exporter->add_flag("--csv")->description("CSV, the one format there is")->required();
    exporter->add_option("--file", *path, "The caller history's database");
    exporter->callback([path] { Finish(RunHistoryExport(*path, std::cout, std::cerr)); });

    auto* forget = cmd->add_subcommand("forget", "Remove everything about a number from the caller history");
    auto number = std::make_shared<std::string>();
    forget->add_option("NUMBER", *number, "The number, as the line showed it")->required();
    forget->add_option("--file", *path, "The caller history's database");
    forget->callback([path, number] { Finish(RunHistoryForget(*path, *number, std::cout, std::cerr)); });
}
