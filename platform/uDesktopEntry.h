#pragma once
// The current user's desktop integration on a freedesktop.org desktop: launchers
// (".desktop" files) on the desktop folder, logon autostart entries in the XDG autostart
// folder, and small per-user settings of the control centre. This is where Windows keeps
// shell links, the "Run" registry key and per-user registry values.
//
// Folders follow the XDG base-directory rules and are read from the environment on every
// call: $XDG_CONFIG_HOME (default ~/.config) and the desktop folder XDG_DESKTOP_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (default ~/Desktop).
//
// Files are written through the file-system seam; the functions are safe to call from any
// thread, but concurrent writers of one file must serialise among themselves. Failures
// raise EOSError.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/uErrors.h"
#include "platform/uFileSystem.h"

std::filesystem::path UserConfigFolder();
std::filesystem::path UserDesktopFolder();
// The file name extension of a launcher on this desktop.
inline constexpr const char* kLauncherExtension = ".desktop";

// A launcher: what it starts and how it shows.
struct TLauncher {
  std::string Name;              // shown under the icon
  std::filesystem::path Target;  // the program
  std::vector<std::string> Arguments;
  std::filesystem::path WorkingDirectory;
  std::string Comment;
  std::string Icon;  // an icon file or icon-theme name
};

// The command line of a launcher: each word quoted as the desktop entry rules need.
std::string LauncherCommandLine(const std::filesystem::path& target, const std::vector<std::string>& arguments);

// The launcher in `file`; nullopt when the file does not exist. Raises EOSError when it
// cannot be read or is no application launcher.
std::optional<TLauncher> ReadLauncher(const std::filesystem::path& file);
// Creates `file` (it must not exist yet) with the launcher, flushed to disk and executable,
// as desktops require before they start a launcher.
void CreateLauncherFile(const std::filesystem::path& file, const TLauncher& launcher,
                        TFileSystem& files = DefaultFileSystem());

// Logon autostart entries, named; the command is the entry's command line exactly as
// written. ReadAutostart is nullopt when there is no entry of that name.
std::optional<std::string> ReadAutostart(const std::string& name);
void WriteAutostart(const std::string& name, const std::string& displayName, const std::string& commandLine,
                    TFileSystem& files = DefaultFileSystem());
// False when there was no entry.
bool DeleteAutostart(const std::string& name, TFileSystem& files = DefaultFileSystem());

// Per-user values of a program ("Software\VXNA\Orvanedesk" on Windows), kept in
// $XDG_CONFIG_HOME/<vendor>/<program>.ini. nullopt when the value does not exist.
std::optional<std::string> ReadUserValue(const std::string& vendor, const std::string& program,
                                         const std::string& name);
void WriteUserValue(const std::string& vendor, const std::string& program, const std::string& name,
                    const std::string& value, TFileSystem& files = DefaultFileSystem());
