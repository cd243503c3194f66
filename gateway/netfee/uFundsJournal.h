#pragma once
// The exactly-once journal of funds operations: a folder of small files that proves, step
// by step, how far the execution of each granted task went, so that a task is submitted to
// the billing system at most once across crashes, restarts, repeated deliveries and a
// second gateway process on the same folder.
//
// Files per task T and attempt key A (I = T + "-" + A + ".intent"):
//   T.once         the claim: {"task_no","attempt_key","form_hash"}, created exclusively
//   I              the intent: {"task_no","attempt_key","state":"intent"}, created exclusively
//   I.actor        who submits: {"task_no","attempt_key","form_hash","actor":{...}}
//   I.response     the acceptance proof of a successful billing answer
//   I.ack          {"task_no","attempt_key","form_hash"} after a successful answer
// A later file implies the earlier ones; the gateway never removes any of them. An intent
// without a proof means "submitted or possibly submitted": the cloud settles it by
// reconciliation, and the task is never submitted again.
//
// Durability: every file is flushed when written; the folder is flushed once before the
// submission (making claim, intent and actor durable together) and once after the answer
// (proof and acknowledgement). All file calls go through the given TFileSystem.
//
// Used only from the net-fee job thread: not safe for concurrent use of one object, but
// exclusive creation keeps two processes on one folder apart.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/uJson.h"
#include "gateway/netfee/uNetfeeChecks.h"
#include "platform/uFileSystem.h"

// The journal folder: `givenRoot` when not empty, else <ProgramData>/VxnaNetfee/<gatewayId>.
// Raises EJournalError "Missing durable journal location" when neither can be determined.
std::filesystem::path NetfeeJournalRoot(const std::filesystem::path& givenRoot, const std::string& gatewayId);
// The gateway id of the net-fee journal and exchange: lower-case hex SHA-256 of
// NetBarId + "|" + computer name + "|" + BackendClientSecret.
std::string NetfeeGatewayId(const std::string& netBarId, const std::string& computerName,
                            const std::string& backendSecret);

// What a submission does once the journal allows it.
struct TFundsSubmission {
  // Called after the claim and intent were written and before anything is sent; returns
  // the submitting actor (an object) or raises to stop the submission (nothing is sent).
  std::function<TJsonValue()> Begin;
  // Sends the frozen form text and returns the billing answer text (status 200 only).
  std::function<std::string(const TJsonValue& form, const std::string& frozenText)> Send;
};

class TFundsJournal : public TNetfeeJournalFacts {
 public:
  TFundsJournal(std::filesystem::path givenRoot, std::string gatewayId, TFileSystem& fs = DefaultFileSystem());

  // The folder, determined anew on every call (see NetfeeJournalRoot).
  std::filesystem::path Root() const;
  TFileSystem& FileSystem() const { return FFs; }

  // The exactly-once protocol. Validates the grant at `nowUnix` (EFundsGrantError), then:
  // returns false without sending when the task has any intent (with any attempt key) or
  // its claim or this intent already exists; otherwise claims it, writes the intent, calls
  // Begin, publishes the actor file, flushes the folder, calls Send, records the proof of a
  // successful answer and its acknowledgement, and returns true. Journal failures raise
  // EJournalError with the step's text ("Durable business task claim unavailable", ...).
  bool ExecuteOnce(const TJsonValue& grant, int64_t nowUnix, const TFundsSubmission& submission);

  // The acceptance proof of a billing answer: written (via I.response.tmp and a rename)
  // only for status 200 with a successful JSON answer of at most 1 048 576 characters; an
  // existing proof must pass the strict check ("Existing response proof differs").
  void RecordProof(const TJsonValue& grant, int status, const std::string& answer);

  // Creates `path` new-only, writes `text` and flushes it ("Durable acknowledgement
  // unavailable" when it cannot be created or exists, "Durable acknowledgement failed").
  void WriteOnce(const std::filesystem::path& path, const std::string& text);

  // TNetfeeJournalFacts. Jobs whose "task_no" (and, for the attempt's files,
  // "attempt_key") are not 32 lower-case hex characters name no file: false / nullopt.
  bool IsClaimed(const TJsonValue& job) const override;
  std::optional<TJsonValue> SubmissionActor(const TJsonValue& job) const override;
  bool IsAccepted(const TJsonValue& job) const override;

  // A billing answer counts as a success: a JSON object with "code" 0 or 200 and "data" true.
  static bool IsSuccessAnswer(const TJsonValue& answer);

 private:
  void PublishActor(const std::filesystem::path& root, const TJsonValue& grant, const TJsonValue& actor);
  bool Exists(const std::filesystem::path& path) const;
  std::optional<TJsonValue> CheckedFile(const std::filesystem::path& path, const TJsonValue& job) const;
  bool StrictProof(const std::filesystem::path& path, const TJsonValue& job) const;

  const std::filesystem::path FGivenRoot;
  const std::string FGatewayId;
  TFileSystem& FFs;
};
