/*
 * Keeps an on-disk record of how far each funds task went, so a task is sent to billing at most
 * once. ExecuteOnce validates the grant and creates the claim and intent files exclusively. It
 * then calls Begin, publishes the actor, and syncs the folder. Only after that does it call Send,
 * then record the proof and the acknowledgement of a successful answer. An existing intent for the
 * task under any attempt key, or a claim that already exists, makes it return false without
 * sending. IsClaimed, SubmissionActor and IsAccepted read these files back through CheckedFile and
 * StrictProof, which ignore files that do not match the job's identity and form hash.
 */
#include "gateway/netfee/uFundsJournal.h"

#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/netfee/uBillingErrors.h"
#include "gateway/netfee/uFundsGrant.h"
#include "gateway/netfee/uNetfeeJob.h"
#include "platform/uFiles.h"
#include "platform/uProcess.h"

namespace fs = std::filesystem;

namespace {

// Answers longer than this get no proof. CheckedFile below refuses fact files larger than
// kFactFileBytes.
constexpr size_t kProofAnswerChars = 1048576;
constexpr uint64_t kFactFileBytes = 2048;

TJsonValue Text(std::string text) { return TJsonValue::String(std::move(text)); }

std::string Member(const TJsonValue& object, std::string_view name) { return object.GetString(name).value_or(""); }

// The names of one task's files, or nullopt when the job's identity cannot name them.
struct TTaskFiles {
  std::string Task;
  std::string Attempt;
  std::string FormHash;

  // Of checks only the task key, so the claim name works without an attempt. Intent-based files
  // also require HasAttempt.
  static std::optional<TTaskFiles> Of(const TJsonValue& job) {
    TTaskFiles files{Member(job, "task_no"), Member(job, "attempt_key"), Member(job, "form_hash")};
    if (!IsKey32(files.Task)) return std::nullopt;
    return files;
  }
  bool HasAttempt() const { return IsKey32(Attempt); }
  std::string Claim() const { return Task + ".once"; }
  // The name has 32 + 1 + 32 + 7 = 72 characters, which is the length ExecuteOnce scans for.
  std::string Intent() const { return Task + "-" + Attempt + ".intent"; }
};

bool IsHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The intent file is written without the form hash; the claim, actor, proof and ack files include
// it.
TJsonValue Identity(const TTaskFiles& files, bool withHash) {
  TJsonValue object = TJsonValue::Object();
  object.Add("task_no", Text(files.Task));
  object.Add("attempt_key", Text(files.Attempt));
  if (withHash) object.Add("form_hash", Text(files.FormHash));
  return object;
}

std::string ProofHash(const std::string& task, const std::string& attempt, const std::string& formHash,
                      const std::string& bodyHash, const std::string& code) {
  // The hash binds the identity, body hash, status 200, code text and data true. StrictProof
  // recomputes it from the stored fields.
  return Sha256Hex(task + "|" + attempt + "|" + formHash + "|" + bodyHash + "|200|" + code + "|true");
}

// Creates `path` new-only and writes and flushes `text`; false when it already exists.
bool CreateFlushed(TFileSystem& fs, const fs::path& path, const std::string& text, const char* unavailable,
                   const char* failed) {
  // An exclusive open that finds an existing entry yields no file and returns false. When a write
  // or sync fails, closing is attempted and its error ignored, then `failed` is raised.
  std::optional<TFileSystem::TFile> file;
  try {
    file = fs.OpenForWrite(path, TFileSystem::TOpenMode::Exclusive, /*ownerOnly=*/true);
  } catch (const std::exception&) {
    throw EJournalError(unavailable);
  }
  if (!file) return false;
  try {
    fs.Write(*file, text);
    fs.Sync(*file);
  } catch (const std::exception&) {
    try {
      fs.Close(*file);
    } catch (...) {
    }
    throw EJournalError(failed);
  }
  try {
    fs.Close(*file);
  } catch (const std::exception&) {
    throw EJournalError(failed);
  }
  return true;
}

}  // namespace

std::string NetfeeGatewayId(const std::string& netBarId, const std::string& computerName,
                            const std::string& backendSecret) {
  // Example: ids "A", "pc1" and secret "s" hash the text "A|pc1|s".
  return Sha256Hex(netBarId + "|" + computerName + "|" + backendSecret);
}

fs::path NetfeeJournalRoot(const fs::path& givenRoot, const std::string& gatewayId) {
  if (!givenRoot.empty()) return givenRoot;
  const fs::path data = ProgramDataDirectory();
  if (data.empty()) throw EJournalError("Missing durable journal location");
  return data / "VxnaNetfee" / gatewayId;
}

TFundsJournal::TFundsJournal(fs::path givenRoot, std::string gatewayId, TFileSystem& fs)
    : FGivenRoot(std::move(givenRoot)), FGatewayId(std::move(gatewayId)), FFs(fs) {}

// The path is recomputed on each call, so a failure to determine it surfaces at every use.
fs::path TFundsJournal::Root() const { return NetfeeJournalRoot(FGivenRoot, FGatewayId); }

bool TFundsJournal::IsSuccessAnswer(const TJsonValue& answer) {
  const auto code = answer.GetInt64("code");
  // {"code":0,"data":true} counts as success. {"code":200,"data":{}} and a missing code do not.
  return answer.IsObject() && code && (*code == 0 || *code == 200) && answer.GetBoolean("data") == true;
}

bool TFundsJournal::Exists(const fs::path& path) const {
  // Any kind of entry counts as existing, including a folder.
  return FFs.EntryKind(path) != TFileSystem::TEntryKind::Missing;
}

bool TFundsJournal::ExecuteOnce(const TJsonValue& grant, int64_t nowUnix, const TFundsSubmission& submission) {
  // Validation comes first, so a refused grant leaves no file behind.
  const std::string frozen = ValidateGrant(grant, nowUnix);
  const fs::path root = Root();
  if (root.empty()) throw EJournalError("Missing durable journal root");
  FFs.CreateFolder(root, /*ownerOnly=*/true);
  // Dereferencing is valid because ValidateGrant has already required a 32-character task_no.
  const TTaskFiles files = *TTaskFiles::Of(grant);

  // Any earlier intent of this task, whatever its attempt key, ends it here.
  for (const std::string& name : FFs.ListFolder(root))
    if (name.size() == 32 + 1 + 32 + 7 && name.starts_with(files.Task + "-") && name.ends_with(".intent")) return false;
  // Only one process can create the claim. The loser returns false and sends nothing.
  if (!CreateFlushed(FFs, root / files.Claim(), WriteJson(Identity(files, true)),
                     "Durable business task claim unavailable", "Durable business task claim failed"))
    return false;
  TJsonValue intent = Identity(files, false);
  intent.Add("state", Text("intent"));
  if (!CreateFlushed(FFs, root / files.Intent(), WriteJson(intent), "Durable funds intent unavailable",
                     "Durable funds intent failed"))
    return false;

  // If Begin raises, the claim and intent remain. Later runs therefore return false and never send
  // the task.
  const TJsonValue actor = submission.Begin();
  PublishActor(root, grant, actor);
  FFs.SyncFolder(root);  // claim, intent and actor are on the disk before anything is sent

  const std::string answer = submission.Send(*grant.Find("form"), frozen);
  try {
    // Send returns only status-200 answers, so 200 is passed. The callback may already have
    // written the proof, in which case this call only checks it.
    RecordProof(grant, 200, answer);
    const auto parsed = TryParseJson(answer);
    if (parsed && IsSuccessAnswer(*parsed))
      WriteOnce(root / (files.Intent() + ".ack"), WriteJson(Identity(files, true)));
  } catch (...) {
    try {
      FFs.SyncFolder(root);
    } catch (...) {
    }
    throw;
  }
  FFs.SyncFolder(root);
  return true;
}

void TFundsJournal::PublishActor(const fs::path& root, const TJsonValue& grant, const TJsonValue& actor) {
  const TTaskFiles files = *TTaskFiles::Of(grant);
  const fs::path intent = root / files.Intent();
  if (!Exists(intent)) throw EJournalError("Submission actor intent missing");
  const fs::path target = intent.string() + ".actor";
  // The first published actor is kept, and later publications do nothing.
  if (Exists(target)) return;
  TJsonValue record = Identity(files, true);
  record.Add("actor", CopyMembers(actor, {"user_id", "user_name", "merchant_id", "auth_mode", "service_login_id",
                                          "service_login_type", "protocol"}));
  // The record is written to a temporary file and renamed, so the actor file never appears half
  // written. A leftover temporary file from an interrupted run is removed first.
  const fs::path temporary = target.string() + ".tmp";
  try {
    FFs.Remove(temporary);  // what an interrupted publication left
    if (!CreateFlushed(FFs, temporary, WriteJson(record), "", "")) throw EJournalError("exists");
    FFs.Rename(temporary, target);
  } catch (const std::exception&) {
    throw EJournalError("Submission actor publication failed");
  }
}

void TFundsJournal::RecordProof(const TJsonValue& grant, int status, const std::string& answer) {
  // Failed, oversized or unsuccessful answers are ignored without raising. Only the identity and
  // file steps raise.
  if (status != 200 || CharCount(answer) > kProofAnswerChars) return;
  const auto parsed = TryParseJson(answer);
  if (!parsed || !IsSuccessAnswer(*parsed)) return;
  const fs::path root = Root();
  const auto files = TTaskFiles::Of(grant);
  if (root.empty() || !files || !files->HasAttempt() || !IsHex64(files->FormHash))
    throw EJournalError("Response proof identity refused");
  const fs::path intent = root / files->Intent();
  if (!Exists(intent)) throw EJournalError("Missing durable funds intent");
  const fs::path target = intent.string() + ".response";
  if (Exists(target)) {
    if (!StrictProof(target, grant)) throw EJournalError("Existing response proof differs");
    return;
  }
  const std::string bodyHash = Sha256Hex(answer);
  // "code" exists here because IsSuccessAnswer required it.
  const TJsonValue& code = *parsed->Find("code");
  TJsonValue proof = Identity(*files, true);
  proof.Add("body_hash", Text(bodyHash));
  proof.Add("http_status", TJsonValue::Int(status));
  proof.Add("code", code);
  proof.Add("data", TJsonValue::Boolean(true));
  proof.Add("proof_hash", Text(ProofHash(files->Task, files->Attempt, files->FormHash, bodyHash, *code.NumberText())));
  const fs::path temporary = intent.string() + ".response.tmp";
  // A leftover .response.tmp makes WriteOnce raise. IsAccepted still counts that temporary file as
  // a proof.
  WriteOnce(temporary, WriteJson(proof));
  try {
    FFs.Rename(temporary, target);
  } catch (const std::exception&) {
    throw EJournalError("Durable response rename failed");
  }
}

void TFundsJournal::WriteOnce(const fs::path& path, const std::string& text) {
  if (!CreateFlushed(FFs, path, text, "Durable acknowledgement unavailable", "Durable acknowledgement failed"))
    throw EJournalError("Durable acknowledgement unavailable");
}

// The file when it exists, has at most 2 048 bytes, is a JSON object naming the job's task
// and attempt, and carries the job's 64-character form hash.
std::optional<TJsonValue> TFundsJournal::CheckedFile(const fs::path& path, const TJsonValue& job) const {
  try {
    const auto size = FFs.FileSize(path);
    // Files that are missing, larger than 2048 bytes, unreadable, or do not match the job's task,
    // attempt or 64-character form hash give nullopt. Any exception does the same.
    if (!size || *size > kFactFileBytes) return std::nullopt;
    const auto text = FFs.ReadFile(path);
    if (!text) return std::nullopt;
    auto parsed = TryParseJson(*text);
    const std::string formHash = Member(job, "form_hash");
    if (!parsed || !parsed->IsObject() || parsed->GetString("task_no") != Member(job, "task_no") ||
        parsed->GetString("attempt_key") != Member(job, "attempt_key") || formHash.size() != 64 ||
        parsed->GetString("form_hash") != formHash)
      return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool TFundsJournal::StrictProof(const fs::path& path, const TJsonValue& job) const {
  const auto proof = CheckedFile(path, job);
  if (!proof || proof->GetInt64("http_status") != 200 || !IsSuccessAnswer(*proof)) return false;
  const std::string bodyHash = Member(*proof, "body_hash");
  if (!IsHex64(bodyHash)) return false;
  // IsSuccessAnswer has already required "code", so Find cannot return null.
  const std::string expected = ProofHash(Member(*proof, "task_no"), Member(*proof, "attempt_key"),
                                         Member(*proof, "form_hash"), bodyHash, *proof->Find("code")->NumberText());
  return proof->GetString("proof_hash") == expected;
}

bool TFundsJournal::IsClaimed(const TJsonValue& job) const {
  const auto files = TTaskFiles::Of(job);
  if (!files) return false;
  const fs::path root = Root();
  // An intent under this attempt or the task's claim counts as claimed. The claim alone covers
  // jobs without a valid attempt key.
  return (files->HasAttempt() && Exists(root / files->Intent())) || Exists(root / files->Claim());
}

std::optional<TJsonValue> TFundsJournal::SubmissionActor(const TJsonValue& job) const {
  const auto files = TTaskFiles::Of(job);
  if (!files || !files->HasAttempt()) return std::nullopt;
  const auto record = CheckedFile(Root() / (files->Intent() + ".actor"), job);
  if (!record) return std::nullopt;
  const TJsonValue* actor = record->GetObject("actor");
  if (actor == nullptr) return std::nullopt;
  return *actor;
}

bool TFundsJournal::IsAccepted(const TJsonValue& job) const {
  const auto files = TTaskFiles::Of(job);
  if (!files || !files->HasAttempt()) return false;
  const fs::path intent = Root() / files->Intent();
  // The task counts as accepted with a strict proof, its temporary copy, or a matching
  // acknowledgement file.
  return StrictProof(intent.string() + ".response", job) || StrictProof(intent.string() + ".response.tmp", job) ||
         CheckedFile(intent.string() + ".ack", job).has_value();
}
