// The SQLite layer under the edge read store: one owner per database file across processes,
// the fixed settings and disk budget, and the text operations.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gateway/edge/uEdgeSqlite.h"
#include "platform/uNamedLock.h"
#include "tests/gateway/edge/EdgeTestSupport.h"
#include "tests/support/uFaultFileSystem.h"
#include "tests/support/uTempDir.h"

namespace {

namespace fs = std::filesystem;
using edge_test::ErrorOf;

// Tries to take the lease under the same name the layer derives from the path. Success means no
// open database holds it.
bool LeaseIsFree(const fs::path& path) {
  TNamedLock lease(TEdgeSqlite::DatabaseLeaseName(path));
  return lease.TryAcquire();
}

// Runs `sql` on the file with a plain connection of its own, outside the layer under test.
void RawExec(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A forked child stands in for a second process. The two pipes order the test: the child reports
// over "ready" whether it opened the database, then holds it until a byte arrives on "release".
TEST(EdgeSqlite, ASecondProcessIsRefusedUnderEverySpellingOfThePathUntilTheOwnerEnds) {
  TTempDir dir;
  const fs::path path = dir / "edge" / "read-model.db";
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // the other gateway: owns the database until told to end
    char status = '0';
    // Any failure is still reported as '0', so the parent's read never waits forever.
    try {
      TEdgeSqlite db(path, 16);
      status = '1';
      (void)!write(ready[1], &status, 1);
      (void)!read(release[0], &status, 1);
    } catch (...) {
      (void)!write(ready[1], &status, 1);
    }
    // _exit ends the child without running the parent's exit handlers or test teardown a second
    // time.
    _exit(0);
  }
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, '1') << "the child could not open the database";

  std::string upper = path.string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same file spelled with ".", doubled slashes, "..", a relative path and all capitals. Each
  // spelling must lead to the child's lease.
  const fs::path spellings[] = {path,
                                dir.Path().string() + "/edge/./read-model.db",
                                dir.Path().string() + "//edge//read-model.db",
                                dir / "edge" / "sub" / ".." / "read-model.db",
                                fs::relative(path),
                                upper};
  for (const fs::path& spelling : spellings)
    EXPECT_EQ(ErrorOf([&] { TEdgeSqlite db(spelling, 16); }), "SQLite cache already owned by another gateway")
        << spelling;
  // A different file in the same folder gets a different lease name.
  EXPECT_NE(TEdgeSqlite::DatabaseLeaseName(path), TEdgeSqlite::DatabaseLeaseName(dir / "edge" / "other.db"));

  // Once the child is released and has exited, the path can be opened again.
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int exitStatus = 0;
  waitpid(child, &exitStatus, 0);
  EXPECT_EQ(ErrorOf([&] { TEdgeSqlite db(path, 16); }), "");
}

TEST(EdgeSqlite, TheLeaseIsHeldWhileTheObjectLivesAndNamedAfterThePath) {
  TTempDir dir;
  const fs::path path = dir / "read-model.db";
  const std::string name = TEdgeSqlite::DatabaseLeaseName(path);
  // The name is the fixed prefix followed by exactly 64 characters.
  EXPECT_TRUE(name.starts_with("Global\\VXEdgeRead-"));
  EXPECT_EQ(name.size(), std::string("Global\\VXEdgeRead-").size() + 64);
  {
    TEdgeSqlite db(path, 16);
    EXPECT_FALSE(LeaseIsFree(path));
    // A second object in the same process is refused just like another process.
    EXPECT_EQ(ErrorOf([&] { TEdgeSqlite second(path, 16); }), "SQLite cache already owned by another gateway");
  }
  EXPECT_TRUE(LeaseIsFree(path));
}

TEST(EdgeSqlite, TheDiskBudgetIs16To4096MebibytesAsAPageLimit) {
  TTempDir dir;
  // Budgets are in MiB, and 0, 15 and 4097 are outside the accepted range.
  for (int64_t refused : {0, 15, 4097})
    EXPECT_EQ(ErrorOf([&] { TEdgeSqlite db(dir / "a.db", refused); }), "SQLite disk budget invalid") << refused;
  // With 4096-byte pages, 16 MiB is 16 × 1 048 576 / 4096 = 4096 pages, and 4096 MiB is 1 048 576
  // pages.
  EXPECT_EQ(TEdgeSqlite(dir / "b.db", 16).Scalar("PRAGMA max_page_count"), "4096");
  EXPECT_EQ(TEdgeSqlite(dir / "c.db", 4096).Scalar("PRAGMA max_page_count"), "1048576");
}

TEST(EdgeSqlite, TheDatabaseIsOpenedWithTheFixedSettingsInAnOwnerOnlyFolder) {
  TTempDir dir;
  const fs::path path = dir / "cache" / "edge" / "read-model.db";
  TEdgeSqlite db(path, 16);
  const std::pair<const char*, const char*> settings[] = {
      {"PRAGMA trusted_schema", "0"},       {"PRAGMA foreign_keys", "1"},
      {"PRAGMA busy_timeout", "3000"},      {"PRAGMA page_size", "4096"},
      {"PRAGMA journal_mode", "wal"},       {"PRAGMA synchronous", "2"},
      {"PRAGMA wal_autocheckpoint", "256"}, {"PRAGMA journal_size_limit", "4194304"},
  };
  for (const auto& [pragma, expected] : settings) EXPECT_EQ(db.Scalar(pragma), expected) << pragma;
  // The folder the layer creates for the file allows only its owner.
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(EdgeSqlite, AFailedOpenLeavesNothingOpenAndTheLeaseFree) {
  TTempDir dir;
  const fs::path smallPages = dir / "small-pages.db";
  RawExec(smallPages, "PRAGMA page_size=1024; CREATE TABLE t(x);");
  const fs::path notADatabase = dir.Write("text.db", std::string(8192, 'x'));
  const fs::path folder = dir / "folder.db";
  fs::create_directories(folder);

  // A file with 1024-byte pages, a text file and a folder in place of a file. Each open must fail
  // with its own message and leave the lease free.
  const std::pair<fs::path, std::string> cases[] = {
      {smallPages, "SQLite page size mismatch"},
      {notADatabase, "SQLite operation failed: file is not a database"},
      {folder, "SQLite database open failed"},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(ErrorOf([&] { TEdgeSqlite db(path, 16); }), message) << path;
    EXPECT_TRUE(LeaseIsFree(path)) << path;
  }

  // Folder creation fails, so the constructor throws and no database file appears.
  TFaultFileSystem failing;
  failing.FailAt(TFileCall::CreateFolder);
  const fs::path unmade = dir / "unmade" / "read-model.db";
  EXPECT_THROW(TEdgeSqlite(unmade, 16, failing), EOSError);
  EXPECT_TRUE(LeaseIsFree(unmade));
  EXPECT_FALSE(fs::exists(unmade));
}

TEST(EdgeSqlite, ADamagedDatabaseFailsTheQuickCheck) {
  TTempDir dir;
  const fs::path path = dir / "read-model.db";
  {
    TEdgeSqlite db(path, 16);
    // 2000 rows of 200-character text fill several pages, so a page in the middle holds table
    // data.
    db.Exec(
        "CREATE TABLE t(x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
        "INSERT INTO t SELECT printf('%0200d', i) FROM n;");
  }
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 4096 × 5 + 100 lies inside the sixth page of the file.
    file.seekp(4096 * 5 + 100);  // inside a leaf page of t
    const std::string garbage(2000, '\x7f');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // The damaged file is refused on open and the lease is released.
  EXPECT_EQ(ErrorOf([&] { TEdgeSqlite db(path, 16); }), "SQLite quick check failed");
  EXPECT_TRUE(LeaseIsFree(path));
}

TEST(EdgeSqlite, ExecScalarAndRowsReturnTextAndReportFailures) {
  TTempDir dir;
  TEdgeSqlite db(dir / "read-model.db", 16);
  db.Exec("CREATE TABLE t(a TEXT, b INTEGER); INSERT INTO t VALUES('x', 1), (NULL, 2);");
  // NULL comes back as an empty string.
  EXPECT_EQ(db.Rows("SELECT a, b FROM t ORDER BY b"), (std::vector<std::vector<std::string>>{{"x", "1"}, {"", "2"}}));
  EXPECT_EQ(db.Scalar("SELECT a FROM t WHERE b = 2"), "");
  // A query with no row also gives an empty string, the same as NULL.
  EXPECT_EQ(db.Scalar("SELECT a FROM t WHERE b = 3"), "");
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM t"), "2");

  EXPECT_EQ(ErrorOf([&] { db.Exec("INSERT INTO missing VALUES(1)"); }),
            "SQLite operation failed: no such table: missing");
  EXPECT_EQ(ErrorOf([&] { db.Rows("SELEC 1"); }), "SQLite query prepare failed");
  // abs of the smallest 64-bit integer overflows at step time, which gives the step error rather
  // than the prepare error.
  EXPECT_EQ(ErrorOf([&] { db.Scalar("SELECT abs(-9223372036854775807 - 1)"); }), "SQLite query failed");
  EXPECT_EQ(db.Scalar("SELECT 7"), "7");  // usable after the failures
}

TEST(EdgeSqlite, QuoteMakesALiteralThatReadsBackAsTheValue) {
  // Quote wraps the value in single quotes and doubles each quote inside; a value with an embedded
  // NUL is refused.
  EXPECT_EQ(TEdgeSqlite::Quote("it's"), "'it''s'");
  EXPECT_EQ(TEdgeSqlite::Quote(""), "''");
  EXPECT_EQ(ErrorOf([] { TEdgeSqlite::Quote(std::string("a\0b", 3)); }), "SQLite value contains null");

  TTempDir dir;
  TEdgeSqlite db(dir / "read-model.db", 16);
  // Each value, including SQL text and non-ASCII bytes, reads back unchanged through the quoted
  // literal.
  for (const std::string value : {"plain", "''", "x'); DROP TABLE t; --", "\xE7\xBD\x91\xE5\x90\xA7 '", "\\'\n"})
    EXPECT_EQ(db.Scalar("SELECT " + TEdgeSqlite::Quote(value)), value) << value;
}

TEST(EdgeSqlite, PreparedStatementsBindValuesWithoutInterpretingThem) {
  TTempDir dir;
  TEdgeSqlite db(dir / "read-model.db", 16);
  db.Exec("CREATE TABLE t(a TEXT, b INTEGER);");
  TEdgeStatement insert = db.Prepare("INSERT INTO t VALUES(?1, ?2)");
  const std::string hostile = "x'); DROP TABLE t; --";
  insert.BindText(1, hostile);
  insert.BindInt64(2, INT64_MAX);
  insert.Run();
  TEdgeStatement select = db.Prepare("SELECT a, b FROM t WHERE a = ?1");
  {
    // The scope wraps the bind, step and read sequence on the reused select statement.
    TEdgeStatementScope scope(select);
    select.BindText(1, hostile);
    ASSERT_TRUE(select.Step());
    EXPECT_EQ(select.Text(0), hostile);
    EXPECT_EQ(select.Int64(1), INT64_MAX);
    EXPECT_FALSE(select.Step());
  }
  EXPECT_EQ(ErrorOf([&] { db.Prepare("SELECT * FROM missing"); }), "SQLite query prepare failed");
  // Binding index 3 on a statement with two parameters throws.
  EXPECT_EQ(ErrorOf([&] { db.Prepare("INSERT INTO t VALUES(1, 2)").BindInt64(3, 0); }),
            "SQLite operation failed: column index out of range");
}

TEST(EdgeSqlite, OnlyTheVersionOfTheBuildHeadersIsAccepted) {
  // Only the exact header version number passes; one above it is refused.
  EXPECT_NO_THROW(TEdgeSqlite::CheckRuntimeVersion(SQLITE_VERSION_NUMBER));
  EXPECT_EQ(ErrorOf([] { TEdgeSqlite::CheckRuntimeVersion(SQLITE_VERSION_NUMBER + 1); }),
            "SQLite runtime version mismatch");
}

}  // namespace
