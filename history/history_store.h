// The caller history: every screening a workstation sends or receives, every line's
// course (rang, screened, on air, ended) and the commands, in an SQLite database in
// WAL mode, so that a screener sees at once who is calling again. One transaction per
// event; a write that fails (disk full, read-only file) returns false and leaves the
// reason in LastError(), the caller goes on. Texts are kept as the host saw them
// (UTF-8). Times are milliseconds since 1970 (UTC).
// The schema carries its version in PRAGMA user_version; Open migrates an older file
// step by step to kHistorySchemaVersion. Several connections (several workstations on
// one machine) may share a file: SQLite's locks with a busy time-out.
// Never logs: names and numbers stay in the file.
// WARNING: one thread per store.
#pragma once

#include "history/sqlite.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

inline constexpr int kHistorySchemaVersion = 2;

struct HistoryOptions {
    std::string path;            // the database file
    int retentionDays = 365;     // older calls go at Open and with PurgeOld; 0: kept for ever
    int busyTimeoutMs = 5000;    // how long a write waits for another connection's lock
    int64_t maxPages = 0;        // a cap on the file (in pages of 4 KiB); 0: none
    // The version Open migrates to: tests make files of earlier versions with it.
    int schemaVersion = kHistorySchemaVersion;
};

// Who wrote: the desk's screener, studio and place as its connection names them.
struct HistoryDesk {
    std::string screener;
    int studio = 0;
    int place = 0;
};

struct ScreeningEntry {
    int64_t atMs = 0;
    bool sent = false;  // sent from this desk (else received from the server)
    int line = 0;
    int callerId = 0;
    std::string number;
    std::string name, firstName, town;
    int rating = 0;
    std::string card;  // all of the card's fields as the host gave them (a JSON array)
    HistoryDesk desk;
};

struct CommandEntry {
    int64_t atMs = 0;
    bool sent = false;
    std::string fromScreener;
    int command = 0;
    int parameter = 0;
    std::string text;
    HistoryDesk desk;
};

// One call: a line's course from ringing to its end.
struct CallEntry {
    int64_t id = 0;
    std::string number;
    int line = 0;
    int callerId = 0;
    int64_t rangMs = 0, screenedMs = 0, onAirMs = 0, endedMs = 0;  // 0: not (yet)
    HistoryDesk desk;
    std::string card;  // of the call's last screening; empty without one
};

// What is known of a number.
struct CallerSummary {
    std::string number;
    std::string name, firstName, town;  // of the last screening
    int64_t calls = 0;                  // calls kept
    int64_t lastCallMs = 0;             // when the last one rang; 0: none kept
    int lastRating = 0;
    std::string lastCard;  // the last screening's card (a JSON array); empty: none
    int64_t lastScreenedMs = 0;
    std::string note;
    bool marked = false;
};

class CHistoryStore {
public:
    CHistoryStore() = default;
    CHistoryStore(const CHistoryStore&) = delete;
    CHistoryStore& operator=(const CHistoryStore&) = delete;

    // Opens or creates the file (mode 0600, its folder made as needed), WAL mode, the
    // schema migrated, old calls removed. False with the reason in LastError().
    bool Open(const HistoryOptions& options, int64_t nowMs);
    bool IsOpen() const { return m_db.IsOpen(); }
    void Close() { m_statements.clear(); m_db.Close(); }
    int SchemaVersion();

    // A call rang: its id (0 when the write failed).
    int64_t RecordRing(int line, int callerId, const std::string& number, const HistoryDesk& desk, int64_t atMs);
    enum class Stage { Screened, OnAir, Ended };
    // The call's stage reached at atMs (the first time only).
    bool RecordStage(int64_t callId, Stage stage, int64_t atMs);
    // callId: the call on that line, 0 for none.
    bool RecordScreening(int64_t callId, const ScreeningEntry& entry);
    bool RecordCommand(const CommandEntry& entry);
    bool SetNote(const std::string& number, const std::string& note, bool marked);

    // The number's summary; nullopt when nothing is known (or on an error).
    std::optional<CallerSummary> Lookup(const std::string& number);
    // Callers whose number or name (surname or first name) begins with text, the most
    // recent first, at most limit.
    std::vector<CallerSummary> Search(const std::string& text, int limit = 50);
    // The number's calls, the most recent first, at most limit.
    std::vector<CallEntry> Calls(const std::string& number, int limit = 200);

    // Removes calls, screenings and commands older than the retention; the number of
    // calls removed, or -1 on an error.
    int64_t PurgeOld(int64_t nowMs);
    // Removes everything about a number; the records removed, or -1 on an error.
    int64_t Forget(const std::string& number);
    // Every call with its last screening, then the screenings outside a call, as CSV
    // (RFC 4180: a header, quotes where needed, CRLF), one row to out at a time.
    bool ExportCsv(const std::function<void(const std::string& row)>& out);

    const std::string& LastError() const { return m_error; }
    CSqliteDb& Database() { return m_db; }

private:
    bool Migrate();
    bool Fail(const std::string& what);
    int64_t FailedCount(const std::string& what);  // Fail, as the -1 of a count
    CSqliteStatement& Cached(const char* sql);
    // Adds the call (or a screening's names) to the number's summary row.
    bool TouchCaller(const std::string& number, int64_t atMs, bool newCall);

    HistoryOptions m_options;
    CSqliteDb m_db;
    std::deque<std::pair<const char*, CSqliteStatement>> m_statements;  // references stay valid
    std::string m_error;
};

// The default file: $XDG_DATA_HOME/vexlo/history.db (an absolute XDG_DATA_HOME only),
// else $HOME/.local/share/vexlo/history.db.
std::string DefaultHistoryPath();

// One CSV field, quoted when it holds a comma, a quote, CR or LF (or starts with a
// space); quotes doubled.
std::string CsvField(const std::string& text);
