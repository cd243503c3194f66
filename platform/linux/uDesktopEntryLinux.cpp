// Desktop entries (freedesktop.org Desktop Entry and XDG base-directory rules).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/uIni.h"
#include "core/uText.h"
#include "platform/uDesktopEntry.h"
#include "platform/uFiles.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kEntryGroup = "Desktop Entry";

// HOME is used only when it is absolute; otherwise the effective user's entry in the password
// database supplies the folder.
fs::path HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  const passwd* user = ::getpwuid(::geteuid());
  if (user != nullptr && user->pw_dir != nullptr) return user->pw_dir;
  throw EOSError("the home folder of the current user is unknown");
}

// A desktop-entry string value: "\s", "\n", "\t", "\r" and "\\" stand for themselves.
std::string EscapeValue(const std::string& text) {
  // Only the first character needs "\s"; inner blanks stay as they are. Example: " a<TAB>b"
  // becomes "\sa\tb".
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  if (!escaped.empty() && escaped.front() == ' ') escaped = "\\s" + escaped.substr(1);
  return escaped;
}

// A backslash at the very end is kept as it is, and an unknown escape keeps just its letter, so
// "\q" gives "q".
std::string UnescapeValue(const std::string& text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      plain += text[i];
      continue;
    }
    const char next = text[++i];
    plain += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  return plain;
}

// One word of an Exec line; quoted when it holds anything the rules reserve.
std::string QuoteWord(const std::string& word) {
  // An empty word is quoted as "" so it survives as an argument. Inside quotes, '%' is doubled
  // because Exec treats '%' as a field code: 50% becomes "50%%".
  bool plain = !word.empty();
  for (char c : word)
    if (std::strchr(" \t\n\"'\\><~|&;$*?#()`%=", c) != nullptr) plain = false;
  if (plain) return word;
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

// The words of an Exec line (field codes other than "%%" dropped).
std::vector<std::string> SplitCommandLine(const std::string& line) {
  // Unquoted, '%' and the next character are both dropped unless that character is '%'. Example:
  // app %U "a b" gives {"app", "a b"}. A lone '%' at the very end is kept, and "" starts a word,
  // so it yields an empty argument.
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Inside quotes, a backslash takes the next character literally. This is a second level of
      // escaping, applied after UnescapeValue has already removed the value escapes.
      if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
        word += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '%' && i + 1 < line.size()) {
      if (line[++i] == '%') word += '%';
    } else {
      word += c;
    }
  }
  if (quoted) throw EOSError("unterminated quote in a launcher command line");
  if (inWord) words.push_back(word);
  return words;
}

std::string EntryText(const std::vector<std::pair<std::string, std::string>>& keys) {
  // The group header comes first, and every value passes through EscapeValue.
  std::string text = std::string("[") + kEntryGroup + "]\n";
  for (const auto& [key, value] : keys) text += key + "=" + EscapeValue(value) + "\n";
  return text;
}

fs::path AutostartFile(const std::string& name) { return UserConfigFolder() / "autostart" / (name + ".desktop"); }

fs::path UserValuesFile(const std::string& vendor, const std::string& program) {
  return UserConfigFolder() / vendor / (program + ".ini");
}

std::optional<TIniFile> ReadEntry(const fs::path& file) {
  // Returns nullopt when ReadWholeFile yields nothing, but a file without the Desktop Entry group
  // is an error rather than absent.
  const std::optional<std::string> text = ReadWholeFile(file);
  if (!text) return std::nullopt;
  TIniFile entry(*text);
  if (!entry.SectionExists(kEntryGroup)) throw EOSError(file.string() + " is no desktop entry");
  return entry;
}

}  // namespace

fs::path UserConfigFolder() {
  // XDG_CONFIG_HOME counts only when absolute, as with HOME.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return config;
  return HomeFolder() / ".config";
}

fs::path UserDesktopFolder() {
  const std::optional<std::string> dirs = ReadWholeFile(UserConfigFolder() / "user-dirs.dirs");
  if (dirs) {
    size_t start = 0;
    // The first XDG_DESKTOP_DIR line with a usable value wins. Other forms, such as a relative
    // path, are skipped, and the search goes on to the next line and finally to ~/Desktop.
    while (start < dirs->size()) {
      size_t end = dirs->find('\n', start);
      if (end == std::string::npos) end = dirs->size();
      const std::string line = Trim(std::string_view(*dirs).substr(start, end - start));
      start = end + 1;
      if (!line.starts_with("XDG_DESKTOP_DIR=")) continue;
      // 16 is the length of "XDG_DESKTOP_DIR=", and the 6 below is the length of "$HOME/";
      // "$HOME/Work" becomes the home folder / "Work".
      std::string value = line.substr(16);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (value.starts_with("$HOME/")) return HomeFolder() / value.substr(6);
      if (value == "$HOME") return HomeFolder();
      if (!value.empty() && value.front() == '/') return value;
    }
  }
  return HomeFolder() / "Desktop";
}

std::string LauncherCommandLine(const fs::path& target, const std::vector<std::string>& arguments) {
  std::string line = QuoteWord(target.string());
  // QuoteWord never returns an empty string, so front() is valid here. A plain path such as
  // /usr/bin/app becomes "/usr/bin/app" in quotes.
  if (line.front() != '"') line = "\"" + line + "\"";  // the program always quoted
  for (const std::string& argument : arguments) line += " " + QuoteWord(argument);
  return line;
}

std::optional<TLauncher> ReadLauncher(const fs::path& file) {
  const std::optional<TIniFile> entry = ReadEntry(file);
  if (!entry) return std::nullopt;
  if (entry->ReadString(kEntryGroup, "Type", "") != "Application") throw EOSError(file.string() + " is no launcher");
  // The Exec value is unescaped first and then split into words; the first word is the target and
  // the rest are its arguments.
  const std::vector<std::string> words = SplitCommandLine(UnescapeValue(entry->ReadString(kEntryGroup, "Exec", "")));
  if (words.empty()) throw EOSError(file.string() + " starts nothing");
  TLauncher launcher;
  launcher.Name = UnescapeValue(entry->ReadString(kEntryGroup, "Name", ""));
  launcher.Target = words.front();
  launcher.Arguments.assign(words.begin() + 1, words.end());
  launcher.WorkingDirectory = UnescapeValue(entry->ReadString(kEntryGroup, "Path", ""));
  launcher.Comment = UnescapeValue(entry->ReadString(kEntryGroup, "Comment", ""));
  launcher.Icon = UnescapeValue(entry->ReadString(kEntryGroup, "Icon", ""));
  return launcher;
}

void CreateLauncherFile(const fs::path& file, const TLauncher& launcher, TFileSystem& files) {
  std::vector<std::pair<std::string, std::string>> keys = {
      {"Type", "Application"}, {"Version", "1.0"}, {"Name", launcher.Name}};
  // A comment that only repeats the name is left out (desktops warn about it).
  if (!launcher.Comment.empty() && launcher.Comment != launcher.Name) keys.push_back({"Comment", launcher.Comment});
  keys.push_back({"Exec", LauncherCommandLine(launcher.Target, launcher.Arguments)});
  keys.push_back({"Path", launcher.WorkingDirectory.string()});
  keys.push_back({"Icon", launcher.Icon});
  keys.push_back({"Terminal", "false"});
  const std::string text = EntryText(keys);
  // The exclusive create refuses an existing file, so an existing launcher is never overwritten.
  // The execute bits are set afterwards.
  if (!CreateFileExclusive(file, text, /*ownerOnly=*/false, files)) throw EOSError(file.string() + ": File exists");
  if (::chmod(file.c_str(), 0755) != 0) throw EOSError("chmod " + file.string() + ": " + std::strerror(errno));
}

std::optional<std::string> ReadAutostart(const std::string& name) {
  const std::optional<TIniFile> entry = ReadEntry(AutostartFile(name));
  // Returns nullopt both for a missing file and for an entry without an Exec key.
  if (!entry || !entry->ValueExists(kEntryGroup, "Exec")) return std::nullopt;
  return UnescapeValue(entry->ReadString(kEntryGroup, "Exec", ""));
}

void WriteAutostart(const std::string& name, const std::string& displayName, const std::string& commandLine,
                    TFileSystem& files) {
  const fs::path file = AutostartFile(name);
  files.CreateFolder(file.parent_path(), /*ownerOnly=*/false);
  // commandLine is written as given, so it must already follow Exec quoting, such as
  // LauncherCommandLine's output. The atomic publish replaces any existing entry.
  PublishFileAtomic(file,
                    EntryText({{"Type", "Application"},
                               {"Name", displayName},
                               {"Exec", commandLine},
                               {"Terminal", "false"},
                               {"X-GNOME-Autostart-enabled", "true"}}),
                    /*ownerOnly=*/false, files);
}

bool DeleteAutostart(const std::string& name, TFileSystem& files) {
  const fs::path file = AutostartFile(name);
  const bool existed = files.Remove(file);
  // The folder is synced only when a file was removed, so the removal is made durable.
  if (existed) files.SyncFolder(file.parent_path());
  return existed;
}

std::optional<std::string> ReadUserValue(const std::string& vendor, const std::string& program,
                                         const std::string& name) {
  const std::optional<std::string> text = ReadWholeFile(UserValuesFile(vendor, program));
  if (!text) return std::nullopt;
  // Values live in a section named after the program.
  const TIniFile values(*text);
  if (!values.ValueExists(program, name)) return std::nullopt;
  return values.ReadString(program, name, "");
}

void WriteUserValue(const std::string& vendor, const std::string& program, const std::string& name,
                    const std::string& value, TFileSystem& files) {
  const fs::path file = UserValuesFile(vendor, program);
  files.CreateFolder(file.parent_path(), /*ownerOnly=*/true);
  // Read, change one value, write back: other values in the file are kept, and both the folder and
  // the file are owner-only.
  const std::optional<std::string> text = ReadWholeFile(file, files);
  TIniFile values(text.value_or(""));
  values.WriteString(program, name, value);
  PublishFileAtomic(file, values.Render(), /*ownerOnly=*/true, files);
}
