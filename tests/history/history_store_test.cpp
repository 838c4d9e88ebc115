// The caller history's store on real files in a temporary folder: round trip,
// migration from the first schema, retention, forget, export, the file's mode and
// journal, two connections on one file, failing writes, and a writer killed with
// SIGKILL in the middle of a burst.
#include "history/history_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Runs CHistoryStore against a database file of its own for each test and passes the time in, so
// no result hangs on the clock. A call begins with RecordRing, whose id ties later stages and
// screenings to it; a screening with id 0 stands alone. Lookup, Calls, Search and ExportCsv read
// the result back, often after closing and reopening the store to show that it came from the file.
// Where the methods do not show enough, tests run SQL on the store's own connection or read the
// file's raw bytes.
constexpr int64_t kDay = 86400000;
// Milliseconds since 1970 in UTC, at 08:00:00 on that day; the export test counts its timestamps
// back from here.
constexpr int64_t kNow = 1'800'000'000'000;  // 2027-01-15

// Gives each test a fresh folder and removes it with all its contents afterwards, the database's
// side files included.
class HistoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the Xs, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/vexlo-history-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override
    {
        // With an error code remove_all reports a failure instead of throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    HistoryOptions Options(int retentionDays = 365) const
    {
        HistoryOptions o;
        // The fixture creates just m_dir; the folders below it are left for Open to make. The path
        // is the same at each call within a test, which is how a second store reaches the first
        // one's data.
        o.path = m_dir + "/data/vexlo/history.db";
        o.retentionDays = retentionDays;
        return o;
    }

    static ScreeningEntry Screening(const std::string& number, const std::string& name, int rating, int64_t at)
    {
        ScreeningEntry e;
        e.atMs = at;
        e.sent = true;
        e.line = 3;
        e.callerId = 42;
        e.number = number;
        e.name = name;
        e.firstName = "Ann";
        e.town = "Köln";
        e.rating = rating;
        // The name goes in without escaping, so a name with quotes gives a card that is not valid
        // JSON. That does no harm here: the tests compare the card as plain text, byte for byte.
        e.card = "[3, 42, \"" + number + "\", \"" + name + "\"]";
        e.desk = {"S1", 255, 2};
        return e;
    }

    std::string m_dir;
};

TEST_F(HistoryStoreTest, KeepsCallsScreeningsAndNotesAndFindsThemAgain)
{
    CHistoryStore store;
    ASSERT_TRUE(store.Open(Options(), kNow)) << store.LastError();
    EXPECT_EQ(store.SchemaVersion(), kHistorySchemaVersion);
    // An unknown number gives an empty optional, not a summary full of zeros.
    EXPECT_FALSE(store.Lookup("0301555123").has_value());

    const HistoryDesk desk{"S1", 255, 2};
    // The id must be positive, since zero or less means failure. The stages and the screening
    // below are attached to the call through it.
    const int64_t first = store.RecordRing(3, 42, "0301555123", desk, kNow - 2 * kDay);
    ASSERT_GT(first, 0) << store.LastError();
    EXPECT_TRUE(store.RecordStage(first, CHistoryStore::Stage::Screened, kNow - 2 * kDay + 1000));
    EXPECT_TRUE(store.RecordScreening(first, Screening("0301555123", "Müller, \"Mo\"", 2, kNow - 2 * kDay + 2000)));
    EXPECT_TRUE(store.RecordStage(first, CHistoryStore::Stage::OnAir, kNow - 2 * kDay + 3000));
    EXPECT_TRUE(store.RecordStage(first, CHistoryStore::Stage::Ended, kNow - 2 * kDay + 4000));
    // A stage is kept the first time only.
    EXPECT_TRUE(store.RecordStage(first, CHistoryStore::Stage::Ended, kNow));
    const int64_t second = store.RecordRing(5, 43, "0301555123", desk, kNow - kDay);
    ASSERT_GT(second, first);
    EXPECT_TRUE(store.RecordScreening(second, Screening("0301555123", "Müller", 4, kNow - kDay + 10)));
    ASSERT_GT(store.RecordRing(1, 44, "0401999", desk, kNow), 0);
    EXPECT_TRUE(store.RecordCommand({kNow, false, "S2", 5, 7, "go", desk}));
    EXPECT_TRUE(store.SetNote("0301555123", "expert on traffic", true));

    // Reopened: everything is in the file.
    store.Close();
    ASSERT_TRUE(store.Open(Options(), kNow)) << store.LastError();
    const auto known = store.Lookup("0301555123");
    ASSERT_TRUE(known.has_value());
    EXPECT_EQ(known->calls, 2);
    EXPECT_EQ(known->lastCallMs, kNow - kDay);
    // The summary takes rating, name and card from the later screening: 4 and not 2, and the name
    // without the quoted part.
    EXPECT_EQ(known->lastRating, 4);
    EXPECT_EQ(known->name, "Müller");
    EXPECT_EQ(known->town, "Köln");
    EXPECT_EQ(known->lastCard, "[3, 42, \"0301555123\", \"Müller\"]");
    EXPECT_EQ(known->note, "expert on traffic");
    EXPECT_TRUE(known->marked);

    const auto calls = store.Calls("0301555123");
    ASSERT_EQ(calls.size(), 2u);
    // The newest call comes first, the reverse of the order of recording.
    EXPECT_EQ(calls[0].id, second);
    EXPECT_EQ(calls[1].id, first);
    EXPECT_EQ(calls[1].line, 3);
    EXPECT_EQ(calls[1].screenedMs, kNow - 2 * kDay + 1000);
    EXPECT_EQ(calls[1].onAirMs, kNow - 2 * kDay + 3000);
    // Still the first Ended time; the second report, at kNow, was accepted but changed nothing.
    EXPECT_EQ(calls[1].endedMs, kNow - 2 * kDay + 4000);
    EXPECT_EQ(calls[1].desk.screener, "S1");
    EXPECT_EQ(calls[1].card, "[3, 42, \"0301555123\", \"Müller, \"Mo\"\"]");
    // Zero stands for a stage the call has not reached.
    EXPECT_EQ(calls[0].endedMs, 0);
}

struct SearchCase {
    const char* text;
    std::vector<std::string> numbers;  // the most recent first
};

TEST_F(HistoryStoreTest, SearchFindsByTheStartOfNumberNameOrFirstName)
{
    CHistoryStore store;
    ASSERT_TRUE(store.Open(Options(), kNow)) << store.LastError();
    const HistoryDesk desk;
    int64_t at = kNow - 10 * kDay;
    for (const auto& [number, name, firstName] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"0301555123", "Meyer", "Jo"},
                                                                        {"0301666", "Schulz", "Meyra"},
                                                                        {"0401", "meyerhof", "Eva"},
                                                                        {"+4930", "Öz", "Ali"}}) {
        // The clock moves on a day before each ring, so the four calls are 9, 8, 7 and 6 days old
        // and later rows of the table rank first in the results.
        const int64_t call = store.RecordRing(1, 1, number, desk, at += kDay);
        ScreeningEntry e = Screening(number, name, 1, at);
        // Screening sets the same first name for everyone, so it is replaced here to let the
        // search tell first names apart.
        e.firstName = firstName;
        ASSERT_TRUE(store.RecordScreening(call, e)) << store.LastError();
    }
    const std::vector<SearchCase> cases = {
        {"0301", {"0301666", "0301555123"}},
        {"0301555", {"0301555123"}},
        {"meyer", {"0401", "0301555123"}},   // ASCII letters in any case
        {"Mey", {"0401", "0301666", "0301555123"}},  // surname or first name
        {"Öz", {"+4930"}},
        {"+49", {"+4930"}},
        {"%", {}},   // no wildcards
        {"x", {}},
        {"", {}},
    };
    for (const SearchCase& c : cases) {
        std::vector<std::string> found;
        for (const CallerSummary& s : store.Search(c.text))
            found.push_back(s.number);
        EXPECT_EQ(found, c.numbers) << c.text;
    }
    // Three numbers start with 0, so the single result shows the limit at work.
    EXPECT_EQ(store.Search("0", 1).size(), 1u);
}

// A file of every earlier version, with what that version could hold, comes out of
// Open at the current version with nothing lost.
TEST_F(HistoryStoreTest, MigratesAFileOfTheFirstSchema)
{
    {
        HistoryOptions first = Options();
        // Makes Open lay the file out as the first schema did, so there is something real to
        // migrate.
        first.schemaVersion = 1;
        CHistoryStore store;
        ASSERT_TRUE(store.Open(first, kNow)) << store.LastError();
        ASSERT_EQ(store.SchemaVersion(), 1);
        CSqliteDb& db = store.Database();
        // The screenings name calls 1 and 2, which are the ids a new table gives its first rows.
        // The data covers a number with two screened calls, a call without a screening and a
        // screening without a call. The oldest time is under 12 days before kNow, so the 365-day
        // retention leaves all of it alone.
        ASSERT_TRUE(db.Exec(
            "INSERT INTO calls(number, line, caller_id, rang_ms, screener, studio, place) VALUES "
            "('0301', 1, 7, 1799000000000, 'S1', 255, 1), ('0301', 2, 8, 1799100000000, 'S1', 255, 1), "
            "('0402', 3, 9, 1799200000000, 'S2', 255, 2);"
            "INSERT INTO screenings(call_id, at_ms, sent, line, caller_id, number, name, first_name, town, rating, card, "
            "screener, studio, place) VALUES "
            "(1, 1799000001000, 1, 1, 7, '0301', 'Old', 'A', 'X', 1, '[1]', 'S1', 255, 1), "
            "(2, 1799100001000, 0, 2, 8, '0301', 'New', 'B', 'Y', 3, '[2]', 'S1', 255, 1), "
            "(NULL, 1799300000000, 1, 4, 0, '0503', 'Lone', '', '', 2, '[3]', 'S1', 255, 1);"))
            << db.Error();
    }
    CHistoryStore store;
    // The default options ask for the current schema, so this Open does the migration. The first
    // store has gone out of scope and released the file.
    ASSERT_TRUE(store.Open(Options(), kNow)) << store.LastError();
    EXPECT_EQ(store.SchemaVersion(), kHistorySchemaVersion);
    const auto a = store.Lookup("0301");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->calls, 2);
    EXPECT_EQ(a->lastCallMs, 1799100000000);
    // Of the two screenings the later one fills the summary.
    EXPECT_EQ(a->name, "New");
    EXPECT_EQ(a->lastRating, 3);
    EXPECT_EQ(a->lastCard, "[2]");
    const auto b = store.Lookup("0402");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->calls, 1);
    EXPECT_EQ(b->lastCard, "");
    const auto c = store.Lookup("0503");
    ASSERT_TRUE(c.has_value());
    // A screening without a call makes the number known but does not count as a call.
    EXPECT_EQ(c->calls, 0);
    EXPECT_EQ(c->name, "Lone");
    EXPECT_EQ(store.Calls("0301").size(), 2u);
    // Written on at the new version.
    EXPECT_GT(store.RecordRing(1, 1, "0301", {}, kNow), 0) << store.LastError();
    EXPECT_EQ(store.Lookup("0301")->calls, 3);
}

TEST_F(HistoryStoreTest, RefusesAFileOfANewerVersion)
{
    {
        CHistoryStore store;
        ASSERT_TRUE(store.Open(Options(), kNow));
        // The schema version is kept in SQLite's user_version; one more than the current version
        // looks like a file from a later program.
        ASSERT_TRUE(store.Database().Exec("PRAGMA user_version=" + std::to_string(kHistorySchemaVersion + 1)));
    }
    CHistoryStore store;
    // Open must refuse such a file and give the reason, since it cannot know what the later layout
    // means.
    EXPECT_FALSE(store.Open(Options(), kNow));
    EXPECT_NE(store.LastError().find("newer version"), std::string::npos) << store.LastError();
}

TEST_F(HistoryStoreTest, TheFileIsTheOwnersAloneAndWritesAhead)
{
    ::umask(022);
    CHistoryStore store;
    ASSERT_TRUE(store.Open(Options(), kNow)) << store.LastError();
    struct stat st{};
    ASSERT_EQ(::stat(Options().path.c_str(), &st), 0);
    // With the umask set above, SQLite's usual mode would come out as 0644, so 0600 shows that the
    // store narrows it itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto mode = store.Database().Prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.Step());
    EXPECT_EQ(mode.Text(0), "wal");
}

// Old calls go at Open (and with PurgeOld); the summaries follow; a note stays.
TEST_F(HistoryStoreTest, RetentionRemovesOldCallsAtOpenAndOnRequest)
{
    const HistoryDesk desk;
    {
        CHistoryStore store;
        ASSERT_TRUE(store.Open(Options(0), kNow)) << store.LastError();  // 0: keeps everything
        // Ages on both sides of the 365-day limit: 0301 has a call on each side, 0402 an old one
        // alone, and 0503 an old one plus the note set below.
        for (const auto& [number, ageDays] :
             std::vector<std::pair<std::string, int64_t>>{{"0301", 400}, {"0301", 10}, {"0402", 400}, {"0503", 400}}) {
            const int64_t call = store.RecordRing(1, 1, number, desk, kNow - ageDays * kDay);
            // The name carries the age, so the summary tells which screening it was built from.
            ASSERT_TRUE(store.RecordScreening(call, Screening(number, "N" + std::to_string(ageDays), 1,
                                                              kNow - ageDays * kDay)));
        }
        ASSERT_TRUE(store.SetNote("0503", "prank caller", true));
        ASSERT_TRUE(store.RecordCommand({kNow - 400 * kDay, true, "", 1, 0, "", desk}));
    }
    CHistoryStore store;
    // The same file, now with a limit: everything 400 days old has to go during this Open.
    ASSERT_TRUE(store.Open(Options(365), kNow)) << store.LastError();
    const auto kept = store.Lookup("0301");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->calls, 1);
    // The summary now rests on the call of 10 days ago.
    EXPECT_EQ(kept->name, "N10");
    EXPECT_FALSE(store.Lookup("0402").has_value());
    // The note keeps the number known although its calls and its card are gone.
    const auto noted = store.Lookup("0503");
    ASSERT_TRUE(noted.has_value());
    EXPECT_EQ(noted->calls, 0);
    EXPECT_EQ(noted->note, "prank caller");
    EXPECT_EQ(noted->lastCard, "");
    // What remains is the screening of the 10-day-old call; the others went with their calls.
    EXPECT_EQ(store.Database().QueryInt("SELECT count(*) FROM screenings"), 1);
    EXPECT_EQ(store.Database().QueryInt("SELECT count(*) FROM commands"), 0);

    // A day later by the clock, the last one is old too.
    EXPECT_EQ(store.PurgeOld(kNow + 356 * kDay), 1);
    EXPECT_FALSE(store.Lookup("0301").has_value());
}

// Forget leaves nothing of the number in the file, the log included.
TEST_F(HistoryStoreTest, ForgetRemovesEverythingAboutANumber)
{
    CHistoryStore store;
    ASSERT_TRUE(store.Open(Options(), kNow)) << store.LastError();
    const std::string secret = "0301777888999";
    for (int i = 0; i < 3; ++i) {
        const int64_t call = store.RecordRing(1, i, secret, {}, kNow - i);
        ASSERT_TRUE(store.RecordScreening(call, Screening(secret, "Geheimname", 1, kNow - i)));
    }
    // Id 0 records a screening that belongs to no call; Forget has to find it by its number.
    ASSERT_TRUE(store.RecordScreening(0, Screening(secret, "Geheimname", 1, kNow)));
    ASSERT_TRUE(store.SetNote(secret, "Notiztext", true));
    // A second number, which must survive the Forget.
    ASSERT_GT(store.RecordRing(1, 1, "0402", {}, kNow), 0);

    // The result counts the rows removed: three calls, four screenings (three with calls, one
    // alone) and one note.
    EXPECT_EQ(store.Forget(secret), 3 + 4 + 1);
    EXPECT_FALSE(store.Lookup(secret).has_value());
    EXPECT_TRUE(store.Calls(secret).empty());
    EXPECT_TRUE(store.Lookup("0402").has_value());
    EXPECT_EQ(store.Forget(secret), 0);
    // Closed first, so that the bytes read below are the final state of the file.
    store.Close();

    // SQLite can leave deleted content in free pages and in the write-ahead log, where no query
    // would show it, so both files are searched as raw bytes. A log that no longer exists reads as
    // empty and passes.
    for (const char* suffix : {"", "-wal"}) {
        std::ifstream in(Options().path + suffix, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        for (const std::string& text : {secret, std::string("Geheimname"), std::string("Notiztext")})
            EXPECT_EQ(bytes.str().find(text), std::string::npos) << text << " in history.db" << suffix;
    }
}

// RFC 4180 as a reader takes it: fields, quotes doubled inside quotes, CRLF rows.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text)
{
    // Starts with one row, so rows.back() is valid from the first field on.
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    // wasQuoted remembers that the current field has had its quotes. After an empty quoted field
    // the text is still empty, and without the flag another quote would open it again.
    bool quoted = false, wasQuoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one character and both are consumed; a
            // single one closes the field. Commas and line breaks in between are plain text.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += text[++i];
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"' && field.empty() && !wasQuoted) {
            quoted = wasQuoted = true;
        } else if (c == ',') {
            rows.back().push_back(std::exchange(field, ""));
            wasQuoted = false;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // CRLF outside quotes ends both the field and the row. A CR or LF by itself is kept as
            // part of the field.
            rows.back().push_back(std::exchange(field, ""));
            wasQuoted = false;
            rows.emplace_back();
            ++i;
        } else {
            field += c;
        }
    }
    // The text must end in CRLF: the row opened by the last one is still empty and is dropped
    // here. A field after the last separator is not added.
    if (rows.back().empty())
        rows.pop_back();
    return rows;
}

TEST(CsvField, QuotesWhatWouldBreakTheRow)
{
    // Commas, quotes, CR, LF and a leading space call for quotes, and a quote inside is doubled.
    // Empty text and letters beyond ASCII stay bare.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},       {"", ""},
        {"a,b", "\"a,b\""},       {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""},
        {" lead", "\" lead\""},  {"Müller", "Müller"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(CsvField(in), out) << in;
}

TEST_F(HistoryStoreTest, ExportWritesEveryCallAndLoneScreeningAsCsv)
{
    CHistoryStore store;
    ASSERT_TRUE(store.Open(Options(), kNow)) << store.LastError();
    const int64_t call = store.RecordRing(3, 42, "0301", {"S1", 255, 2}, kNow - 5000);
    ASSERT_TRUE(store.RecordStage(call, CHistoryStore::Stage::Ended, kNow - 1000));
    // Comma, quotes and CRLF in one name, so a slip in quoting would change the number of fields
    // or rows.
    ScreeningEntry tricky = Screening("0301", "Doe, \"J\"\r\nSecond line", 2, kNow - 4000);
    ASSERT_TRUE(store.RecordScreening(call, tricky));
    ASSERT_TRUE(store.RecordScreening(0, Screening("0402", "Lone", 5, kNow)));
    ASSERT_TRUE(store.SetNote("0301", "regular, calls weekly", false));

    std::string csv;
    // The export hands its text to the callback piece by piece; the pieces are joined and parsed
    // as one document.
    ASSERT_TRUE(store.ExportCsv([&csv](const std::string& row) { csv += row; })) << store.LastError();
    const auto rows = ParseCsv(csv);
    // The header, the call with its screening in a single row, and the lone screening.
    ASSERT_EQ(rows.size(), 3u) << csv;
    const auto& header = rows[0];
    // Finds a column by its heading, so the tests do not depend on the column order. An unknown
    // name gives an index past the end of the row, so the names must match the header exactly.
    auto column = [&header](const std::string& name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    // Checked before any row is indexed by column.
    for (const auto& row : rows)
        ASSERT_EQ(row.size(), header.size()) << csv;
    EXPECT_EQ(rows[1][column("record")], "call");
    EXPECT_EQ(rows[1][column("number")], "0301");
    EXPECT_EQ(rows[1][column("name")], "Doe, \"J\"\r\nSecond line");
    EXPECT_EQ(rows[1][column("card")], tricky.card);
    EXPECT_EQ(rows[1][column("note")], "regular, calls weekly");
    // kNow is 08:00:00, and the call rang 5000 ms earlier.
    EXPECT_EQ(rows[1][column("rang")], "2027-01-15T07:59:55.000Z");
    EXPECT_EQ(rows[1][column("ended")], "2027-01-15T07:59:59.000Z");
    EXPECT_EQ(rows[1][column("screened_at")], "2027-01-15T07:59:56.000Z");
    EXPECT_EQ(rows[1][column("direction")], "sent");
    EXPECT_EQ(rows[2][column("record")], "screening");
    EXPECT_EQ(rows[2][column("name")], "Lone");
    // There is no call behind this row, so its ring time is empty and not a date in 1970.
    EXPECT_EQ(rows[2][column("rang")], "");
}

// Two workstations on one file: two connections writing at once, each event in its
// own transaction; the busy time-out makes the one wait for the other's lock.
TEST_F(HistoryStoreTest, TwoConnectionsWriteTheSameFileAtOnce)
{
    constexpr int kEach = 200;
    {
        CHistoryStore store;
        // Creates the file and its tables before the threads start, so they compete over writing
        // and not over setting up.
        ASSERT_TRUE(store.Open(Options(), kNow)) << store.LastError();
    }
    // Both threads count into this one; the verdict comes after the joins.
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& number) {
        // Each thread opens a store of its own, as two separate programs would.
        CHistoryStore store;
        if (!store.Open(Options(), kNow)) {
            ++failures;
            return;
        }
        for (int i = 0; i < kEach; ++i) {
            const int64_t call = store.RecordRing(1, i, number, {}, kNow + i);
            if (call <= 0 || !store.RecordScreening(call, Screening(number, "N", 1, kNow + i)))
                ++failures;
        }
    };
    // The lambda refers to locals of this test, so both threads must be joined before it returns.
    std::thread a(writer, "0301");
    std::thread b(writer, "0402");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    CHistoryStore store;
    ASSERT_TRUE(store.Open(Options(), kNow));
    EXPECT_EQ(store.Lookup("0301")->calls, kEach);
    EXPECT_EQ(store.Lookup("0402")->calls, kEach);
    // Two writers with 200 screenings each make 400, so neither overwrote or lost the other's
    // rows.
    EXPECT_EQ(store.Database().QueryInt("SELECT count(*) FROM screenings"), 2 * kEach);
}

// A full file (the cap stands for a full disk): the write says so, nothing half
// written stays, and the store goes on answering.
TEST_F(HistoryStoreTest, AWriteToAFullFileFailsWithAReasonAndLeavesNoHalfEvent)
{
    HistoryOptions o = Options();
    CHistoryStore store;
    ASSERT_TRUE(store.Open(o, kNow));
    // The size of the file with its tables and no calls. Used as the cap below, it leaves the file
    // no room to grow.
    const int64_t pages = *store.Database().QueryInt("PRAGMA page_count");
    store.Close();
    o.maxPages = pages;
    ASSERT_TRUE(store.Open(o, kNow)) << store.LastError();
    // Longer than SQLite's default page of 4096 bytes, so each call needs space beyond a single
    // page and the cap is met after few calls, well inside the 100 tries.
    const std::string big(8000, 'x');
    bool failed = false;
    int64_t calls = 0;
    for (int i = 0; i < 100 && !failed; ++i) {
        const int64_t call = store.RecordRing(1, i, "0301", {big, 0, 0}, kNow + i);
        if (call <= 0)
            failed = true;
        else
            ++calls;
    }
    ASSERT_TRUE(failed);
    // The message names both the action that failed and the database's own reason.
    EXPECT_NE(store.LastError().find("cannot record a call"), std::string::npos) << store.LastError();
    EXPECT_NE(store.LastError().find("full"), std::string::npos) << store.LastError();
    const auto summary = store.Lookup("0301");
    // If the very first write fails there is no summary, which counts as zero. Otherwise summary
    // and table must both equal the successful writes, so the failed one has left no trace in
    // either.
    EXPECT_EQ(summary ? summary->calls : 0, calls);
    EXPECT_EQ(store.Database().QueryInt("SELECT count(*) FROM calls"), calls);
}

// A real writer process, killed in the middle of a burst of events: the file opens,
// is whole, and holds every call the writer had seen committed, with its screening.
TEST_F(HistoryStoreTest, AWriterKilledInABurstLeavesEveryCommittedCall)
{
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const HistoryOptions options = Options();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child opens its own store after the fork, because an SQLite connection must not be
    // carried across one. It leaves through _exit, so it never runs the fixture's teardown, which
    // would delete the folder under the parent. The codes 2, 3 and 4 tell which step failed.
    if (pid == 0) {
        ::close(report[0]);
        CHistoryStore store;
        if (!store.Open(options, kNow))
            ::_exit(2);
        for (int i = 0;; ++i) {
            // A number for each call, so that the parent can look every one of them up later.
            const std::string number = "0301" + std::to_string(i);
            const int64_t call = store.RecordRing(1, i, number, {}, kNow + i);
            if (call <= 0 || !store.RecordScreening(call, Screening(number, "N", 1, kNow + i)))
                ::_exit(3);
            // Told only once both are committed.
            const int64_t done = i;
            // Eight bytes are far below the size up to which pipe writes are atomic, so the parent
            // reads whole values.
            if (::write(report[1], &done, sizeof done) != sizeof done)
                ::_exit(4);
        }
    }
    ::close(report[1]);
    int64_t last = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (last < 300 && std::chrono::steady_clock::now() < deadline) {
        int64_t done = 0;
        // The parent has closed its own writing end, so if the child ends early this read returns
        // 0 instead of waiting for ever.
        if (::read(report[0], &done, sizeof done) != sizeof done)
            break;
        last = done;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waits until the process is really gone, and its file locks with it, before the file is
    // opened again.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(report[0]);
    // The child must have died of the signal; an exit code would mean it stopped on an error and
    // was not interrupted at work.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;
    ASSERT_GE(last, 300) << "the writer was too slow";

    CHistoryStore store;
    // The writer never closed its store, so this opening has to recover the committed events from
    // the write-ahead log.
    ASSERT_TRUE(store.Open(options, kNow)) << store.LastError();
    auto check = store.Database().Prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.Step());
    EXPECT_EQ(check.Text(0), "ok");
    const int64_t calls = *store.Database().QueryInt("SELECT count(*) FROM calls");
    // Numbering starts at 0, so a last report of 300 means at least 301 calls.
    EXPECT_GT(calls, last);  // the calls reported, and perhaps one more
    // Ids run from 1 without a gap, so the highest equals the count.
    EXPECT_EQ(store.Database().QueryInt("SELECT max(id) FROM calls"), calls);
    for (int64_t i = 0; i <= last; ++i) {
        const auto s = store.Lookup("0301" + std::to_string(i));
        ASSERT_TRUE(s.has_value()) << i;
        EXPECT_EQ(s->calls, 1) << i;
        // The name comes from the screening, so this shows that the screening survived along with
        // its call.
        EXPECT_EQ(s->name, "N") << i;
    }
}

}  // namespace
