/*
 * Reduces a cloud brand object to five fixed texts, and loads and saves that brand as a file.
 * Loading reads a size-bounded file, parses it with a byte-order mark allowed, and sanitises it
 * again, so a hand-edited file obeys the same rules as one from the cloud. Saving prepends the
 * byte-order mark and publishes atomically. Both file operations swallow every exception and fall
 * back to empty or no write.
 */
#include "gateway/notices/uSeatBrand.h"

#include <optional>

#include "core/uText.h"
#include "platform/uFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::string TrimmedMember(const TJsonValue& brand, std::string_view name) {
  const std::optional<std::string> value = brand.GetString(name);
  return value ? Trim(*value) : std::string();
}

// A text that is too long or not printable is dropped whole, never cut. Its length is counted in
// characters.
std::string PrintableText(const TJsonValue& brand, std::string_view name, size_t maxChars) {
  std::string text = TrimmedMember(brand, name);
  return IsPrintableText(text) && CharCount(text) <= maxChars ? text : std::string();
}

std::string LogoAddress(const TJsonValue& brand) {
  std::string logo = TrimmedMember(brand, "logo");
  const bool web = StartsWithIgnoreCase(logo, "https://") || StartsWithIgnoreCase(logo, "http://");
  // The logo limit counts bytes through size(), unlike the other texts, which count characters.
  return web && IsStrictText(logo) && logo.size() <= 512 ? logo : std::string();
}

}  // namespace

TJsonValue SanitiseSeatBrand(const TJsonValue& brand) {
  // Every key is always present, empty when rejected, so a seat always receives the same shape.
  TJsonValue clean = TJsonValue::Object();
  clean.Add("product", TJsonValue::String(PrintableText(brand, "product", 40)));
  clean.Add("company", TJsonValue::String(PrintableText(brand, "company", 80)));
  clean.Add("beian", TJsonValue::String(PrintableText(brand, "beian", 160)));
  clean.Add("police", TJsonValue::String(PrintableText(brand, "police", 160)));
  clean.Add("logo", TJsonValue::String(LogoAddress(brand)));
  return clean;
}

std::string LoadSeatBrandFile(const fs::path& file, std::string* setAside) {
  try {
    TBoundedRead read = ReadBoundedFile(file, kMaxSeatBrandFileBytes);
    if (setAside) *setAside = std::move(read.Note);
    const std::optional<std::string>& text = read.Text;
    if (!text) return {};
    TJsonParseOptions options;
    options.AllowByteOrderMark = true;
    const TJsonValue document = ParseJson(*text, options);
    if (!document.IsObject()) return {};
    // Writing the sanitised object back gives a compact canonical form, which
    // AcceptSeatLocksLocked compares as text.
    return WriteJson(SanitiseSeatBrand(document));
  } catch (...) {
    return {};
  }
}

void SaveSeatBrandFile(const fs::path& file, const std::string& brandJson, TFileSystem& files) {
  try {
    std::error_code ignored;
    // A folder that cannot be created is ignored here; the publish then fails inside the try and
    // is swallowed.
    fs::create_directories(file.parent_path(), ignored);
    PublishFileAtomic(file, std::string(kUtf8Bom) + brandJson, false, files);
  } catch (...) {
  }
}
