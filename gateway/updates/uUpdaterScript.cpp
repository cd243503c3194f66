/*
 * Puts the gateway updater on disk and launches it. WriteUpdaterScript drops the script text into
 * a fresh owner-only folder with a random name, and UpdaterCommand turns the update into an
 * argument vector. StartGatewayUpdater joins the two and removes the folder again when the launch
 * fails.
 */
#include "gateway/updates/uUpdaterScript.h"

#include "core/uCrypto.h"
#include "gateway/updates/uDirectoryReplace.h"
#include "gateway/updates/uDistributionUpdater.h"
#include "platform/uFiles.h"
#include "platform/uProcess.h"
#include "platform/uServiceHost.h"

namespace fs = std::filesystem;

fs::path WriteUpdaterScript(const fs::path& parentDir, TFileSystem& files) {
  const fs::path folder = parentDir / ("orvane-updater-" + NewGuidHex());
  CreateOwnerOnlyDirectory(folder, files);
  const fs::path script = folder / ("OrvaneUpdater-" + NewGuid() + ".sh");
  PublishFileAtomic(script, UpdaterScriptText(), true, files);
  return script;
}

TUpdaterCommand UpdaterCommand(const fs::path& script, const TGatewayUpdate& update, bool underServiceManager) {
  TUpdaterCommand command;
  command.Program = "/bin/sh";
  command.Args = {script.string(),
                  "-Stage",
                  update.Stage.string(),
                  "-InstallDir",
                  update.InstallDir.string(),
                  "-VersionCode",
                  std::to_string(update.VersionCode),
                  "-Version",
                  update.Version};
  // systemd-run puts the script in a transient unit of its own, outside the service's control
  // group; --collect lets that unit be unloaded even when it fails.
  if (underServiceManager) {
    std::vector<std::string> args = {"--quiet", "--collect", "--unit=orvane-updater-" + NewGuidHex().substr(0, 12),
                                     "--", command.Program.string()};
    args.insert(args.end(), command.Args.begin(), command.Args.end());
    command.Program = "/usr/bin/systemd-run";
    command.Args = std::move(args);
  }
  return command;
}

bool StartGatewayUpdater(const TGatewayUpdate& update, const fs::path& scriptParentDir, TFileSystem& files) {
  fs::path script;
  try {
    script = WriteUpdaterScript(scriptParentDir, files);
  } catch (const std::exception&) {
    return false;
  }
  const TUpdaterCommand command = UpdaterCommand(script, update, RunningUnderServiceManager());
  // The child's working directory is the installation. Once it has started, the script deletes its
  // own folder on exit.
  if (StartDetached(command.Program, command.Args, update.InstallDir)) return true;
  try {
    // Cleanup errors are swallowed so that the caller sees only the failed start.
    RemoveTree(script.parent_path(), files);
  } catch (const std::exception&) {
  }
  return false;
}
