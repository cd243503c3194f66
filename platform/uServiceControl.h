#pragma once
// The machine's service manager as the control centre sees it: query, create, start, stop
// and delete one named service. Here the manager is systemd: a service "name" is the unit
// "name.service", driven with systemctl (found on PATH, so tests put a fake one first).
//
// Thread safety: an implementation may be used from several threads at once. Start and
// Stop ask for the change and return at once; the caller polls Query for the new state.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/uErrors.h"

class TFileSystem;

// The service manager could not be asked or refused the request (its own message).
ORVANE_DECLARE_EXCEPTION(EServiceManagerError, EOSError);

// Service states, numbered as the control centre reports them.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

struct TServiceStatus {
  uint32_t State = kServiceStopped;  // one of the kService... values, or another number
  uint32_t PID = 0;                  // main process, 0 when not running
  int32_t ExitCode = 0;              // exit status of the main process's last run
  // The configured command line, trimmed, quotes kept, the unit file's own escapes ("%%",
  // backslashes inside quotes) taken out.
  std::string CommandLine;
};

// What a new service is made of.
struct TServiceDefinition {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::filesystem::path Program;  // started without arguments, in its own folder
};

class TServiceControl {
 public:
  TServiceControl() = default;
  TServiceControl(const TServiceControl&) = delete;
  TServiceControl& operator=(const TServiceControl&) = delete;
  virtual ~TServiceControl() = default;

  // The status of the service `name`, or nullopt when no such service exists. Raises
  // EServiceManagerError when the manager cannot be asked, EOSError when the service's
  // configuration cannot be read.
  virtual std::optional<TServiceStatus> Query(const std::string& name) = 0;
  // Installs the service: started at boot by the system account, restarted after a
  // failure (5 s later). Raises EOSError (EServiceManagerError from the manager).
  virtual void Create(const TServiceDefinition& definition) = 0;
  // Asks the manager to start / stop the service; starting a running one or stopping a
  // stopped one changes nothing. Raises EOSError.
  virtual void Start(const std::string& name) = 0;
  virtual void Stop(const std::string& name) = 0;
  // Removes the service (never its program). Raises EOSError.
  virtual void Delete(const std::string& name) = 0;
};

// systemd: unit files are written to and removed from `unitFolder` through `files`.
std::unique_ptr<TServiceControl> NewSystemdServiceControl(const std::filesystem::path& unitFolder, TFileSystem& files);
// The machine's own unit folder, /etc/systemd/system.
std::filesystem::path SystemUnitFolder();

// True when this process may manage services and the firewall (it runs as root).
bool IsElevated();
