/*
 * Supplies defaults for the window environment's worker factory, elevation check and redaction
 * callbacks, leaving any member already set untouched so a caller can inject its own before
 * installing. The worker factory returns an adapter that forwards each IControlJobs call straight
 * to a TControlWorker it owns.
 */
#include "control/uControlCoreBridge.h"

#include "control/uControlLogs.h"
#include "control/uControlMain.h"
#include "control/uControlWorker.h"
#include "platform/uServiceControl.h"

namespace {

// The window's view of the worker.
class TWorkerJobs final : public IControlJobs {
 public:
  explicit TWorkerJobs(const std::filesystem::path& directory) : FWorker(directory) {}
  bool Submit(const std::string& job, const std::string& query, const std::string& logName, int page) override {
    return FWorker.Submit(TControlJob{job, query, logName, page});
  }
  std::string TakeResult() override { return FWorker.TakeResult(); }
  bool Busy() const override { return FWorker.Busy(); }
  bool Mutating() const override { return FWorker.Mutating(); }

 private:
  TControlWorker FWorker;
};

}  // namespace

void InstallControlCore(TControlFormEnvironment& environment) {
  // Each member is checked on its own, so an environment that set only some of them keeps those
  // and receives defaults for the rest.
  if (!environment.CreateWorker)
    environment.CreateWorker = [](const std::filesystem::path& directory) -> std::unique_ptr<IControlJobs> {
      return std::make_unique<TWorkerJobs>(directory);
    };
  if (!environment.IsElevated) environment.IsElevated = [] { return IsElevated(); };
  if (!environment.Redact) environment.Redact = [](const std::string& text) { return RedactText(text); };
}

std::string ControlRedact(const std::string& text) { return RedactText(text); }
