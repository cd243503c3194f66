#pragma once
// Read access to an update package as a ZIP archive (libzip): entry names in archive
// order, uncompressed sizes, and entry contents either whole (size-limited) or streamed in
// chunks. Every read checks the entry's CRC. One object is used by one thread at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/uErrors.h"

// The archive cannot be opened or an entry cannot be read; the message is libzip's text.
ORVANE_DECLARE_EXCEPTION(EPackageZipError, EOrvane);

class TPackageZip {
 public:
  // Opens the archive read-only, checking the consistency of its directory. Raises
  // EPackageZipError with libzip's error text.
  explicit TPackageZip(const std::filesystem::path& path);
  ~TPackageZip();
  TPackageZip(const TPackageZip&) = delete;
  TPackageZip& operator=(const TPackageZip&) = delete;

  uint64_t Count() const;
  // The entry's name as stored (UTF-8, or CP437 converted when not flagged as UTF-8).
  std::string Name(uint64_t index) const;
  // The entry's uncompressed size as its directory record states it.
  uint64_t Size(uint64_t index) const;

  // The entry's whole content. Raises EPackageZipError when reading fails or the content
  // grows past `maxBytes`.
  std::string Read(uint64_t index, uint64_t maxBytes) const;
  // Feeds the content to `sink` in pieces of at most `chunkBytes`; returns how many bytes
  // it fed. Raises EPackageZipError when reading fails (a damaged or truncated entry).
  uint64_t Stream(uint64_t index, size_t chunkBytes, const std::function<void(std::string_view)>& sink) const;

 private:
  struct TArchive;
  std::unique_ptr<TArchive> FArchive;
};
