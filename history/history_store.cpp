// The caller history's schema, its migrations and its queries.
#include "history/history_store.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>

namespace {

// Each step takes the file from version (index) to version (index + 1). A step is
// never changed once released: a file of any earlier version must come out the same.
const char* const kMigrations[] = {
    // 0 -> 1: the calls, the screenings and the commands.
    R"(
CREATE TABLE calls (
    id INTEGER PRIMARY KEY,
    number TEXT NOT NULL,
    line INTEGER NOT NULL,
    caller_id INTEGER NOT NULL,
    rang_ms INTEGER NOT NULL,
    screened_ms INTEGER NOT NULL DEFAULT 0,
    on_air_ms INTEGER NOT NULL DEFAULT 0,
    ended_ms INTEGER NOT NULL DEFAULT 0,
    screener TEXT NOT NULL,
    studio INTEGER NOT NULL,
    place INTEGER NOT NULL);
CREATE INDEX calls_by_number ON calls(number, rang_ms);
CREATE INDEX calls_by_time ON calls(rang_ms);
CREATE TABLE screenings (
    id INTEGER PRIMARY KEY,
    call_id INTEGER,
    at_ms INTEGER NOT NULL,
    sent INTEGER NOT NULL,
    line INTEGER NOT NULL,
    caller_id INTEGER NOT NULL,
    number TEXT NOT NULL,
    name TEXT NOT NULL,
    first_name TEXT NOT NULL,
    town TEXT NOT NULL,
    rating INTEGER NOT NULL,
    card TEXT NOT NULL,
    screener TEXT NOT NULL,
    studio INTEGER NOT NULL,
    place INTEGER NOT NULL);
CREATE INDEX screenings_by_number ON screenings(number, at_ms);
CREATE INDEX screenings_by_call ON screenings(call_id);
CREATE INDEX screenings_by_time ON screenings(at_ms);
CREATE TABLE commands (
    id INTEGER PRIMARY KEY,
    at_ms INTEGER NOT NULL,
    sent INTEGER NOT NULL,
    from_screener TEXT NOT NULL,
    command INTEGER NOT NULL,
    parameter INTEGER NOT NULL,
    text TEXT NOT NULL,
    screener TEXT NOT NULL,
    studio INTEGER NOT NULL,
    place INTEGER NOT NULL);
CREATE INDEX commands_by_time ON commands(at_ms);
)",
    // 1 -> 2: one row per number for the look-up at ringing and the search, with the
    // screener's note and mark; filled from what version 1 holds.
    R"(
CREATE TABLE callers (
    number TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    first_name TEXT NOT NULL DEFAULT '',
    town TEXT NOT NULL DEFAULT '',
    calls INTEGER NOT NULL DEFAULT 0,
    last_call_ms INTEGER NOT NULL DEFAULT 0,
    last_rating INTEGER NOT NULL DEFAULT 0,
    last_card TEXT NOT NULL DEFAULT '',
    last_screened_ms INTEGER NOT NULL DEFAULT 0,
    note TEXT NOT NULL DEFAULT '',
    marked INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
CREATE INDEX callers_by_name ON callers(name COLLATE NOCASE);
CREATE INDEX callers_by_first_name ON callers(first_name COLLATE NOCASE);
INSERT INTO callers(number, calls, last_call_ms)
    SELECT number, count(*), max(rang_ms) FROM calls GROUP BY number;
INSERT OR IGNORE INTO callers(number) SELECT DISTINCT number FROM screenings;
UPDATE callers SET (name, first_name, town, last_rating, last_card, last_screened_ms) =
    (SELECT name, first_name, town, rating, card, at_ms FROM screenings s
     WHERE s.number = callers.number ORDER BY at_ms DESC, id DESC LIMIT 1)
    WHERE EXISTS (SELECT 1 FROM screenings s WHERE s.number = callers.number);
)",
};
// Migrate indexes kMigrations up to kHistorySchemaVersion, so a new step and a raised constant
// must come together; one without the other stops the build here.
static_assert(std::size(kMigrations) == kHistorySchemaVersion);

// 64 bits wide so that the retention is computed in 64 bits: 365 days are 31536000000 ms, more
// than a 32-bit int holds.
constexpr int64_t kDayMs = 86400000;

// The end of a prefix range: every text that starts with the prefix sorts below it.
std::string PrefixEnd(const std::string& prefix)
{
    // The four bytes are U+10FFFF in UTF-8, the highest code point. For "Mei" the range runs from
    // "Mei" up to "Mei" plus these bytes, so "Meier" falls inside and "Mej" outside. An index can
    // serve such a range.
    return prefix + "\xF4\x8F\xBF\xBF";
}

// Splits the milliseconds into whole seconds for the calendar and a remainder for the fraction:
// 86400123 gives 86400 s and 123 ms, so "1970-01-02T00:00:00.123Z".
std::string IsoTime(int64_t ms)
{
    // The tables store 0 for a stage not reached, which must come out as an empty cell and not as
    // a date in 1970.
    if (ms == 0)
        return "";
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // UTC, to agree with the Z at the end of the text, and into a local buffer rather than the
    // static one gmtime shares.
    gmtime_r(&seconds, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

// The file exists with mode 0600 before SQLite opens it; the folder is made as needed.
bool PrepareFile(const std::string& path, std::string& error)
{
    // With an error_code, create_directories reports a failure without throwing. The code is not
    // looked at: if the folder is missing, the open below fails and supplies the reason.
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    // The mode given here counts only when the file is created, hence the fchmod after it for a
    // file that already exists. SQLite gives its -wal and -shm files the permissions of the
    // database file, so this mode reaches them too.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::string("cannot open the history file: ") + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    return true;
}

// Reads by position, so the indexes 0 to 10 must follow the order of kSummaryColumns. The
// statement must stand on a row, that is, after a Step that returned true.
CallerSummary SummaryOf(const CSqliteStatement& row)
{
    CallerSummary s;
    s.number = row.Text(0);
    s.name = row.Text(1);
    s.firstName = row.Text(2);
    s.town = row.Text(3);
    s.calls = row.Int(4);
    s.lastCallMs = row.Int(5);
    s.lastRating = static_cast<int>(row.Int(6));
    s.lastCard = row.Text(7);
    s.lastScreenedMs = row.Int(8);
    s.note = row.Text(9);
    s.marked = row.Int(10) != 0;
    return s;
}

// Shared by Lookup and Search and read back by SummaryOf: a column added or moved here must be
// added or moved there as well. Search also sorts by last_call_ms and number, which its UNION can
// do because both are in this list.
constexpr const char* kSummaryColumns =
    "number, name, first_name, town, calls, last_call_ms, last_rating, last_card, last_screened_ms, note, marked";

}  // namespace

std::string DefaultHistoryPath()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/vexlo/history.db";
    // With HOME unset or empty the path becomes "./.local/share/vexlo/history.db", relative to the
    // working directory.
    const char* home = std::getenv("HOME");
    return std::string(home && home[0] ? home : ".") + "/.local/share/vexlo/history.db";
}

std::string CsvField(const std::string& text)
{
    // The empty test comes before front(), which is undefined on an empty string; an empty field
    // is returned without quotes.
    if (text.find_first_of(",\"\r\n") == std::string::npos && (text.empty() || text.front() != ' '))
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        // A quote inside the text is written twice: a"b becomes "a""b".
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The false result lets callers write "return Fail(...)" or "x || Fail(...)". The database's
// message is fetched here, so call this before another statement runs on the connection; in a
// return expression it still runs before a local transaction object is destroyed. A later success
// does not clear m_error, so it means something only after a failure.
bool CHistoryStore::Fail(const std::string& what)
{
    m_error = what + ": " + m_db.Error();
    return false;
}

// -1 keeps a failure apart from 0, which is a purge or a removal that found nothing.
int64_t CHistoryStore::FailedCount(const std::string& what)
{
    Fail(what);
    return -1;
}

// Prepares each statement once and hands it out again. The look-up compares pointers, not
// characters, so sql must keep its address and outlive the store: a string literal or a static
// string, not a temporary. Callers may hold several of the references at once, as PurgeOld does,
// because a deque does not move its elements when it grows at the end.
CSqliteStatement& CHistoryStore::Cached(const char* sql)
{
    for (auto& [text, statement] : m_statements)
        if (text == sql) {
            // An entry whose preparation failed earlier stays in the list, so it is tried again
            // here instead of failing for good.
            if (!statement.Valid())
                statement = m_db.Prepare(sql);
            // A statement that was left on a row must be reset before it can be bound again. Two
            // uses of the same text at once would therefore disturb each other, as they share one
            // statement.
            statement.Reset();
            return statement;
        }
    m_statements.emplace_back(sql, m_db.Prepare(sql));
    return m_statements.back().second;
}

// The order matters: the file and its mode first, then the connection, its time-out and settings,
// then the schema, then the temporary table, and last the purge, which needs both the schema and
// that table.
bool CHistoryStore::Open(const HistoryOptions& options, int64_t nowMs)
{
    // Makes a second Open possible. Close drops the cached statements before the connection they
    // were prepared on.
    Close();
    m_options = options;
    m_error.clear();
    if (!PrepareFile(options.path, m_error))
        return false;
    if (!m_db.Open(options.path))
        return Fail("cannot open the history file");
    sqlite3_busy_timeout(m_db.Handle(), options.busyTimeoutMs);
    // WAL: readers and one writer at once, and a commit is one append; NORMAL: a
    // process that dies loses nothing committed (only a power cut may lose the last).
    // secure_delete: what Forget and the retention remove is overwritten, not left in
    // free pages.
    if (!m_db.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON; "
                   "PRAGMA foreign_keys=ON"))
        return Fail("cannot set up the history file");
    // SQLite keeps this limit per connection and not in the file, so it is set at each Open. With
    // pages of 4 KiB, 25600 pages make 100 MiB; a write that needs more fails like one on a full
    // disk.
    if (options.maxPages > 0 && !m_db.Exec("PRAGMA max_page_count=" + std::to_string(options.maxPages)))
        return Fail("cannot cap the history file");
    if (!Migrate())
        return false;
    // A file held at version 1 has no callers table, which the purge below updates.
    if (SchemaVersion() < kHistorySchemaVersion)
        return true;  // a test's file of an earlier version: nothing more
    // The numbers a purge touches, this connection's own.
    if (!m_db.Exec("CREATE TEMP TABLE IF NOT EXISTS purged(number TEXT PRIMARY KEY)"))
        return Fail("cannot set up the history file");
    // PurgeOld has already put the reason in m_error. A result of 0, nothing old or no retention
    // set, is a success.
    if (PurgeOld(nowMs) < 0)
        return false;
    return true;
}

int CHistoryStore::SchemaVersion()
{
    // A new database reports 0, so the first migration builds it from nothing; -1 stands for a
    // version that could not be read.
    return static_cast<int>(m_db.QueryInt("PRAGMA user_version").value_or(-1));
}

bool CHistoryStore::Migrate()
{
    // Under the write lock, so that two workstations starting together migrate once.
    CSqliteTransaction transaction(m_db);
    // The lock has to be held before the version is read. A second workstation waits here, then
    // reads the version the first one committed and finds no step left to run.
    if (!transaction.Begun())
        return Fail("cannot lock the history file");
    const int version = SchemaVersion();
    if (version < 0)
        return Fail("cannot read the history file's version");
    // A larger schemaVersion in the options is cut to what kMigrations holds: 99 becomes 2.
    const int target = std::min(m_options.schemaVersion, kHistorySchemaVersion);
    // Queries written for this schema may not fit a later one, so a newer file is refused and left
    // as it is.
    if (version > kHistorySchemaVersion) {
        m_error = "the history file is of a newer version (" + std::to_string(version) + ") than this program knows (" +
                  std::to_string(kHistorySchemaVersion) + ")";
        return false;
    }
    for (int step = version; step < target; ++step)
        if (!m_db.Exec(kMigrations[step]) || !m_db.Exec("PRAGMA user_version=" + std::to_string(step + 1)))
            return Fail("cannot bring the history file to version " + std::to_string(step + 1));
    return transaction.Commit() || Fail("cannot bring the history file up to date");
}

// Makes sure the number has a row, then counts the call if there is one. It opens no transaction
// and sets no error text: the callers do both, so that the summary is committed together with the
// row it belongs to.
bool CHistoryStore::TouchCaller(const std::string& number, int64_t atMs, bool newCall)
{
    // IGNORE leaves an existing row with its name, note and mark; a new row takes the column
    // defaults.
    auto& insert = Cached("INSERT OR IGNORE INTO callers(number) VALUES (?1)");
    if (!insert.Bind(1, number).Run())
        return false;
    // A screening or a note is not a call, so the count and the last call's time stay; atMs is
    // unused in that case.
    if (!newCall)
        return true;
    // max keeps the time right when calls are recorded out of order: with 5000 stored, a call at
    // 3000 raises the count and leaves 5000.
    auto& update = Cached("UPDATE callers SET calls = calls + 1, last_call_ms = max(last_call_ms, ?2) WHERE number = ?1");
    return update.Bind(1, number).Bind(2, atMs).Run();
}

int64_t CHistoryStore::RecordRing(int line, int callerId, const std::string& number, const HistoryDesk& desk,
                                  int64_t atMs)
{
    CSqliteTransaction transaction(m_db);
    // The three later stages are not named here and start at their default 0, the value
    // RecordStage looks for.
    auto& insert = Cached(
        "INSERT INTO calls(number, line, caller_id, rang_ms, screener, studio, place) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!transaction.Begun() || !insert.Bind(1, number)
                                     .Bind(2, line)
                                     .Bind(3, callerId)
                                     .Bind(4, atMs)
                                     .Bind(5, desk.screener)
                                     .Bind(6, desk.studio)
                                     .Bind(7, desk.place)
                                     .Run()) {
        Fail("cannot record a call");
        return 0;
    }
    // The id column is an INTEGER PRIMARY KEY and thus the rowid of the row just inserted.
    // RecordStage and RecordScreening take this id to refer to the call.
    const int64_t id = m_db.LastInsertId();
    // The call and its count in callers are committed as one, so neither can be stored without the
    // other.
    if (!TouchCaller(number, atMs, true) || !transaction.Commit()) {
        Fail("cannot record a call");
        return 0;
    }
    return id;
}

bool CHistoryStore::RecordStage(int64_t callId, Stage stage, int64_t atMs)
{
    // The "= 0" condition makes the first time stand: a call put on air at 1000 and reported again
    // at 2000 keeps 1000. An update that matches no row is no error in SQLite, so a repeated stage
    // does not count as a failure. A column name cannot be bound, hence three fixed texts, each
    // with its own cached statement.
    const char* sql = stage == Stage::Screened ? "UPDATE calls SET screened_ms = ?2 WHERE id = ?1 AND screened_ms = 0"
                      : stage == Stage::OnAir  ? "UPDATE calls SET on_air_ms = ?2 WHERE id = ?1 AND on_air_ms = 0"
                                               : "UPDATE calls SET ended_ms = ?2 WHERE id = ?1 AND ended_ms = 0";
    // One statement is its own transaction.
    return Cached(sql).Bind(1, callId).Bind(2, atMs).Run() || Fail("cannot record a call's course");
}

// Stores the screening, makes sure the number has a summary row, then copies the names, rating and
// card into that row, all in one transaction.
bool CHistoryStore::RecordScreening(int64_t callId, const ScreeningEntry& e)
{
    CSqliteTransaction transaction(m_db);
    auto& insert = Cached(
        "INSERT INTO screenings(call_id, at_ms, sent, line, caller_id, number, name, first_name, town, rating, card, "
        "screener, studio, place) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    // NULL rather than 0 marks a screening outside a call; ExportCsv selects on it to list such
    // screenings by themselves.
    if (callId > 0)
        insert.Bind(1, callId);
    else
        insert.BindNull(1);
    insert.Bind(2, e.atMs).Bind(3, e.sent ? 1 : 0).Bind(4, e.line).Bind(5, e.callerId).Bind(6, e.number);
    insert.Bind(7, e.name).Bind(8, e.firstName).Bind(9, e.town).Bind(10, e.rating).Bind(11, e.card);
    insert.Bind(12, e.desk.screener).Bind(13, e.desk.studio).Bind(14, e.desk.place);
    // TouchCaller must come before the update below, which would match nothing for a number seen
    // for the first time.
    if (!transaction.Begun() || !insert.Run() || !TouchCaller(e.number, e.atMs, false))
        return Fail("cannot record a screening");
    // The last condition keeps a late arrival from replacing newer data: with 5000 stored, a
    // screening at 3000 is kept in screenings but leaves the summary alone. At equal times the one
    // written last wins.
    auto& update = Cached(
        "UPDATE callers SET name = ?2, first_name = ?3, town = ?4, last_rating = ?5, last_card = ?6, "
        "last_screened_ms = ?7 WHERE number = ?1 AND last_screened_ms <= ?7");
    if (!update.Bind(1, e.number)
             .Bind(2, e.name)
             .Bind(3, e.firstName)
             .Bind(4, e.town)
             .Bind(5, e.rating)
             .Bind(6, e.card)
             .Bind(7, e.atMs)
             .Run() ||
        !transaction.Commit())
        return Fail("cannot record a screening");
    return true;
}

bool CHistoryStore::RecordCommand(const CommandEntry& e)
{
    // A command belongs to no number, so no summary row is touched and the single insert needs no
    // explicit transaction.
    auto& insert = Cached(
        "INSERT INTO commands(at_ms, sent, from_screener, command, parameter, text, screener, studio, place) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    insert.Bind(1, e.atMs).Bind(2, e.sent ? 1 : 0).Bind(3, e.fromScreener).Bind(4, e.command).Bind(5, e.parameter);
    insert.Bind(6, e.text).Bind(7, e.desk.screener).Bind(8, e.desk.studio).Bind(9, e.desk.place);
    return insert.Run() || Fail("cannot record a command");
}

// Replaces note and mark together, so a caller who changes one must pass the other's present value
// as well. A number that has never rung gets a row with 0 calls.
bool CHistoryStore::SetNote(const std::string& number, const std::string& note, bool marked)
{
    CSqliteTransaction transaction(m_db);
    auto& update = Cached("UPDATE callers SET note = ?2, marked = ?3 WHERE number = ?1");
    if (!transaction.Begun() || !TouchCaller(number, 0, false) ||
        !update.Bind(1, number).Bind(2, note).Bind(3, marked ? 1 : 0).Run() || !transaction.Commit())
        return Fail("cannot keep the note");
    return true;
}

std::optional<CallerSummary> CHistoryStore::Lookup(const std::string& number)
{
    // Static, so that c_str() gives the same address at each call; Cached recognises a statement
    // by that address.
    static const std::string sql = std::string("SELECT ") + kSummaryColumns + " FROM callers WHERE number = ?1";
    auto& select = Cached(sql.c_str());
    if (!select.Bind(1, number).Step()) {
        // Step returns false both for no row and for an error; an unknown number is an ordinary
        // result and leaves m_error alone.
        if (select.Failed())
            Fail("cannot look a number up");
        return std::nullopt;
    }
    // Copied out before the reset, because SQLite's column values do not outlast it.
    CallerSummary summary = SummaryOf(select);
    // A statement left on its row would keep a read transaction open, and with it an old view of
    // the file that holds back checkpoints of the write-ahead log.
    select.Reset();
    return summary;
}

std::vector<CallerSummary> CHistoryStore::Search(const std::string& text, int limit)
{
    // Three index ranges, one per column, rather than one scan of every caller.
    static const std::string columns = kSummaryColumns;
    // UNION, not UNION ALL: a caller matched by both name and first name gives two equal rows,
    // which become one. NOCASE folds ASCII letters only, so "mei" finds "Meier" but "ä" does not
    // find "Ä". The bounds use the same collation as the indexes on the names, or those could not
    // serve the ranges.
    static const std::string sql =
        "SELECT " + columns + " FROM callers WHERE number >= ?1 AND number < ?2 UNION SELECT " + columns +
        " FROM callers WHERE name >= ?1 COLLATE NOCASE AND name < ?2 COLLATE NOCASE UNION SELECT " + columns +
        " FROM callers WHERE first_name >= ?1 COLLATE NOCASE AND first_name < ?2 COLLATE NOCASE "
        "ORDER BY last_call_ms DESC, number LIMIT ?3";
    std::vector<CallerSummary> found;
    // An empty prefix would match practically the whole table; it finds nobody instead.
    if (text.empty())
        return found;
    auto& select = Cached(sql.c_str());
    select.Bind(1, text).Bind(2, PrefixEnd(text)).Bind(3, limit);
    while (select.Step())
        found.push_back(SummaryOf(select));
    // On an error the rows read so far are still returned, so a caller who must tell a short list
    // from a broken one needs LastError().
    if (select.Failed())
        Fail("cannot search the history");
    select.Reset();
    return found;
}

std::vector<CallEntry> CHistoryStore::Calls(const std::string& number, int limit)
{
    // The inner query takes the card of the call's newest screening, the higher id deciding
    // between equal times; coalesce turns a call without a screening into an empty card.
    auto& select = Cached(
        "SELECT id, number, line, caller_id, rang_ms, screened_ms, on_air_ms, ended_ms, screener, studio, place, "
        "coalesce((SELECT card FROM screenings s WHERE s.call_id = calls.id ORDER BY at_ms DESC, s.id DESC LIMIT 1), '') "
        "FROM calls WHERE number = ?1 ORDER BY rang_ms DESC, id DESC LIMIT ?2");
    std::vector<CallEntry> calls;
    select.Bind(1, number).Bind(2, limit);
    while (select.Step()) {
        CallEntry c;
        c.id = select.Int(0);
        c.number = select.Text(1);
        c.line = static_cast<int>(select.Int(2));
        c.callerId = static_cast<int>(select.Int(3));
        c.rangMs = select.Int(4);
        c.screenedMs = select.Int(5);
        c.onAirMs = select.Int(6);
        c.endedMs = select.Int(7);
        // The braces follow the member order of HistoryDesk: screener, studio, place.
        c.desk = {select.Text(8), static_cast<int>(select.Int(9)), static_cast<int>(select.Int(10))};
        c.card = select.Text(11);
        calls.push_back(std::move(c));
    }
    if (select.Failed())
        Fail("cannot read a caller's calls");
    select.Reset();
    return calls;
}

int64_t CHistoryStore::PurgeOld(int64_t nowMs)
{
    // Zero or less means the history is kept for ever, so nothing is removed.
    if (m_options.retentionDays <= 0)
        return 0;
    // With 365 days the cutoff lies 31536000000 ms before nowMs. The comparisons below are strict,
    // so a call that rang exactly at the cutoff stays.
    const int64_t cutoff = nowMs - m_options.retentionDays * kDayMs;
    CSqliteTransaction transaction(m_db);
    // The numbers whose summary changes, then the rows, then those summaries anew. A
    // number with a note stays (the note is the screener's, not a call's).
    auto& touched = Cached(
        "INSERT OR IGNORE INTO purged SELECT number FROM calls WHERE rang_ms < ?1 "
        "UNION SELECT number FROM screenings WHERE at_ms < ?1");
    // The temporary table lives as long as the connection, so it is emptied before it is filled.
    if (!transaction.Begun() || !m_db.Exec("DELETE FROM purged") || !touched.Bind(1, cutoff).Run())
        return FailedCount("cannot remove old calls");
    auto& calls = Cached("DELETE FROM calls WHERE rang_ms < ?1");
    if (!calls.Bind(1, cutoff).Run())
        return FailedCount("cannot remove old calls");
    // Read straight after the delete from calls, as the next delete replaces the count; screenings
    // and commands are not part of the result.
    const int64_t removed = m_db.Changes();
    auto& screenings = Cached("DELETE FROM screenings WHERE at_ms < ?1");
    auto& commands = Cached("DELETE FROM commands WHERE at_ms < ?1");
    // The three statements on callers build on each other: counts anew, names blanked where no
    // screening is left, then rows deleted that hold nothing more. A number with one old call and
    // one old screening ends at 0 and 0 and goes; with a note or a mark its row stays, without the
    // name. Where a screening is left, the newest one is among them, so the summary taken from it
    // still holds.
    if (!screenings.Bind(1, cutoff).Run() || !commands.Bind(1, cutoff).Run() ||
        !m_db.Exec(R"(
UPDATE callers SET calls = (SELECT count(*) FROM calls c WHERE c.number = callers.number),
                   last_call_ms = (SELECT coalesce(max(rang_ms), 0) FROM calls c WHERE c.number = callers.number)
    WHERE number IN purged;
UPDATE callers SET name = '', first_name = '', town = '', last_rating = 0, last_card = '', last_screened_ms = 0
    WHERE number IN purged AND NOT EXISTS (SELECT 1 FROM screenings s WHERE s.number = callers.number);
DELETE FROM callers WHERE number IN purged AND calls = 0 AND last_screened_ms = 0 AND note = '' AND marked = 0;
DELETE FROM purged;)") ||
        !transaction.Commit())
        return FailedCount("cannot remove old calls");
    return removed;
}

int64_t CHistoryStore::Forget(const std::string& number)
{
    CSqliteTransaction transaction(m_db);
    if (!transaction.Begun())
        return FailedCount("cannot forget a number");
    int64_t removed = 0;
    for (const char* sql : {"DELETE FROM calls WHERE number = ?1", "DELETE FROM screenings WHERE number = ?1",
                            "DELETE FROM callers WHERE number = ?1"}) {
        if (!Cached(sql).Bind(1, number).Run())
            return FailedCount("cannot forget a number");
        // Added up per statement, since each one replaces the count: 3 calls, 2 screenings and the
        // summary row give 6.
        removed += m_db.Changes();
    }
    if (!transaction.Commit())
        return FailedCount("cannot forget a number");
    // The old pages leave the write-ahead log too.
    m_db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // The removal was committed before the checkpoint, so the count stands whatever the checkpoint
    // returns.
    return removed;
}

bool CHistoryStore::ExportCsv(const std::function<void(const std::string& row)>& out)
{
    // The 20 names, the 20 columns of both SELECT halves and the column numbers tested in the loop
    // below belong together; a column inserted in one place shifts the others.
    static const char* const kHeader[] = {"record", "number", "line", "caller_id", "rang", "screened", "on_air",
                                          "ended", "screened_at", "direction", "screener", "studio", "place",
                                          "name", "first_name", "town", "rating", "card", "note", "marked"};
    // Times as ISO 8601 in UTC; the columns of the call's last screening beside it.
    auto select = m_db.Prepare(R"(
SELECT 'call', c.number, c.line, c.caller_id, c.rang_ms, c.screened_ms, c.on_air_ms, c.ended_ms,
       coalesce(s.at_ms, 0), coalesce(s.sent, -1), c.screener, c.studio, c.place,
       coalesce(s.name, ''), coalesce(s.first_name, ''), coalesce(s.town, ''), s.rating, coalesce(s.card, ''),
       coalesce(k.note, ''), coalesce(k.marked, 0)
FROM calls c
LEFT JOIN screenings s ON s.id = (SELECT id FROM screenings WHERE call_id = c.id ORDER BY at_ms DESC, id DESC LIMIT 1)
LEFT JOIN callers k ON k.number = c.number
UNION ALL
SELECT 'screening', s.number, s.line, s.caller_id, 0, 0, 0, 0, s.at_ms, s.sent, s.screener, s.studio, s.place,
       s.name, s.first_name, s.town, s.rating, s.card, coalesce(k.note, ''), coalesce(k.marked, 0)
FROM screenings s LEFT JOIN callers k ON k.number = s.number
WHERE s.call_id IS NULL OR NOT EXISTS (SELECT 1 FROM calls WHERE calls.id = s.call_id)
ORDER BY 1, 5, 9)");
    // The sort by columns 1, 5 and 9 puts "call" before "screening", calls in the order they rang,
    // and screenings, whose fifth column is 0, by their own time. A screening whose call has been
    // purged is listed among the latter.
    if (!select.Valid())
        return Fail("cannot export the history");
    std::string row;
    for (const char* name : kHeader) {
        if (!row.empty())
            row += ',';
        row += name;
    }
    out(row + "\r\n");
    while (select.Step()) {
        row.clear();
        for (int column = 0; column < static_cast<int>(std::size(kHeader)); ++column) {
            std::string value;
            // Columns 4 to 8 are times and 9 is the direction, where -1 stands for a call without
            // a screening and gives an empty cell. The rating of such a call is NULL and stays
            // empty too, so it cannot be taken for a rating of 0.
            if (column >= 4 && column <= 8)
                value = IsoTime(select.Int(column));
            else if (column == 9)
                value = select.Int(9) < 0 ? "" : select.Int(9) ? "sent" : "received";
            else if (column == 19)
                value = select.Int(19) ? "yes" : "";
            else if (!select.IsNull(column))
                value = select.Text(column);
            // Tests the column number and not whether the row is empty, so that the separators
            // stay right even after an empty value.
            if (column)
                row += ',';
            // The card is JSON and usually needs the quoting: ["a","b"] is written as
            // "[""a"",""b""]".
            row += CsvField(value);
        }
        out(row + "\r\n");
    }
    // Step also ends the loop on an error. The rows before it have already gone to out, so on
    // false the receiver holds an incomplete export.
    return !select.Failed() || Fail("cannot export the history");
}
