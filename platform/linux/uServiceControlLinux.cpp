// Services as systemd units driven with systemctl.
#include <unistd.h>

#include <map>

#include "core/uText.h"
#include "platform/uCommand.h"
#include "platform/uFileSystem.h"
#include "platform/uFiles.h"
#include "platform/uServiceControl.h"

namespace {

namespace fs = std::filesystem;

// Systemctl calls and the unit file both use this name, so "backup" becomes "backup.service".
std::string UnitName(const std::string& name) { return name + ".service"; }

// "Key=Value" lines of `systemctl show`.
std::map<std::string, std::string> ParseProperties(const std::string& text) {
  // Lines without "=" are skipped, and a later duplicate key overwrites an earlier one. The value
  // is everything after the first "=", so "ExecStart=a=b" maps ExecStart to "a=b". A trailing
  // newline ends the loop because start then passes the size.
  std::map<std::string, std::string> properties;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) properties[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return properties;
}

// The sub-state is checked first, so a unit in auto-restart counts as stopped whatever its active
// state says. Any other active state, such as "failed" or "inactive", also maps to stopped.
uint32_t StateOf(const std::string& active, const std::string& sub) {
  if (sub == "auto-restart") return kServiceStopped;  // fell back and waits to be restarted
  if (active == "active" || active == "reloading") return kServiceRunning;
  if (active == "activating") return kServiceStartPending;
  if (active == "deactivating") return kServiceStopPending;
  return kServiceStopped;
}

// The last ExecStart= of a unit file, trimmed.
std::string ExecStartOf(const std::string& unitText) {
  std::string command;
  size_t start = 0;
  while (start < unitText.size()) {
    size_t end = unitText.find('\n', start);
    if (end == std::string::npos) end = unitText.size();
    const std::string line = Trim(std::string_view(unitText).substr(start, end - start));
    // "ExecStart=" is 10 characters long. A later matching line replaces an earlier one, so the
    // last wins, and the result is empty when there is none.
    if (line.starts_with("ExecStart=")) command = Trim(std::string_view(line).substr(10));
    start = end + 1;
  }
  return command;
}

// A command line as configured, with the escapes QuoteForUnit adds taken out again.
std::string UnescapeUnitCommand(const std::string& line) {
  std::string plain;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const char next = i + 1 < line.size() ? line[i + 1] : '\0';
    // A doubled percent, or a backslash before a backslash or quote, skips the first character and
    // keeps the second: a\\b%%c becomes a\b%c. The surrounding quotes that QuoteForUnit added stay
    // in the result.
    if ((c == '%' && next == '%') || (c == '\\' && (next == '\\' || next == '"'))) ++i;
    plain += line[i];
  }
  return plain;
}

// A path as one quoted word of a unit's command line.
std::string QuoteForUnit(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    // For example, the path /opt/a"b%c becomes "/opt/a\"b%%c", outer quotes included.
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

std::string OneLine(const std::string& text) {
  // A line break would end the setting's line and let the rest start another setting in the unit
  // file, so any CR or LF raises EOSError instead.
  for (char c : text)
    if (c == '\n' || c == '\r') throw EOSError("line break in a unit setting");
  return text;
}

class TSystemdServiceControl : public TServiceControl {
 public:
  TSystemdServiceControl(fs::path unitFolder, TFileSystem& files) : FUnitFolder(std::move(unitFolder)), FFiles(files) {}

  // Missing or unparsable MainPID and ExecMainStatus become 0. The command line is read back from
  // the unit file at FragmentPath and unescaped; when that file cannot be read, CommandLine keeps
  // its default.
  std::optional<TServiceStatus> Query(const std::string& name) override {
    const TCommandResult shown = Systemctl(
        {"show", UnitName(name), "--property=LoadState,ActiveState,SubState,MainPID,ExecMainStatus,FragmentPath"});
    std::map<std::string, std::string> properties = ParseProperties(shown.Output);
    // operator[] inserts an empty entry for a missing key, so an absent LoadState is treated like
    // "not-found".
    if (properties["LoadState"] == "not-found" || properties["LoadState"].empty()) return std::nullopt;
    TServiceStatus status;
    status.State = StateOf(properties["ActiveState"], properties["SubState"]);
    status.PID = static_cast<uint32_t>(ParseInt64(properties["MainPID"]).value_or(0));
    status.ExitCode = static_cast<int32_t>(ParseInt64(properties["ExecMainStatus"]).value_or(0));
    if (!properties["FragmentPath"].empty()) {
      const std::optional<std::string> unit = FFiles.ReadFile(properties["FragmentPath"]);
      if (unit) status.CommandLine = UnescapeUnitCommand(ExecStartOf(*unit));
    }
    return status;
  }

  void Create(const TServiceDefinition& definition) override {
    // Every value goes through OneLine, so none can add lines. WorkingDirectory doubles "%" so
    // systemd does not expand specifiers in it, while ExecStart is quoted by QuoteForUnit.
    // Type=notify makes systemd wait for the READY=1 that NotifyServiceReady sends.
    const std::string unit =
        "[Unit]\n"
        "Description=" +
        OneLine(definition.Description) +
        "\n"
        "X-DisplayName=" +
        OneLine(definition.DisplayName) +
        "\n"
        "After=network-online.target\n"
        "Wants=network-online.target\n"
        "StartLimitIntervalSec=0\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "ExecStart=" +
        OneLine(QuoteForUnit(definition.Program.string())) +
        "\n"
        "WorkingDirectory=" +
        OneLine(ReplaceAll(definition.Program.parent_path().string(), "%", "%%")) +
        "\n"
        "User=root\n"
        "Restart=on-failure\n"
        "RestartSec=5\n"
        "KillMode=mixed\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    // The order matters: the file is written, daemon-reload makes systemd read it, and only then
    // can enable find the new unit.
    PublishFileAtomic(FUnitFolder / UnitName(definition.Name), unit, /*ownerOnly=*/false, FFiles);
    Systemctl({"daemon-reload"});
    Systemctl({"enable", UnitName(definition.Name)});
  }

  // --no-block returns once the job is queued, so a Query right after may still report a pending
  // state.
  void Start(const std::string& name) override { Systemctl({"start", "--no-block", UnitName(name)}); }
  void Stop(const std::string& name) override { Systemctl({"stop", "--no-block", UnitName(name)}); }

  void Delete(const std::string& name) override {
    // A unit file outside FUnitFolder raises before anything is disabled. A unit with no
    // FragmentPath is only disabled and reloaded.
    const TCommandResult shown = Systemctl({"show", UnitName(name), "--property=FragmentPath"});
    const fs::path fragment = ParseProperties(shown.Output)["FragmentPath"];
    if (!fragment.empty() && fragment.parent_path() != FUnitFolder)
      throw EOSError("the unit file " + fragment.string() + " does not belong to " + FUnitFolder.string());
    Systemctl({"disable", UnitName(name)});
    if (!fragment.empty()) FFiles.Remove(fragment);
    // The folder is flushed so the removal is on disk before systemd reloads.
    FFiles.SyncFolder(FUnitFolder);
    Systemctl({"daemon-reload"});
  }

 private:
  // A failure to start systemctl and a nonzero exit both become EServiceManagerError. The message
  // is the trimmed stderr, or for example "systemctl enable failed with status 1" when stderr is
  // empty. args must not be empty, since front() is read.
  static TCommandResult Systemctl(const std::vector<std::string>& args) {
    TCommandResult result;
    try {
      result = RunCommand("systemctl", args);
    } catch (const EOSError& e) {
      throw EServiceManagerError(e.what());
    }
    if (result.ExitCode != 0) {
      std::string message = Trim(result.Errors);
      if (message.empty())
        message = "systemctl " + args.front() + " failed with status " + std::to_string(result.ExitCode);
      throw EServiceManagerError(message);
    }
    return result;
  }

  const fs::path FUnitFolder;
  TFileSystem& FFiles;
};

}  // namespace

std::unique_ptr<TServiceControl> NewSystemdServiceControl(const fs::path& unitFolder, TFileSystem& files) {
  return std::make_unique<TSystemdServiceControl>(unitFolder, files);
}

fs::path SystemUnitFolder() { return "/etc/systemd/system"; }

bool IsElevated() { return ::geteuid() == 0; }
