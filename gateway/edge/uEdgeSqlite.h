#pragma once
// The thin layer between the edge read store and SQLite: one database file opened with fixed
// safety settings (WAL journal, full synchronous mode, 4096-byte pages, foreign keys on,
// untrusted schema, 3 s busy time-out), a disk budget enforced as a page limit, and a lease
// that lets only one gateway process at a time use the file.
//
// The lease is a machine-wide named lock keyed by the normalised path of the database, so
// "dir/./read-model.db", "DIR//read-model.db" and the absolute path all share one lease; it
// is taken when the object is created and held until it is destroyed. A second object for
// the same file, in this process or another, is refused.
//
// Statements are either text (Exec, Scalar, Rows: for fixed SQL without data) or prepared
// once and run with bound parameters (Prepare): values from outside never become SQL text.
//
// Thread safety: the connection is opened serialized, so the calls may come from any
// thread, but an error message may then describe another thread's failure; the read store
// serialises all use with its own lock. A TEdgeStatement is used by one thread at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/edge/uEdgeErrors.h"
#include "platform/uFileSystem.h"

struct sqlite3;
struct sqlite3_stmt;
class TNamedLock;

inline constexpr int64_t kEdgeMinMaxMB = 16;
inline constexpr int64_t kEdgeMaxMaxMB = 4096;
inline constexpr int64_t kEdgePagesPerMB = 256;  // 4096-byte pages

// A statement prepared once; finalised when destroyed. It must not outlive its TEdgeSqlite.
class TEdgeStatement {
 public:
  TEdgeStatement(TEdgeStatement&& other) noexcept;
  TEdgeStatement& operator=(TEdgeStatement&&) = delete;
  TEdgeStatement(const TEdgeStatement&) = delete;
  TEdgeStatement& operator=(const TEdgeStatement&) = delete;
  ~TEdgeStatement();

  // Bind parameter `index` (1-based). A bound text is not copied: it must stay unchanged
  // until the statement is reset (Run, Reset, TEdgeStatementScope). Raises EEdgeError
  // "SQLite operation failed: ...".
  void BindText(int index, std::string_view utf8);
  void BindInt64(int index, int64_t value);
  // Runs to the next row: true with a row to read, false when done. Raises EEdgeError
  // "SQLite query failed" on any other result.
  bool Step();
  // Runs a statement without results to its end and resets it. Raises EEdgeError
  // "SQLite operation failed: " + SQLite's message.
  void Run();
  // Columns (0-based) of the current row; SQL NULL reads as "" and 0. A TextView is valid
  // until the next Step or Reset.
  std::string Text(int column) const { return std::string(TextView(column)); }
  std::string_view TextView(int column) const;
  int64_t Int64(int column) const;
  int ColumnCount() const;
  // Ends the current run and clears the bindings, so the statement holds no read snapshot.
  void Reset() noexcept;

 private:
  friend class TEdgeSqlite;
  TEdgeStatement(sqlite3* db, sqlite3_stmt* statement) : FDB(db), FStatement(statement) {}

  sqlite3* FDB;
  sqlite3_stmt* FStatement;
};

// Resets a statement when the scope ends, also when a step raised.
class TEdgeStatementScope {
 public:
  explicit TEdgeStatementScope(TEdgeStatement& statement) : FStatement(statement) {}
  ~TEdgeStatementScope() { FStatement.Reset(); }
  TEdgeStatementScope(const TEdgeStatementScope&) = delete;
  TEdgeStatementScope& operator=(const TEdgeStatementScope&) = delete;

 private:
  TEdgeStatement& FStatement;
};

class TEdgeSqlite {
 public:
  // Checks the SQLite library, takes the lease of `databasePath`, creates its folder
  // (owner-only, through `fs`), opens the database and configures it with a page limit of
  // `maxMB` mebibytes. Raises EEdgeError ("SQLite runtime version mismatch", "SQLite disk
  // budget invalid", "SQLite cache already owned by another gateway", "SQLite database
  // open failed", "SQLite page size mismatch", "SQLite quick check failed", "SQLite
  // operation failed: ...") or EOSError (lease file, folder); on failure nothing stays
  // open and the lease is free again.
  TEdgeSqlite(const std::filesystem::path& databasePath, int64_t maxMB, TFileSystem& fs = DefaultFileSystem());
  // Checkpoints the log into the database (truncating it), closes the database and
  // releases the lease. Prepared statements must be gone by then.
  ~TEdgeSqlite();
  TEdgeSqlite(const TEdgeSqlite&) = delete;
  TEdgeSqlite& operator=(const TEdgeSqlite&) = delete;

  // Runs one or more statements without results. Raises EEdgeError "SQLite operation
  // failed: " + SQLite's message.
  void Exec(const std::string& sql);
  // The first column of the first row, or "" when there is no row. Raises like Rows.
  std::string Scalar(std::string_view sql);
  // Every row as texts (SQL NULL as ""). Raises EEdgeError "SQLite query prepare failed"
  // or "SQLite query failed".
  std::vector<std::vector<std::string>> Rows(std::string_view sql);
  // Prepares the first statement of `sql`. Raises EEdgeError "SQLite query prepare failed".
  TEdgeStatement Prepare(std::string_view sql);

  // An SQL string literal: Value in apostrophes, each apostrophe doubled. Raises
  // EEdgeError "SQLite value contains null" for a value holding the character 0.
  static std::string Quote(std::string_view value);
  // The lease name of a database path: "Global\VXEdgeRead-" + the SHA-256 (lower-case hex)
  // of the absolute, normalised, lower-cased path.
  static std::string DatabaseLeaseName(const std::filesystem::path& path);
  // Raises EEdgeError "SQLite runtime version mismatch" unless `runtimeVersion` is the
  // version of the SQLite headers this program was built with.
  static void CheckRuntimeVersion(int runtimeVersion);

 private:
  struct TCloser {
    void operator()(sqlite3* db) const noexcept;
  };

  void Configure(int64_t maxMB);

  std::unique_ptr<TNamedLock> FDatabaseLease;  // declared first: released after the close
  std::unique_ptr<sqlite3, TCloser> FDB;
};
