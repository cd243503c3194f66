#pragma once
// The control centre's place in the current user's desktop: the logon autostart entry
// (started with "-tray") and the desktop icon, both tied to one program directory. An
// entry or icon that belongs to another directory is never overwritten or deleted.
//
// Every function raises EOrvane with the text the window shows; call them from the
// window's thread.
#include <filesystem>
#include <string>

inline constexpr const char* kAutostartName = "VXNAOrvanedesk";
inline constexpr const char* kControlProgramName = "Orvanedesk";
inline constexpr const char* kShortcutName = "Meridan控制台";
inline constexpr const char* kOlderShortcutName = "Meridan · 网关控制中心";

// The control centre program of a directory, and the command that starts it into the tray.
std::filesystem::path ControlProgramPath(const std::filesystem::path& directory);
std::string AutoStartCommand(const std::filesystem::path& directory);

// On: writes this directory's entry. Off: removes it when it exists. Refused when an entry
// of another directory exists.
void SetAutoStart(const std::filesystem::path& directory, bool on);
// True when the entry exists and starts this directory's control centre.
bool IsAutoStart(const std::filesystem::path& directory);
// The first start of the window: autostart is switched on once, unless the user has
// chosen before ("StartupConfigured").
void ApplyAutoStartFirstRun(const std::filesystem::path& directory);
// The user's own choice: SetAutoStart, then remembers that the choice was made.
void ChooseAutoStart(const std::filesystem::path& directory, bool on);

// The older icon is moved to the new name first (never raising); then the icon is ours
// when it starts this directory's control centre without arguments.
bool IsDesktopShortcut(const std::filesystem::path& directory);
// On: creates the icon when missing. Off: removes our icon. Refused when an icon of that
// name belongs to something else.
void SetDesktopShortcut(const std::filesystem::path& directory, bool on);
