/*
 * Manages the current user's logon autostart entry and desktop launcher for one program directory,
 * and refuses to touch either when it belongs to something else. Every public function first turns
 * the directory into the absolute, normalised program path. Autostart belongs to this directory
 * only when the stored command matches exactly; a shortcut belongs to it when IsOurShortcut
 * accepts it. Both desktop entry points run MigrateOlderShortcut first, and a per-user flag
 * records that an autostart choice was made.
 */
#include "control/uControlDesktop.h"

#include "core/uCrypto.h"
#include "core/uErrors.h"
#include "core/uText.h"
#include "platform/uDesktopEntry.h"
#include "platform/uFileSystem.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kVendor = "VXNA";
// Name of the per-user value; once it is written as "1", ApplyAutoStartFirstRun stops switching
// autostart on.
constexpr const char* kStartupConfigured = "StartupConfigured";

fs::path ShortcutFile(const char* name) { return UserDesktopFolder() / (std::string(name) + kLauncherExtension); }

// A link is ours when it is a regular file that reads as a launcher with an absolute target, that
// target equals `target` after normalisation, and the space-joined arguments trim to empty. A
// missing link or an unreadable one gives false. Any other entry kind, such as a folder, raises
// instead, so callers neither overwrite nor delete it.
bool IsOurShortcut(const fs::path& link, const fs::path& target) {
  TFileSystem& files = DefaultFileSystem();
  const TFileSystem::TEntryKind kind = files.EntryKind(link);
  if (kind == TFileSystem::TEntryKind::Missing) return false;
  if (kind != TFileSystem::TEntryKind::File) throw EOrvane("桌面同名文件无法安全识别，请先检查该文件。");
  std::optional<TLauncher> launcher;
  try {
    launcher = ReadLauncher(link);
  } catch (const EOSError&) {
    return false;  // a file that starts nothing is not ours
  }
  if (!launcher) return false;
  std::string arguments;
  for (const std::string& argument : launcher->Arguments) arguments += argument + " ";
  return launcher->Target.is_absolute() && launcher->Target.lexically_normal() == target && Trim(arguments).empty();
}

// An existing link of ours is only removed (off) or kept (on), never rewritten.
void SetShortcut(const fs::path& link, const fs::path& target, bool on) {
  TFileSystem& files = DefaultFileSystem();
  if (files.EntryKind(link) != TFileSystem::TEntryKind::Missing) {
    if (!IsOurShortcut(link, target)) throw EOrvane("桌面已有同名快捷方式指向其他程序或目录，未覆盖。");
    if (!on) {
      files.Remove(link);
      files.SyncFolder(link.parent_path());
    }
    return;
  }
  if (!on) return;
  if (files.EntryKind(target) != TFileSystem::TEntryKind::File) throw EOrvane("找不到控制中心程序，未创建桌面图标。");
  TLauncher launcher;
  launcher.Name = kShortcutName;
  launcher.Target = target;
  launcher.WorkingDirectory = target.parent_path();
  launcher.Comment = kShortcutName;
  launcher.Icon = target.string();
  files.CreateFolder(link.parent_path(), /*ownerOnly=*/false);
  // The launcher is written under a GUID-named hidden file in the same folder and then renamed
  // over the link, so a half-written icon never appears under the real name.
  const fs::path temporary = link.parent_path() / (".vxna-{" + NewGuid() + "}.tmp");
  try {
    CreateLauncherFile(temporary, launcher, files);
    files.Rename(temporary, link);
    files.SyncFolder(link.parent_path());
  } catch (...) {
    try {
      files.Remove(temporary);
    } catch (...) {
    }
    throw;
  }
}

// The older icon of this directory becomes the new one; never raises.
void MigrateOlderShortcut(const fs::path& target) {
  try {
    const fs::path older = ShortcutFile(kOlderShortcutName);
    const fs::path current = ShortcutFile(kShortcutName);
    // The new icon is created only when its name is free, and the older one is removed only after
    // the new one passes IsOurShortcut. A failed creation therefore leaves the older icon in
    // place.
    if (!IsOurShortcut(older, target)) return;
    if (DefaultFileSystem().EntryKind(current) == TFileSystem::TEntryKind::Missing) SetShortcut(current, target, true);
    if (IsOurShortcut(current, target)) DefaultFileSystem().Remove(older);
  } catch (...) {
  }
}

}  // namespace

fs::path ControlProgramPath(const fs::path& directory) {
  return fs::absolute(directory).lexically_normal() / kControlProgramName;
}

std::string AutoStartCommand(const fs::path& directory) {
  return LauncherCommandLine(ControlProgramPath(directory), {"-tray"});
}

void SetAutoStart(const fs::path& directory, bool on) {
  const std::string command = AutoStartCommand(directory);
  const std::string existing = ReadAutostart(kAutostartName).value_or("");
  // Paths on this system are case-sensitive: only the exact command is this directory's.
  if (!existing.empty() && existing != command)
    throw EOrvane("已有另一目录的控制中心登录启动项，请先使用原目录关闭它。");
  if (on)
    WriteAutostart(kAutostartName, kShortcutName, command);
  else
    DeleteAutostart(kAutostartName);
}

bool IsAutoStart(const fs::path& directory) {
  try {
    return ReadAutostart(kAutostartName) == AutoStartCommand(directory);
  } catch (const EOSError&) {
    return false;
  }
}

void ApplyAutoStartFirstRun(const fs::path& directory) {
  if (ReadUserValue(kVendor, kControlProgramName, kStartupConfigured)) return;
  SetAutoStart(directory, true);
  WriteUserValue(kVendor, kControlProgramName, kStartupConfigured, "1");
}

void ChooseAutoStart(const fs::path& directory, bool on) {
  SetAutoStart(directory, on);
  WriteUserValue(kVendor, kControlProgramName, kStartupConfigured, "1");
}

bool IsDesktopShortcut(const fs::path& directory) {
  const fs::path target = ControlProgramPath(directory);
  MigrateOlderShortcut(target);
  return IsOurShortcut(ShortcutFile(kShortcutName), target);
}

void SetDesktopShortcut(const fs::path& directory, bool on) {
  const fs::path target = ControlProgramPath(directory);
  MigrateOlderShortcut(target);
  SetShortcut(ShortcutFile(kShortcutName), target, on);
}
