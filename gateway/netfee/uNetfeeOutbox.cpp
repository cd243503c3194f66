/*
 * Keeps a folder queue of execution reports bound for the cloud, plus a store of received funds
 * grants, under the funds journal root. EnqueueReport normalises a report, names its file after
 * the report id and publishes it. NextReport and AckReport both reload the folder, order the
 * reports by creation time and then path, and act on the oldest. A report file that fails to load
 * is renamed aside with a .broken- suffix. Each grant is written once per task and attempt, and a
 * later differing copy is refused.
 */
#include "gateway/netfee/uNetfeeOutbox.h"

#include <algorithm>
#include <array>

#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/netfee/uBillingErrors.h"
#include "gateway/netfee/uFundsGrant.h"
#include "gateway/netfee/uNetfeeJob.h"
#include "platform/uFileTimes.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReportSuffix = ".report";
// A report's phase must be one of these four names.
constexpr std::array<std::string_view, 4> kReportPhases = {"resolve", "preflight", "balance_check", "result"};

void Require(bool ok, const char* message) {
  if (!ok) throw EJournalError(message);
}

// Only lowercase hex is accepted, so an uppercase id is refused.
bool IsHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// attempt_key may be absent, empty or a valid key. query_seq may be absent; otherwise it must be a
// non-negative integer.
bool HasReportIdentity(const TJsonValue& report) {
  const auto task = report.GetString("task_no");
  if (!task || !IsKey32(*task)) return false;
  const std::string phase = report.GetString("phase").value_or("");
  if (std::find(kReportPhases.begin(), kReportPhases.end(), phase) == kReportPhases.end()) return false;
  if (const TJsonValue* attempt = report.Find("attempt_key")) {
    const auto text = attempt->AsString();
    if (!text || !(text->empty() || IsKey32(*text))) return false;
  }
  if (const TJsonValue* seq = report.Find("query_seq")) {
    const auto value = seq->AsInt64();
    if (!value || *value < 0) return false;
  }
  return true;
}

// The report's id: the SHA-256 of its text without "report_id".
std::string ReportId(TJsonValue report) {
  // The member is removed first so the id does not depend on any report_id already present;
  // normalising an already normalised report gives the same id.
  report.Remove("report_id");
  return Sha256Hex(WriteJson(report));
}

// What the report and an acknowledgement must agree on.
std::string IdentityText(const TJsonValue& object, std::string_view name) {
  const TJsonValue* value = object.Find(name);
  // Absent and empty text both give "". Any non-string value gives the marker, so a number never
  // matches an absent member.
  return value == nullptr ? "" : value->AsString().value_or("\x01");
}

}  // namespace

std::string NormalisedReport(const std::string& report, std::string* reportId) {
  // This counts UTF-8 characters, while LoadReport applies the same limit to the file's byte size.
  Require(CharCount(report) <= kOutboxReportChars, "Execution report size refused");
  auto parsed = TryParseJson(report);
  Require(parsed && parsed->IsObject(), "Execution report JSON refused");
  Require(HasReportIdentity(*parsed), "Execution report identity refused");
  const std::string id = ReportId(*parsed);
  // Removing and then adding moves report_id to the end of the object.
  parsed->Remove("report_id");
  parsed->Add("report_id", TJsonValue::String(id));
  if (reportId != nullptr) *reportId = id;
  return WriteJson(*parsed);
}

struct TNetfeeOutbox::TLoaded {
  fs::path Path;
  std::string Text;
  TJsonValue Report;
  std::chrono::system_clock::time_point Created;
};

// When no creationTime function is given, the platform's FileCreationTime is used.
TNetfeeOutbox::TNetfeeOutbox(const TFundsJournal& journal, TCreationTime creationTime)
    : FJournal(journal),
      FFs(journal.FileSystem()),
      FCreationTime(creationTime ? std::move(creationTime) : TCreationTime(FileCreationTime)) {}

fs::path TNetfeeOutbox::ReportsFolder() const { return FJournal.Root() / "reports-v3"; }
fs::path TNetfeeOutbox::GrantsFolder() const { return FJournal.Root() / "grants-v3"; }

// A missing path is left alone. Otherwise the file is renamed with a random uppercase suffix, and
// the folder is synced so the rename lasts.
void TNetfeeOutbox::IsolateBroken(const fs::path& path) {
  if (FFs.EntryKind(path) == TFileSystem::TEntryKind::Missing) return;
  FFs.Rename(path, path.string() + ".broken-" + UpperAscii(NewGuidHex()));
  FFs.SyncFolder(path.parent_path());
}

// If the existing content is identical, the method returns early. Content that differs or cannot
// be read is renamed aside first; if the file still exists afterwards, publication is refused.
void TNetfeeOutbox::PublishAtomically(const fs::path& path, const std::string& text) {
  if (FFs.EntryKind(path) != TFileSystem::TEntryKind::Missing) {
    std::optional<std::string> existing;
    try {
      existing = FFs.ReadFile(path);
    } catch (const std::exception&) {
    }
    if (existing == text) return;
    try {
      IsolateBroken(path);
    } catch (const std::exception&) {
    }
    Require(FFs.EntryKind(path) == TFileSystem::TEntryKind::Missing, "Corrupt journal cannot be isolated");
  }
  // A failed publish still counts as success when the file now holds exactly the intended text.
  try {
    PublishFileAtomic(path, text, /*ownerOnly=*/true, FFs);
  } catch (const std::exception&) {
    std::optional<std::string> now;
    try {
      now = FFs.ReadFile(path);
    } catch (const std::exception&) {
    }
    Require(now == text, "Journal atomic publication failed");
  }
}

std::optional<TNetfeeOutbox::TLoaded> TNetfeeOutbox::LoadReport(const fs::path& path) {
  try {
    const auto size = FFs.FileSize(path);
    Require(size && *size <= kOutboxReportChars, "Oversized report");
    auto text = FFs.ReadFile(path);
    Require(text.has_value(), "Missing report");
    auto parsed = TryParseJson(*text);
    Require(parsed && parsed->IsObject() && HasReportIdentity(*parsed), "Execution report identity refused");
    const std::string id = parsed->GetString("report_id").value_or("");
    // The id must be 64 lowercase hex characters, recompute to itself and match the file name. An
    // edited or renamed file fails and is isolated.
    Require(IsHex64(id) && id == ReportId(*parsed) && path.filename().string() == id + std::string(kReportSuffix),
            "Execution report identity refused");
    // A report whose creation time is unknown sorts after every dated one.
    const auto created = FCreationTime(path);
    return TLoaded{path, std::move(*text), std::move(*parsed),
                   created.value_or(std::chrono::system_clock::time_point::max())};
  } catch (const std::exception&) {
    try {
      IsolateBroken(path);
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
}

std::vector<TNetfeeOutbox::TLoaded> TNetfeeOutbox::LoadReports() {
  std::vector<TLoaded> reports;
  const fs::path folder = ReportsFolder();
  for (const std::string& name : FFs.ListFolder(folder)) {
    if (!name.ends_with(kReportSuffix)) continue;
    if (auto loaded = LoadReport(folder / name)) reports.push_back(std::move(*loaded));
  }
  // Oldest first; equal creation times fall back to path order, so the head of the queue is
  // deterministic.
  std::sort(reports.begin(), reports.end(), [](const TLoaded& a, const TLoaded& b) {
    if (a.Created != b.Created) return a.Created < b.Created;
    return a.Path.string() < b.Path.string();
  });
  return reports;
}

void TNetfeeOutbox::EnqueueReport(const std::string& report) {
  std::string id;
  const std::string text = NormalisedReport(report, &id);
  const fs::path folder = ReportsFolder();
  const fs::path target = folder / (id + std::string(kReportSuffix));
  // An identical file already in place counts as already queued. Otherwise the queue limit is
  // checked before writing.
  if (FFs.EntryKind(target) != TFileSystem::TEntryKind::Missing) {
    const auto queued = LoadReport(target);
    if (queued && queued->Text == text) return;
  }
  // The limit counts only reports that load; broken ones were renamed aside during loading.
  Require(LoadReports().size() < kOutboxReportLimit, "Execution report queue limit");
  FFs.CreateFolder(folder, /*ownerOnly=*/true);
  PublishAtomically(target, text);
}

std::string TNetfeeOutbox::NextReport() {
  auto reports = LoadReports();
  return reports.empty() ? std::string() : std::move(reports.front().Text);
}

// Only the head report can be acknowledged. An ack for any other report returns false and changes
// nothing.
bool TNetfeeOutbox::AckReport(const TJsonValue& ack) {
  if (!ack.IsObject()) return false;
  const auto reports = LoadReports();
  if (reports.empty()) return false;
  const TLoaded& current = reports.front();
  for (const char* name : {"report_id", "task_no", "phase", "attempt_key"})
    if (IdentityText(ack, name) != IdentityText(current.Report, name)) return false;
  const TJsonValue* ackSeq = ack.Find("query_seq");
  // A missing query_seq on the ack becomes -1 and a non-integer becomes -2, while a missing report
  // value becomes 0. For example, a report with query_seq 3 needs an ack of 3, and a report
  // without query_seq matches only an ack of 0.
  const int64_t ackValue = ackSeq == nullptr ? -1 : ackSeq->AsInt64().value_or(-2);
  if (ackValue != current.Report.GetInt64("query_seq").value_or(0)) return false;
  try {
    // A failed removal raises EJournalError, so the caller does not treat the report as gone.
    FFs.Remove(current.Path);
  } catch (const std::exception&) {
    throw EJournalError("Execution report acknowledgement failed");
  }
  return true;
}

void TNetfeeOutbox::StoreGrant(const TJsonValue& grant, int64_t nowUnix) {
  // ValidateGrant returns the frozen form text, which is stored as form_json.
  const std::string frozen = ValidateGrant(grant, nowUnix);
  const std::string task = JobText(grant, "task_no");
  const std::string attempt = JobText(grant, "attempt_key");
  Require(IsKey32(task) && IsKey32(attempt) && grant.GetString("writer_version") == kFundsWriterVersion,
          "Received grant identity refused");
  TJsonValue record = CopyMembers(
      grant, {"task_no", "attempt_key", "form_hash", "revision", "merchant_id", "member_id", "source_kind", "operation",
              "auth_mode", "wallet_epoch", "preparation_id", "writer_version", "principal_accounting"});
  record.Add("form_json", TJsonValue::String(frozen));
  const std::string text = WriteJson(record);
  const fs::path folder = GrantsFolder();
  // There is one grant file per task and attempt key.
  const fs::path target = folder / (task + "-" + attempt + ".grant");
  // Storing the same grant again does nothing. Different content for the same task and attempt
  // raises an error.
  if (FFs.EntryKind(target) != TFileSystem::TEntryKind::Missing) {
    Require(FFs.ReadFile(target) == text, "Received grant immutable fields changed");
    return;
  }
  FFs.CreateFolder(folder, /*ownerOnly=*/true);
  PublishAtomically(target, text);
}
