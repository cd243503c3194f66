#pragma once
// The gateway's updater: a POSIX shell script built into the program as text. The running
// service cannot replace its own files, so once a verified gateway package is unpacked into
// a stage, the distribution updater writes the script into a new owner-only folder and
// starts it as a separate process (outside the service's control group when the service
// runs under systemd, so stopping the service does not end it). Its arguments go as an
// argument vector, never through a shell command string:
//
//   sh OrvaneUpdater-<guid>.sh -Stage DIR -InstallDir DIR -VersionCode N -Version TEXT
//                              [-WaitSeconds N]
//
// The script stops the service ("orvanesvc", or the older "OrvaneService" where only that
// exists), copies every top-level entry of the stage except "manifest.json" and
// "Orvane.ini" over the installation with a backup of what it replaces (in
// updates/rollback-Orvane-<UTC time>), renames a running control centre's image aside
// instead of overwriting it, removes old helper files, writes the version files, starts the
// service and waits until it runs (at most WaitSeconds, 60 by default). Any failure after
// the stop removes what the update added, restores the backup and starts the old service;
// a failure before it leaves the installation untouched. It deletes itself in every case.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uFileSystem.h"

struct TGatewayUpdate;

// The script text.
std::string_view UpdaterScriptText();

// Writes the script into a new owner-only folder under `parentDir` and returns its path.
// Raises EOSError.
std::filesystem::path WriteUpdaterScript(const std::filesystem::path& parentDir, TFileSystem& fs = DefaultFileSystem());

struct TUpdaterCommand {
  std::filesystem::path Program;
  std::vector<std::string> Args;
};

// The command that runs `script` for `update`: "/bin/sh" with the script and its
// arguments, or, when `underServiceManager`, the same through "systemd-run" as a transient
// unit of its own.
TUpdaterCommand UpdaterCommand(const std::filesystem::path& script, const TGatewayUpdate& update,
                               bool underServiceManager);

// Writes the script under `scriptParentDir` and starts it detached for `update`. False when
// it could not be written or started.
bool StartGatewayUpdater(const TGatewayUpdate& update, const std::filesystem::path& scriptParentDir,
                         TFileSystem& fs = DefaultFileSystem());
