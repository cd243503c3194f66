/*
 * Creates a folder named with NewGuidHex() under the system temporary directory and removes it
 * recursively on destruction. Write and Read work on paths inside it in binary mode.
 */
#include "tests/support/uTempDir.h"

#include <fstream>
#include <sstream>

#include "core/uCrypto.h"

namespace fs = std::filesystem;

TTempDir::TTempDir() : FPath(fs::temp_directory_path() / ("orvane-test-" + NewGuidHex())) {
  fs::create_directories(FPath);
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(FPath, ec);
}

fs::path TTempDir::Write(std::string_view name, std::string_view content) const {
  const fs::path path = FPath / name;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return path;
}

std::string TTempDir::Read(std::string_view name) const {
  std::ifstream in(FPath / name, std::ios::binary);
  std::ostringstream content;
  // A missing file leaves `in` unopened, so nothing is streamed and the result is "".
  content << in.rdbuf();
  return content.str();
}
