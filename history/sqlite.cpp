// SQLite's C API behind the owners of sqlite.h.
#include "history/sqlite.h"

#include <sqlite3.h>

#include <utility>

// Wraps a SQLite connection, its prepared statements and a scoped transaction, turning result
// codes into bools and a stored error text. Prepare yields a statement that is bound, stepped and
// read column by column; its failures are recorded through Fail in the connection that made it. A
// statement keeps a pointer to that connection, so the connection object must outlive its use.
// Error text stays until the next failure overwrites it, so it means something only after a call
// has reported one.
bool CSqliteDb::Open(const std::string& path)
{
    Close();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails; it carries the detailed
        // message and still has to be closed, so the text is copied before Close.
        m_error = std::string(m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc)) + " (" + sqlite3_errstr(rc) + ")";
        Close();
        return false;
    }
    sqlite3_extended_result_codes(m_db, 1);
    return true;
}

void CSqliteDb::Close()
{
    // With statements still unfinalized, close_v2 defers the real close until the last of them is
    // finalized.
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

bool CSqliteDb::Fail()
{
    if (!m_db) {
        m_error = "the database is not open";
        return false;
    }
    m_error = std::string(sqlite3_errmsg(m_db)) + " (" + sqlite3_errstr(sqlite3_extended_errcode(m_db)) + ")";
    return false;
}

bool CSqliteDb::Exec(std::string_view sql)
{
    if (!m_db)
        return Fail();
    // sqlite3_exec needs a terminated string, which a view does not promise.
    const std::string text(sql);
    return sqlite3_exec(m_db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK || Fail();
}

CSqliteStatement CSqliteDb::Prepare(std::string_view sql)
{
    sqlite3_stmt* stmt = nullptr;
    if (!m_db || sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        Fail();
        return {};
    }
    return {*this, stmt};
}

std::optional<int64_t> CSqliteDb::QueryInt(std::string_view sql)
{
    CSqliteStatement statement = Prepare(sql);
    // A query without rows also ends here, so nullopt alone does not prove an error.
    if (!statement.Valid() || !statement.Step())
        return std::nullopt;
    return statement.Int(0);
}

int64_t CSqliteDb::LastInsertId() const
{
    return m_db ? sqlite3_last_insert_rowid(m_db) : 0;
}

int CSqliteDb::Changes() const
{
    return m_db ? sqlite3_changes(m_db) : 0;
}

CSqliteStatement::~CSqliteStatement()
{
    sqlite3_finalize(m_stmt);
}

CSqliteStatement::CSqliteStatement(CSqliteStatement&& other) noexcept
    : m_db(other.m_db), m_stmt(std::exchange(other.m_stmt, nullptr)), m_failed(other.m_failed)
{
}

CSqliteStatement& CSqliteStatement::operator=(CSqliteStatement&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(m_stmt);
        m_db = other.m_db;
        // Leaves the source null, so the handle is finalized once; finalizing null does nothing.
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_failed = other.m_failed;
    }
    return *this;
}

CSqliteStatement& CSqliteStatement::Bind(int index, int64_t value)
{
    if (m_stmt)
        sqlite3_bind_int64(m_stmt, index, value);
    return *this;
}

CSqliteStatement& CSqliteStatement::Bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before Step.
    if (m_stmt)
        sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

CSqliteStatement& CSqliteStatement::BindNull(int index)
{
    if (m_stmt)
        sqlite3_bind_null(m_stmt, index);
    return *this;
}

bool CSqliteStatement::Step()
{
    if (!m_stmt) {
        // Makes Run report failure for a statement that Prepare could not compile.
        m_failed = true;
        return false;
    }
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE) {
        m_failed = true;
        m_db->Fail();
    }
    return false;
}

bool CSqliteStatement::Run()
{
    Step();
    // Read before Reset, which clears the flag.
    const bool ok = !m_failed;
    Reset();
    return ok;
}

void CSqliteStatement::Reset()
{
    if (m_stmt)
        sqlite3_reset(m_stmt);
    m_failed = false;
}

int64_t CSqliteStatement::Int(int column) const
{
    return sqlite3_column_int64(m_stmt, column);
}

std::string CSqliteStatement::Text(int column) const
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    // The byte count is asked for after the text conversion and keeps embedded zeros; NULL becomes
    // an empty string, so IsNull tells them apart.
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column))) : std::string();
}

bool CSqliteStatement::IsNull(int column) const
{
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

CSqliteTransaction::CSqliteTransaction(CSqliteDb& db) : m_db(db)
{
    // Fails inside an already open transaction; m_begun then stays false and the destructor leaves
    // the outer one alone.
    m_begun = m_db.Exec("BEGIN IMMEDIATE");
}

CSqliteTransaction::~CSqliteTransaction()
{
    if (m_begun && !m_done)
        m_db.Exec("ROLLBACK");
}

bool CSqliteTransaction::Commit()
{
    if (!m_begun || m_done)
        return false;
    if (!m_db.Exec("COMMIT"))
        return false;  // still open: the destructor rolls it back
    m_done = true;
    return true;
}
