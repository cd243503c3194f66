#pragma once
// Two durable stores beside the funds journal, in its folder:
//   "reports-v3"  the outbox: every execution report until the cloud acknowledges it, one
//                 file <report_id>.report each, report_id being the SHA-256 of the report
//                 without its "report_id" member (which the file carries last);
//   "grants-v3"   one immutable record <task_no>-<attempt_key>.grant of every funds grant
//                 received.
// Files are only ever published whole (written beside the target, flushed, renamed); a
// damaged or foreign report file is renamed aside to <name>.broken-<32 hex> and never sent.
//
// Used only from the net-fee job thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/uJson.h"
#include "gateway/netfee/uFundsJournal.h"
#include "platform/uFileSystem.h"

// How many reports the outbox holds at most.
inline constexpr size_t kOutboxReportLimit = 128;
// The largest report, in characters (text) and bytes (file).
inline constexpr size_t kOutboxReportChars = 1048576;

class TNetfeeOutbox {
 public:
  // When a file was created; tests replace it to make two files the same age.
  using TCreationTime =
      std::function<std::optional<std::chrono::system_clock::time_point>(const std::filesystem::path&)>;

  // Works below `journal`'s folder, through its file system.
  explicit TNetfeeOutbox(const TFundsJournal& journal, TCreationTime creationTime = {});

  // Queues a report (a JSON object text of at most 1 048 576 characters whose "task_no",
  // "phase", "attempt_key" and "query_seq" identify it). The same report queued again
  // leaves the one file. Raises EJournalError "Execution report size refused", "... JSON
  // refused", "... identity refused", "Execution report queue limit" (128 queued), or a
  // publication failure.
  void EnqueueReport(const std::string& report);
  // The oldest valid queued report (creation time, ties by path), or "" when none.
  std::string NextReport();
  // Deletes the next report when `ack` names it ("report_id", "task_no", "phase",
  // "attempt_key", "query_seq" (-1 when absent, matching a report's 0 when absent));
  // returns whether it did. "Execution report acknowledgement failed" when the file stays.
  bool AckReport(const TJsonValue& ack);
  // Keeps the record of a received grant (validated at `nowUnix` first, EFundsGrantError);
  // "Received grant identity refused", or "Received grant immutable fields changed" when
  // the task and attempt were received before with other content.
  void StoreGrant(const TJsonValue& grant, int64_t nowUnix);

  // Publishes `text` at `path` unless it already holds exactly that, setting a different
  // file aside first ("Corrupt journal cannot be isolated", "Journal atomic publication
  // failed").
  void PublishAtomically(const std::filesystem::path& path, const std::string& text);
  // Renames an existing file to <path>.broken-<32 upper-case hex> and flushes the folder.
  void IsolateBroken(const std::filesystem::path& path);

  std::filesystem::path ReportsFolder() const;
  std::filesystem::path GrantsFolder() const;

 private:
  struct TLoaded;
  std::vector<TLoaded> LoadReports();
  std::optional<TLoaded> LoadReport(const std::filesystem::path& path);

  const TFundsJournal& FJournal;
  TFileSystem& FFs;
  const TCreationTime FCreationTime;
};

// The identity and id of a report text: the serialisation (with "report_id" last) of a
// valid report, or EJournalError with the reason.
std::string NormalisedReport(const std::string& report, std::string* reportId = nullptr);
