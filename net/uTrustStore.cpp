#include "net/uTrustStore.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "core/uMutex.h"
#include "net/uHttpsClient.h"

namespace fs = std::filesystem;

namespace {

struct TDefaultLocations {
  std::string BundleFile;  // empty: none
  std::string Folder;      // empty: none
};

// Where libcurl looks for CAs when a call names none, asked once.
const TDefaultLocations& DefaultLocations() {
  static const TDefaultLocations locations = [] {
    TDefaultLocations found;
    CURL* easy = curl_easy_init();
    if (!easy) throw EHttpsError("libcurl could not create a handle");
    char* text = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &text) == CURLE_OK && text) found.BundleFile = text;
    text = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &text) == CURLE_OK && text) found.Folder = text;
    curl_easy_cleanup(easy);
    return found;
  }();
  return locations;
}

// Size and modification time of a file; a missing file is its own stamp.
struct TFileStamp {
  bool Exists = false;
  uintmax_t Size = 0;
  fs::file_time_type Modified{};
  bool operator==(const TFileStamp&) const = default;
};

TFileStamp StampOf(const fs::path& file) {
  std::error_code error;
  TFileStamp stamp;
  stamp.Size = fs::file_size(file, error);
  if (error) return {};
  stamp.Modified = fs::last_write_time(file, error);
  if (error) return {};
  stamp.Exists = true;
  return stamp;
}

std::shared_ptr<X509_STORE> BuildStore(const fs::path& extraCaFile) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) throw EHttpsError("out of memory building the trust store");
  const TDefaultLocations& defaults = DefaultLocations();
  // A missing or unreadable system bundle leaves the system part empty, as libcurl would.
  if (!defaults.BundleFile.empty()) (void)X509_STORE_load_file(store.get(), defaults.BundleFile.c_str());
  if (!defaults.Folder.empty()) (void)X509_STORE_load_path(store.get(), defaults.Folder.c_str());
  if (!extraCaFile.empty() && X509_STORE_load_file(store.get(), extraCaFile.c_str()) != 1)
    throw EHttpsError("extra CA file cannot be read: " + extraCaFile.string());
  // OpenSSL works out a certificate's extension data (key identifiers, flags) on first
  // use, and two handshakes that do so at once on the same shared CA can replace it while
  // the other reads it. Worked out here, before the store is shared, it never changes.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509* ca = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) (void)X509_get_extension_flags(ca);
  return store;
}

struct TCachedStore {
  TFileStamp Bundle;
  TFileStamp Extra;
  std::shared_ptr<X509_STORE> Store;
};

TMutex GCacheLock;
std::map<fs::path, TCachedStore> GCache GUARDED_BY(GCacheLock);

}  // namespace

std::shared_ptr<X509_STORE> TrustStoreWith(const fs::path& extraCaFile) {
  const TFileStamp bundle = StampOf(DefaultLocations().BundleFile);
  const TFileStamp extra = extraCaFile.empty() ? TFileStamp{} : StampOf(extraCaFile);
  if (!extraCaFile.empty() && !extra.Exists) {
    std::error_code error;
    if (!fs::exists(extraCaFile, error) && !error)
      throw EHttpsError("extra CA file not found: " + extraCaFile.string());
    throw EHttpsError("extra CA file cannot be read: " + extraCaFile.string());
  }
  TMutexLock lock(GCacheLock);
  TCachedStore& cached = GCache[extraCaFile];
  if (!cached.Store || !(cached.Bundle == bundle) || !(cached.Extra == extra)) {
    cached.Store = BuildStore(extraCaFile);
    cached.Bundle = bundle;
    cached.Extra = extra;
  }
  return cached.Store;
}
