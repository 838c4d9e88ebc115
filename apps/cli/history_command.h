// `vexlo history`: the caller history that `vexlo web` keeps, from the command line.
//   vexlo history export --csv [--file F]   every call and screening as CSV on stdout
//   vexlo history forget NUMBER [--file F]  removes everything about a number
// Both work while a workstation uses the file (SQLite's locks); neither removes old
// calls (that is the workstation's retention). Numbers and names go only to the CSV.
#pragma once

#include <ostream>
#include <string>

// Exit code 0, or 1 with the reason on err when the file cannot be opened or read.
int RunHistoryExport(const std::string& path, std::ostream& out, std::ostream& err);
// Prints how many records went; 0, or 1 with the reason on err.
int RunHistoryForget(const std::string& path, const std::string& number, std::ostream& out, std::ostream& err);
