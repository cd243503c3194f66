#pragma once
// The gateway as a service: start loads Orvane.ini and starts a fresh gateway server;
// stop and shutdown free what the start created (launcher, updater, then server). Every
// step writes its line to the service log. Called from one thread (the service host).
#include <filesystem>
#include <memory>
#include <string>

class TGatewayGuiLaunch;
class TOrvane;
struct TOrvaneConfig;

class TOrvaneService {
 public:
  // `programDir` holds Orvane.ini and the logs; `serviceName` is printed in the STARTED line.
  TOrvaneService(std::filesystem::path programDir, std::string serviceName);
  ~TOrvaneService();  // frees everything without a log line
  TOrvaneService(const TOrvaneService&) = delete;
  TOrvaneService& operator=(const TOrvaneService&) = delete;

  // Raises after writing START_FAILED; a failed start leaves nothing running.
  void ServiceStart();
  // Raises after writing STOP_FAILED; the stop then does not count as done.
  void ServiceStop();
  void ServiceShutdown();

  bool Running() const { return FServer != nullptr; }

 private:
  void FreeAll();
  void WriteStartedLines(const TOrvaneConfig& config);
  void Log(const std::string& line);

  std::filesystem::path FProgramDir;
  std::string FServiceName;
  std::unique_ptr<TOrvane> FServer;
  std::unique_ptr<TGatewayGuiLaunch> FGuiLaunch;
};
