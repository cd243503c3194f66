// The worker's job cycle: one job at a time, one result taken once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "control/uControlWorker.h"
#include "core/uJson.h"

namespace {

// A worker whose job waits until the test releases it.
class TGatedWorker : public TControlWorker {
 public:
  TGatedWorker() : TControlWorker(".") {}
  // Release comes before StopThread, so a job still waiting at the gate can return instead of
  // being left blocked.
  ~TGatedWorker() override {
    Release();
    StopThread();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(FGateLock);
    FOpen = true;
    FGate.notify_all();
  }
  std::string FailWith;

 protected:
  // Each job waits for one Release and then closes the gate again, so each Release lets one job
  // through. If FailWith is set the job throws it; otherwise the job echoes its Job and its Query.
  TControlResult RunJob(const TControlJob& job) override {
    std::unique_lock<std::mutex> lock(FGateLock);
    FGate.wait(lock, [this] { return FOpen; });
    FOpen = false;
    if (!FailWith.empty()) throw EOrvane(FailWith);
    TControlResult result;
    result.Job = job.Job;
    result.Operation = "done " + job.Query;
    return result;
  }

 private:
  std::mutex FGateLock;
  std::condition_variable FGate;
  bool FOpen = false;
};

// Tries up to 1000 times, 5 ms apart, for about 5 s in all. Returns an empty string if no result
// appears.
std::string WaitForResult(TControlWorker& worker) {
  for (int i = 0; i < 1000; ++i) {
    std::string result = worker.TakeResult();
    if (!result.empty()) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "";
}

}  // namespace

TEST(ControlWorkerTest, OneJobAtATimeAndEachResultTakenOnce) {
  TGatedWorker worker;
  EXPECT_FALSE(worker.Busy());
  EXPECT_EQ(worker.TakeResult(), "");
  // A "stop" job counts as mutating; the "poll" job below does not.
  ASSERT_TRUE(worker.Submit({"stop", "first", "", 1}));
  EXPECT_TRUE(worker.Busy());
  EXPECT_TRUE(worker.Mutating());
  // A second submit is refused while the first job runs.
  EXPECT_FALSE(worker.Submit({"poll", "second", "", 1}));  // busy

  worker.Release();
  for (int i = 0; i < 1000 && worker.Busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(worker.Busy());
  EXPECT_FALSE(worker.Submit({"poll", "third", "", 1}));  // the result has not been taken
  // Only job and operation are written, because every other member of the result is unset.
  EXPECT_EQ(worker.TakeResult(), R"({"job":"stop","operation":"done first"})");
  // A result can be taken only once; a second take returns an empty string.
  EXPECT_EQ(worker.TakeResult(), "");

  ASSERT_TRUE(worker.Submit({"poll", "fourth", "", 1}));
  EXPECT_TRUE(worker.Busy());
  EXPECT_FALSE(worker.Mutating());
  worker.Release();
  EXPECT_EQ(WaitForResult(worker), R"({"job":"poll","operation":"done fourth"})");
}

TEST(ControlWorkerTest, AFailedJobYieldsOnlyItsRedactedError) {
  TGatedWorker worker;
  // The token value in this message is hidden when the error is reported.
  worker.FailWith = "请求失败 token=abcdef123456";
  ASSERT_TRUE(worker.Submit({"start", "", "", 1}));
  worker.Release();
  const TControlResult result = ParseControlResult(WaitForResult(worker));
  ASSERT_TRUE(result.Error.has_value());
  EXPECT_EQ(*result.Error, "请求失败 token=[已隐藏]");
  EXPECT_FALSE(result.Service.has_value());
  // A failed job keeps only its error. Job stays empty and no service view is attached.
  EXPECT_EQ(result.Job, "");
}

TEST(ControlWorkerTest, ResultsRoundTripWithTheirMembersInOrder) {
  TControlResult result;
  result.Job = "poll";
  result.Service = TControlServiceView{"运行中", "orvanesvc", 42, 4, true, true};
  result.InstanceLast = "上次登记记录：\r\nx";
  result.Status = ParseJson(R"({"ok":true,"n":1.50})");
  result.Logs = "line";
  const std::string json = WriteControlResult(result);
  // The object starts with job and then service, and its members are written in a fixed order.
  EXPECT_EQ(json.find(R"({"job":"poll","service":{"text":")"), 0u) << json;
  EXPECT_LT(json.find("\"instance_last\""), json.find("\"status\"")) << json;
  EXPECT_LT(json.find("\"status\""), json.find("\"logs\"")) << json;
  // The status JSON is written as it was parsed, so 1.50 stays 1.50.
  EXPECT_NE(json.find(R"("status":{"ok":true,"n":1.50})"), std::string::npos) << json;
  // Characters outside ASCII are escaped, so every byte of the output is below 128.
  for (char c : json) EXPECT_LT(static_cast<unsigned char>(c), 128);
  const TControlResult back = ParseControlResult(json);
  EXPECT_EQ(back.Service->Name, "orvanesvc");
  EXPECT_EQ(back.Service->Pid, 42);
  // Parsing restores the CRLF and the Chinese text exactly, and members that were unset stay
  // absent.
  EXPECT_EQ(back.InstanceLast, result.InstanceLast);
  EXPECT_FALSE(back.StatusError.has_value());
  EXPECT_FALSE(back.Operation.has_value());
}
