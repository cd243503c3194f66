#pragma once
// A fresh temporary folder for one test, removed with everything in it at the end.
#include <filesystem>
#include <string>
#include <string_view>

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  std::filesystem::path operator/(std::string_view name) const { return FPath / name; }
  // Writes `content` to the file `name` inside the folder (creating sub-folders).
  std::filesystem::path Write(std::string_view name, std::string_view content) const;
  // The content of the file `name`, or "" when missing.
  std::string Read(std::string_view name) const;

 private:
  std::filesystem::path FPath;
};
