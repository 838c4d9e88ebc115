// A thin owner of SQLite's C API: a connection and its prepared statements, closed
// by their destructors. Errors are returned as text (sqlite3_errmsg and the code's
// name), never thrown. One thread per connection (SQLite's own locking serialises
// connections of other threads or processes on the same file).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

class CSqliteStatement;

class CSqliteDb {
public:
    CSqliteDb() = default;
    ~CSqliteDb() { Close(); }
    CSqliteDb(const CSqliteDb&) = delete;
    CSqliteDb& operator=(const CSqliteDb&) = delete;

    // Opens (and creates) the file read-write; false with the reason in Error().
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_db != nullptr; }

    // Runs SQL text of one or more statements without results.
    bool Exec(std::string_view sql);
    // A prepared statement; one that is not valid() when SQL is wrong (see Error()).
    CSqliteStatement Prepare(std::string_view sql);

    // The first column of the first row of a query, as an integer; nullopt on error.
    std::optional<int64_t> QueryInt(std::string_view sql);

    int64_t LastInsertId() const;
    int Changes() const;
    // The last error of this connection, as "text (code)".
    const std::string& Error() const { return m_error; }
    // Records the connection's current error and gives false.
    bool Fail();
    sqlite3* Handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
    std::string m_error;
};

class CSqliteStatement {
public:
    CSqliteStatement() = default;
    CSqliteStatement(CSqliteDb& db, sqlite3_stmt* stmt) : m_db(&db), m_stmt(stmt) {}
    ~CSqliteStatement();
    CSqliteStatement(CSqliteStatement&& other) noexcept;
    CSqliteStatement& operator=(CSqliteStatement&& other) noexcept;
    CSqliteStatement(const CSqliteStatement&) = delete;
    CSqliteStatement& operator=(const CSqliteStatement&) = delete;

    bool Valid() const { return m_stmt != nullptr; }

    // Parameters from 1, as SQLite counts them.
    CSqliteStatement& Bind(int index, int64_t value);
    CSqliteStatement& Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
    CSqliteStatement& Bind(int index, std::string_view text);
    CSqliteStatement& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
    CSqliteStatement& BindNull(int index);

    // The next row: true when there is one; false at the end or on an error (Failed()).
    bool Step();
    // Runs a statement without rows; false on an error.
    bool Run();
    bool Failed() const { return m_failed; }
    // Ready to run again, with the same bindings until they are bound anew.
    void Reset();

    int64_t Int(int column) const;
    std::string Text(int column) const;
    bool IsNull(int column) const;

private:
    CSqliteDb* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_failed = false;
};

// Opens a transaction at construction (BEGIN IMMEDIATE: the write lock at once, so a
// busy file waits for the busy time-out here rather than fails half-way) and rolls it
// back at destruction unless Commit succeeded.
class CSqliteTransaction {
public:
    explicit CSqliteTransaction(CSqliteDb& db);
    ~CSqliteTransaction();
    CSqliteTransaction(const CSqliteTransaction&) = delete;
    CSqliteTransaction& operator=(const CSqliteTransaction&) = delete;

    bool Begun() const { return m_begun; }
    bool Commit();

private:
    CSqliteDb& m_db;
    bool m_begun = false;
    bool m_done = false;
};
