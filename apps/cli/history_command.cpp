/*
 * Runs the two history subcommands, each on a CHistoryStore that lives for that one call.
 * OpenExisting goes first in both; export then passes rows straight from the store to out, while
 * forget prints how many records went. A store that fails leaves its reason in LastError, which
 * goes to err with exit code 1.
 */
#include "apps/cli/history_command.h"

#include "history/history_store.h"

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
    // A negative count is the store's failure. 0 is a success, so a number with no records prints
    // "removed 0 records" and still ends with exit code 0.
    const int64_t removed = store.Forget(number);
    if (removed < 0) {
        err << "vexlo history: " << store.LastError() << "\n";
        return 1;
    }
    out << "removed " << removed << (removed == 1 ? " record" : " records") << "\n";
    return 0;
}
