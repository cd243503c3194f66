// One request to the cloud for one PathQuery: the body streams into a temporary file
// beside the data file and, once the answer passes every admission check, is renamed
// into place and described by a fresh metadata file.
#include <cstdio>

#include "core/uClock.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "gateway/webcache/uWebCache.h"
#include "net/uHttpsClient.h"
#include "platform/uFiles.h"

namespace {

// Catalog requests use shorter timeouts: 1.5 s connect and 5 s response, against 5 s and 20 s for
// other paths.
constexpr uint32_t kConnectTimeoutMs = 5000;
constexpr uint32_t kResponseTimeoutMs = 20000;
constexpr uint32_t kCatalogConnectTimeoutMs = 1500;
constexpr uint32_t kCatalogResponseTimeoutMs = 5000;

// The temporary download file. Bytes past `keepLimit` are counted but not written: an
// answer that large is refused anyway, and the disk never holds more than the limit.
// Removed on destruction unless Keep was called.
class TDownloadFile {
 public:
  // An open failure raises from the constructor, which Fetch turns into a store failure.
  TDownloadFile(TFileSystem& fs, std::filesystem::path path, int64_t keepLimit)
      : FFs(fs), FPath(std::move(path)), FKeepLimit(keepLimit) {
    FFile = FFs.OpenForWrite(FPath, TFileSystem::TOpenMode::Truncate, /*ownerOnly=*/true);
  }
  // Unless Keep was called, the temporary file is removed on every way out of Fetch, exceptions
  // and refused answers included.
  ~TDownloadFile() {
    CloseQuietly();
    if (FKept) return;
    try {
      FFs.Remove(FPath);
    } catch (...) {
    }
  }
  TDownloadFile(const TDownloadFile&) = delete;
  TDownloadFile& operator=(const TDownloadFile&) = delete;

  // The sink of the download; false (abort) only when the disk refuses the bytes.
  bool Append(std::string_view bytes) {
    // FSize counts every byte, written or not, so Size is the full body length; with limit 100 and
    // chunks of 60, 60 and 60, the file holds 60, then 100, then still 100 while Size reaches 180.
    const int64_t before = FSize;
    FSize += static_cast<int64_t>(bytes.size());
    if (before >= FKeepLimit) return true;
    if (FSize > FKeepLimit) bytes = bytes.substr(0, static_cast<size_t>(FKeepLimit - before));
    try {
      FFs.Write(*FFile, bytes);
      return true;
    } catch (const EOSError&) {
      // Flagged so Fetch can tell a disk refusal from a network abort.
      FWriteFailed = true;
      return false;
    }
  }
  // Flushes the body to the disk and closes the file (before it is renamed into place).
  void Finish() {
    // Synced before the rename so the data file put in place holds its bytes on disk.
    FFs.Sync(*FFile);
    auto file = *FFile;
    // Reset before Close so the destructor's CloseQuietly never closes the same file again, even
    // if Close raises.
    FFile.reset();
    FFs.Close(file);
  }
  void Keep() { FKept = true; }

  const std::filesystem::path& Path() const { return FPath; }
  int64_t Size() const { return FSize; }
  bool WriteFailed() const { return FWriteFailed; }

 private:
  void CloseQuietly() {
    if (!FFile) return;
    auto file = *FFile;
    FFile.reset();
    try {
      FFs.Close(file);
    } catch (...) {
    }
  }

  TFileSystem& FFs;
  std::filesystem::path FPath;
  int64_t FKeepLimit;
  std::optional<TFileSystem::TFile> FFile;
  int64_t FSize = 0;
  bool FWriteFailed = false;
  bool FKept = false;
};

bool SetsCookie(const THttpHeaders& headers) { return headers.Has("Set-Cookie") || headers.Has("Set-Cookie2"); }

// Images, fonts and MP4 videos stay cacheable with Set-Cookie; other types are refused.
bool IsMediaType(std::string_view type) {
  return StartsWithIgnoreCase(type, "image/") || StartsWithIgnoreCase(type, "font/") ||
         StartsWithIgnoreCase(type, "video/mp4");
}

// snprintf truncates a result longer than 160 bytes instead of overrunning the buffer.
std::string StatusText(const char* format, int status) {
  char text[160];
  std::snprintf(text, sizeof text, format, status);
  return text;
}

}  // namespace

TWebCache::TFetchResult TWebCache::Fetch(const std::string& pathQuery, const TPaths& paths, const std::string& etag,
                                         const std::string& lastModified) {
  const bool catalog = !paths.CatalogCode.empty();
  TFetchResult result;
  // Returns a copy of result, keeping the Status already set.
  auto fail = [&result](std::string reason, std::string detail) {
    result.Ok = false;
    result.Reason = std::move(reason);
    result.Detail = std::move(detail);
    return result;
  };
  auto storeFailed = [&fail] { return fail("写缓存失败", "写缓存文件失败（磁盘满或被占用）"); };

  THttpsRequest request;
  request.Method = THttpsMethod::Get;
  request.Url = FServerUrl + pathQuery;
  request.UserAgent = kWebCacheUserAgent;
  request.ConnectTimeoutMs = catalog ? kCatalogConnectTimeoutMs : kConnectTimeoutMs;
  request.ResponseTimeoutMs = catalog ? kCatalogResponseTimeoutMs : kResponseTimeoutMs;
  request.ExtraCaFile = FExtraCaFile;
  // Validators are sent only on revalidation; FetchMissing passes empty ones, giving a plain GET.
  if (!etag.empty()) request.Headers.emplace_back("If-None-Match", etag);
  if (!lastModified.empty()) request.Headers.emplace_back("If-Modified-Since", lastModified);

  // The temporary name sits beside the data file, so the later rename stays within one directory.
  const std::filesystem::path temporary = paths.Data.string() + "." + std::to_string(CurrentThreadId()) + ".tmp";
  std::optional<TDownloadFile> download;
  try {
    // The path's size limit caps what the disk holds for this download.
    download.emplace(FFs, temporary, MaxFileBytes(pathQuery));
  } catch (const EOSError&) {
    return storeFailed();
  }
  THttpsResult answer;
  try {
    // The sink aborts only on a disk refusal; the progress callback never aborts.
    answer = HttpsDownload(
        request, [&download](std::string_view bytes) { return download->Append(bytes); },
        [](uint64_t) { return true; });
  } catch (const EHttpsError&) {
    // A disk-caused abort becomes a store failure; any other transport error propagates to the
    // caller.
    if (download->WriteFailed()) return storeFailed();
    throw;
  }
  // Set before the checks, so every failure below carries the cloud's status.
  result.Hit.Status = answer.Status;

  if (answer.Status == 304) {
    const std::string cacheControl = Trim(answer.Headers.Value("Cache-Control"));
    if (ForbidsStoring(cacheControl)) {
      // Status 200 falls outside 1–499 in Revalidate, so an ordinary path then serves its old copy
      // and a catalog path returns false.
      result.Hit.Status = 200;
      return fail("云端标明不缓存", "再验证响应已标明不缓存");
    }
    // A catalog 304 needs the public marker, no cookie, "public" in Cache-Control and the same
    // ETag that was sent.
    if (catalog && !(answer.Headers.Value("X-VX-Public") == kCatalogPublicKind && !SetsCookie(answer.Headers) &&
                     ContainsIgnoreCase(cacheControl, "public") && Trim(answer.Headers.Value("ETag")) == etag)) {
      result.Hit.Status = 200;
      return fail("公共验证器不匹配", "目录版本再验证缺少公共标记");
    }
    // A 304 touches no file here; Revalidate renews the metadata.
    result.Ok = true;
    return result;
  }

  if (answer.Status != 200) {
    const int status = answer.Status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)
      return fail("云端要求跳转", StatusText("云端要求跳转（HTTP %d，可能要登录）", status));
    if (status == 401 || status == 403) return fail("云端拒绝访问", StatusText("云端拒绝访问（HTTP %d）", status));
    if (status == 404 || status == 410)
      return fail("云端没有这个文件", StatusText("云端没有这个文件（HTTP %d）", status));
    return fail("云端出错", StatusText("云端返回 HTTP %d", status));
  }

  std::string type = LowerAscii(Trim(answer.Headers.Value("Content-Type")));
  const std::string cacheControl = Trim(answer.Headers.Value("Cache-Control"));
  // A missing or generic type is replaced by the extension's, e.g. "application/octet-stream" for
  // "/a/app.js" becomes "application/javascript"; without a guess the generic type stays.
  if (type.empty() || type.starts_with("application/octet-stream") || type.starts_with("binary/octet-stream")) {
    const std::string guessed = ContentTypeForPath(pathQuery);
    if (!guessed.empty()) type = guessed;
  }
  if (!(catalog ? IsJsonType(type) : IsCacheableType(type)))
    return fail("类型不缓存", "类型不缓存（" + (type.empty() ? std::string("没标类型") : type) + "）");
  if (ForbidsStoring(cacheControl)) return fail("云端标明不缓存", "云端标明不缓存（" + cacheControl + "）");
  if (SetsCookie(answer.Headers) && !IsMediaType(type))
    return fail("响应带登录信息", "响应带 Set-Cookie，样式 / 脚本不缓存");
  if (catalog) {
    std::optional<std::string> body;
    try {
      // Only bodies up to 1024 bytes are read; a larger one leaves body empty and fails the check
      // below.
      if (download->Size() <= 1024) body = FFs.ReadFile(temporary);
    } catch (const EOSError&) {
      body.reset();
    }
    if (!(answer.Headers.Value("X-VX-Public") == kCatalogPublicKind && ContainsIgnoreCase(cacheControl, "public") &&
          body && IsValidCatalogBody(*body, paths.CatalogCode)))
      return fail("公共验证器不匹配", "目录版本返回不是本店公共验证器");
  }
  // Size is the full count, so an oversized body is caught although the file holds only the limit.
  if (download->Size() > MaxFileBytes(pathQuery)) {
    char detail[96];
    std::snprintf(detail, sizeof detail, "文件太大（%.1f MB）", static_cast<double>(download->Size()) / 1048576.0);
    return fail("文件太大", detail);
  }

  const int64_t fresh = FreshSeconds(cacheControl, catalog);
  TJsonValue meta = TJsonValue::Object();
  meta.Add("ct", TJsonValue::String(type));
  meta.Add("cc", TJsonValue::String(cacheControl));
  meta.Add("etag", TJsonValue::String(Trim(answer.Headers.Value("ETag"))));
  meta.Add("lm", TJsonValue::String(Trim(answer.Headers.Value("Last-Modified"))));
  meta.Add("at", TJsonValue::Int(UnixNow()));
  meta.Add("fresh", TJsonValue::Int(fresh));
  meta.Add("immutable", TJsonValue::Boolean(paths.Versioned));
  // Lets ReadStoredCopy reject metadata that describes another PathQuery.
  meta.Add("path", TJsonValue::String(pathQuery));
  if (catalog) meta.Add("public_kind", TJsonValue::String(kCatalogPublicKind));
  std::string metaText;
  try {
    metaText = WriteJson(meta);
  } catch (const EJsonError&) {
    // Empty reason and detail; the callers supply a generic detail text.
    return fail({}, {});  // a header that is not UTF-8 cannot be described
  }

  // The old metadata goes first: whatever step fails below, no stale description is left
  // beside a new body.
  try {
    // If the rename fails, the destructor removes the temporary file and any old data stays
    // without metadata, which counts as missing.
    download->Finish();
    FFs.Remove(paths.Meta);
    FFs.Rename(temporary, paths.Data);
    download->Keep();
  } catch (const EOSError&) {
    return storeFailed();
  }
  try {
    // If publishing fails the new body is removed too, and the lookup reports a store failure.
    PublishFileAtomic(paths.Meta, metaText, /*ownerOnly=*/true, FFs);
  } catch (const EOSError&) {
    try {
      FFs.Remove(paths.Data);
    } catch (...) {
    }
    return storeFailed();
  }
  result.Ok = true;
  result.Hit.ContentType = type;
  result.Hit.CacheControl = cacheControl;
  result.Hit.FileName = paths.Data;
  // The full body length; the limit check above guarantees it was all written.
  result.Hit.Size = download->Size();
  return result;
}
