// A test program for crash safety of funds execution: executes one grant against a billing
// API and, when asked, dies by SIGKILL right after one step of the journal, exactly where
// a power cut or a killed service would stop it.
//
//   orvane-funds-crash <journal folder> <billing API root> <CA file> <grant file> <step> <report file>
//
// <step>: "claim" (claim file written), "intent" (intent written), "actor" (actor file
// published), "answer" (billing answer received, proof not yet written), "proof" (proof
// published), or "none" (run to the end and write the execution report to <report file>).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "core/uJson.h"
#include "gateway/netfee/uFundsExecution.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {

// Forwards every call and kills the process right after the chosen step.
class TKillingFileSystem : public TFileSystemWrapper {
 public:
  TKillingFileSystem(std::string step) : TFileSystemWrapper(DefaultFileSystem()), FStep(std::move(step)) {}

  std::optional<TFile> OpenForWrite(const fs::path& path, TOpenMode mode, bool ownerOnly) override {
    if (FStep == "answer" && path.string().ends_with(".response.tmp")) Die();
    return TFileSystemWrapper::OpenForWrite(path, mode, ownerOnly);
  }
  void Close(const TFile& file) override {
    TFileSystemWrapper::Close(file);
    if ((FStep == "claim" && file.Path.string().ends_with(".once")) ||
        (FStep == "intent" && file.Path.string().ends_with(".intent")))
      Die();
  }
  void Rename(const fs::path& from, const fs::path& to) override {
    TFileSystemWrapper::Rename(from, to);
    if ((FStep == "actor" && to.string().ends_with(".actor")) ||
        (FStep == "proof" && to.string().ends_with(".response")))
      Die();
  }

 private:
  static void Die() { ::kill(::getpid(), SIGKILL); }
  const std::string FStep;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s <journal> <api root> <ca file> <grant file> <step> <report file>\n", argv[0]);
    return 2;
  }
  try {
    const TJsonValue grant = ParseJson(ReadWholeFile(argv[4]).value_or(""));
    TKillingFileSystem fs(argv[5]);
    TBillingSettings settings;
    settings.ApiRoot = argv[2];
    settings.ExtraCaFile = argv[3];
    TBillingClient client(settings);
    TFundsJournal journal(argv[1], "crash-test", fs);
    TNetfeeChecks checks(client, journal, [] { return false; });
    TFundsExecutor executor(client, checks, journal, [] { return false; });
    const std::string report = executor.ExecuteFunds(grant);
    std::ofstream(argv[6], std::ios::binary) << report;
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
