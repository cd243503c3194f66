#include "gateway/edge/uEdgeSqlite.h"

#include <sqlite3.h>

#include "core/uCrypto.h"
#include "core/uText.h"
#include "platform/uFiles.h"
#include "platform/uNamedLock.h"

namespace fs = std::filesystem;

namespace {

// The full path as one spelling: absolute, without "." and ".." segments, doubled or
// trailing separators.
fs::path NormalizeDatabasePath(const fs::path& path) {
  // absolute() resolves a relative path against the current directory and lexically_normal folds
  // ".", ".." and doubled separators, but a trailing separator survives as an empty filename:
  // "dir/read-model.db/" still has no filename here.
  fs::path normal = fs::absolute(path).lexically_normal();
  // That trailing-separator form is cut back to its parent, so "dir/read-model.db/" becomes
  // "dir/read-model.db"; a bare root such as "/" keeps its separator.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

// The handle can be null when opening failed before a connection existed, so no null is passed to
// sqlite3_errmsg.
std::string ErrorMessage(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

[[noreturn]] void RaiseOperationFailed(sqlite3* db) {
  throw EEdgeError("SQLite operation failed: " + ErrorMessage(db));
}

}  // namespace

// ---- TEdgeStatement ----

TEdgeStatement::TEdgeStatement(TEdgeStatement&& other) noexcept : FDB(other.FDB), FStatement(other.FStatement) {
  // The source keeps its database pointer but loses the statement, so its destructor finalises
  // null, which SQLite treats as a no-op.
  other.FStatement = nullptr;
}

TEdgeStatement::~TEdgeStatement() { sqlite3_finalize(FStatement); }

void TEdgeStatement::BindText(int index, std::string_view utf8) {
  // SQLITE_STATIC makes SQLite read the caller's bytes in place, and the 64-bit length means the
  // text needs no terminating zero.
  if (sqlite3_bind_text64(FStatement, index, utf8.data(), utf8.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
    RaiseOperationFailed(FDB);
}

void TEdgeStatement::BindInt64(int index, int64_t value) {
  if (sqlite3_bind_int64(FStatement, index, value) != SQLITE_OK) RaiseOperationFailed(FDB);
}

bool TEdgeStatement::Step() {
  const int result = sqlite3_step(FStatement);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  // Unlike Run, this error carries no SQLite message; a lock still busy after the 3 s time-out
  // also ends here.
  throw EEdgeError("SQLite query failed");
}

void TEdgeStatement::Run() {
  // The scope resets the statement on return and on throw, so a failed run never leaves it
  // mid-step or holding bound text.
  TEdgeStatementScope scope(*this);
  for (;;) {
    const int result = sqlite3_step(FStatement);
    if (result == SQLITE_DONE) return;
    if (result != SQLITE_ROW) RaiseOperationFailed(FDB);
  }
}

std::string_view TEdgeStatement::TextView(int column) const {
  // Text is fetched before the byte count so the count is for the UTF-8 form; a SQL NULL gives a
  // null pointer and so an empty view.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FStatement, column));
  if (!text) return {};
  return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(FStatement, column)));
}

int64_t TEdgeStatement::Int64(int column) const { return sqlite3_column_int64(FStatement, column); }

int TEdgeStatement::ColumnCount() const { return sqlite3_column_count(FStatement); }

void TEdgeStatement::Reset() noexcept {
  sqlite3_reset(FStatement);
  // Clearing the bindings sets them to NULL, so SQLite no longer points at text bound with
  // BindText.
  sqlite3_clear_bindings(FStatement);
}

// ---- TEdgeSqlite ----

void TEdgeSqlite::TCloser::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

void TEdgeSqlite::CheckRuntimeVersion(int runtimeVersion) {
  if (runtimeVersion != SQLITE_VERSION_NUMBER) throw EEdgeError("SQLite runtime version mismatch");
}

std::string TEdgeSqlite::DatabaseLeaseName(const fs::path& path) {
  // Lower-casing makes "C:\Data\read-model.db" and "c:\data\READ-MODEL.db" hash to the same name
  // and so share one lease.
  return "Global\\VXEdgeRead-" + Sha256Hex(LowerAscii(NormalizeDatabasePath(path).string()));
}

TEdgeSqlite::TEdgeSqlite(const fs::path& databasePath, int64_t maxMB, TFileSystem& fs) {
  CheckRuntimeVersion(sqlite3_libversion_number());
  if (maxMB < kEdgeMinMaxMB || maxMB > kEdgeMaxMaxMB) throw EEdgeError("SQLite disk budget invalid");

  const fs::path path = NormalizeDatabasePath(databasePath);
  // The lease is taken before the folder or file is touched, so a second owner is refused without
  // opening the database.
  FDatabaseLease = std::make_unique<TNamedLock>(DatabaseLeaseName(path));
  if (!FDatabaseLease->TryAcquire()) throw EEdgeError("SQLite cache already owned by another gateway");

  CreateOwnerOnlyDirectory(path.parent_path(), fs);

  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.string().c_str(), &db,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // sqlite3_open_v2 can hand back a handle even when it fails, and that handle still has to be
  // closed.
  FDB.reset(db);  // closed on every failure below, also when the open itself failed
  if (opened != SQLITE_OK) throw EEdgeError("SQLite database open failed");
  Configure(maxMB);
}

TEdgeSqlite::~TEdgeSqlite() {
  // Errors are ignored here since a destructor must not throw; the handle closes next and the
  // lease after it, by member order.
  if (FDB) sqlite3_exec(FDB.get(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
}

void TEdgeSqlite::Configure(int64_t maxMB) {
  Exec("PRAGMA trusted_schema=OFF; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=3000;");
  // The page limit below assumes 4096-byte pages: maxMB 16 gives max_page_count 16 * 256 = 4096
  // pages, 16 MiB.
  if (Scalar("PRAGMA page_size") != "4096") throw EEdgeError("SQLite page size mismatch");
  Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=256;");
  Exec("PRAGMA journal_size_limit=4194304; PRAGMA max_page_count=" + std::to_string(maxMB * kEdgePagesPerMB));
  // quick_check(1) stops at the first problem found, so any result other than "ok" is refused.
  if (Scalar("PRAGMA quick_check(1)") != "ok") throw EEdgeError("SQLite quick check failed");
}

void TEdgeSqlite::Exec(const std::string& sql) {
  if (sqlite3_exec(FDB.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) RaiseOperationFailed(FDB.get());
}

TEdgeStatement TEdgeSqlite::Prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed explicitly and only the first statement is compiled; SQL with no
  // statement yields a null handle and is refused.
  const int result = sqlite3_prepare_v2(FDB.get(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (result != SQLITE_OK || !statement) {
    sqlite3_finalize(statement);
    throw EEdgeError("SQLite query prepare failed");
  }
  return TEdgeStatement(FDB.get(), statement);
}

std::vector<std::vector<std::string>> TEdgeSqlite::Rows(std::string_view sql) {
  TEdgeStatement statement = Prepare(sql);
  std::vector<std::vector<std::string>> rows;
  while (statement.Step()) {
    auto& row = rows.emplace_back();
    // Each column is copied because a text view is invalidated by the next Step.
    for (int column = 0; column < statement.ColumnCount(); ++column) row.push_back(statement.Text(column));
  }
  return rows;
}

std::string TEdgeSqlite::Scalar(std::string_view sql) {
  const auto rows = Rows(sql);
  return rows.empty() || rows.front().empty() ? std::string() : rows.front().front();
}

std::string TEdgeSqlite::Quote(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) throw EEdgeError("SQLite value contains null");
  // For example it's becomes 'it''s'; a NUL is refused above because Exec passes c_str(), which
  // would cut the text at that byte.
  return "'" + ReplaceAll(std::string(value), "'", "''") + "'";
}
