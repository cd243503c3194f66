/*
 * Implements TPackageZip over a libzip handle kept in the private TArchive, so libzip's types stay
 * out of the header. The constructor opens the archive read-only or throws. The accessors address
 * entries by index, and Read is Stream with a byte cap. The destructor discards the handle, since
 * nothing is ever written.
 */
#include "gateway/updates/uPackageZip.h"

#include <zip.h>

#include <vector>

struct TPackageZip::TArchive {
  zip_t* Handle = nullptr;
};

namespace {

std::string LibzipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

TPackageZip::TPackageZip(const std::filesystem::path& path) : FArchive(std::make_unique<TArchive>()) {
  int code = 0;
  // ZIP_CHECKCONS makes libzip test the central directory's consistency at open time, so a damaged
  // archive fails here rather than on a later read.
  FArchive->Handle = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (FArchive->Handle == nullptr) throw EPackageZipError(LibzipErrorText(code));
}

TPackageZip::~TPackageZip() {
  // zip_discard closes without writing anything back, which fits a read-only archive.
  if (FArchive->Handle != nullptr) zip_discard(FArchive->Handle);
}

uint64_t TPackageZip::Count() const {
  const zip_int64_t count = zip_get_num_entries(FArchive->Handle, 0);
  // libzip returns a negative count on error; that is reported as an empty archive rather than
  // thrown.
  return count < 0 ? 0 : static_cast<uint64_t>(count);
}

std::string TPackageZip::Name(uint64_t index) const {
  // ZIP_FL_ENC_GUESS gives UTF-8 names, converting from CP437 when the entry is not flagged as
  // UTF-8.
  const char* name = zip_get_name(FArchive->Handle, index, ZIP_FL_ENC_GUESS);
  if (name == nullptr) throw EPackageZipError(zip_strerror(FArchive->Handle));
  return name;
}

uint64_t TPackageZip::Size(uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  // Throws when libzip cannot supply the uncompressed size, so callers never compare against an
  // unset value.
  if (zip_stat_index(FArchive->Handle, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
    throw EPackageZipError(zip_strerror(FArchive->Handle));
  return stat.size;
}

std::string TPackageZip::Read(uint64_t index, uint64_t maxBytes) const {
  std::string content;
  Stream(index, 64 * 1024, [&](std::string_view piece) {
    // Checked before appending, so the content never exceeds maxBytes: with maxBytes 4096, a
    // 5000-byte entry throws on its first 64 KiB piece.
    if (content.size() + piece.size() > maxBytes) throw EPackageZipError("entry larger than its limit");
    content.append(piece);
  });
  return content;
}

uint64_t TPackageZip::Stream(uint64_t index, size_t chunkBytes,
                             const std::function<void(std::string_view)>& sink) const {
  zip_file_t* file = zip_fopen_index(FArchive->Handle, index, 0);
  if (file == nullptr) throw EPackageZipError(zip_strerror(FArchive->Handle));
  // Closes the entry even when the sink throws, as Read's limit check does.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> closer(file, &zip_fclose);
  std::vector<char> buffer(chunkBytes);
  uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
    if (got < 0) throw EPackageZipError(zip_file_strerror(file));
    // A zero-byte read marks the end; the total is the real decompressed length, which callers
    // compare with Size.
    if (got == 0) return total;
    total += static_cast<uint64_t>(got);
    sink(std::string_view(buffer.data(), static_cast<size_t>(got)));
  }
}
