#pragma once
// Signed update packages built inside a test: a ZIP with the component's files, its
// manifest.json, the signed file list, the signed manifest and an Ed25519 signature by the
// test release key of tests/fixtures (or any other key), with hooks that damage exactly
// one thing before or after signing.
//
//   TTestPackage package("Tillmere", "1.2.0", 120);
//   package.Add("Tillmere.exe", "binary");
//   package.Write(dir / "p.zip");                       // a good package
//   package.AfterSigning = [](TPackageTexts& t) { t.FileList[10] ^= 1; };  // damaged list
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/uJson.h"
#include "gateway/updates/uReleaseKeys.h"

// An Ed25519 private key for signing test packages.
class TTestSigningKey {
 public:
  // The test release key whose public half test builds trust.
  static TTestSigningKey Fixture();
  // A fresh key that no build trusts.
  static TTestSigningKey Generate();

  std::string Sign(std::string_view message) const;  // 64 bytes
  const TReleaseKey& Public() const { return FPublic; }
  // "ed25519 <id> <Base64>", the form the build constants use.
  std::string KeyText() const;

 private:
  std::string FPrivate;  // 32-byte seed
  TReleaseKey FPublic;
};

// The three texts of a package as they go into the ZIP.
struct TPackageTexts {
  std::string SignedManifest;  // update-manifest.json
  std::string Signature;       // update-manifest.sig
  std::string FileList;        // update-files.json
};

struct TPackageEntry {
  std::string Name{};
  std::string Content{};
  std::filesystem::path SourceFile{};  // content taken from this file instead (large packages)
  bool Listed = true;                  // named in the signed file list
  bool SymbolicLink = false;           // stored with Unix symbolic-link attributes; Content is the target
};

class TTestPackage {
 public:
  // Starts a package with its manifest.json {"component","version","version_code"}.
  TTestPackage(std::string component, std::string version, int64_t versionCode);

  // Adds a listed file.
  TTestPackage& Add(std::string name, std::string content);
  TTestPackage& AddEntry(TPackageEntry entry);
  // Replaces the content of manifest.json.
  TTestPackage& SetComponentManifest(std::string json);
  // Drops every entry of that name (manifest.json too).
  TTestPackage& Remove(std::string_view name);

  // Writes the ZIP (entries stored uncompressed when `store`, else deflated).
  void Write(const std::filesystem::path& zipPath, bool store = false) const;

  TTestSigningKey Key = TTestSigningKey::Fixture();
  // Leaves update-manifest.sig out of the ZIP.
  bool Unsigned = false;
  // Runs on the file list {"files":{...}} before it is written and signed.
  std::function<void(TJsonValue& fileList)> EditFileList;
  // Runs on the signed manifest before it is written and signed.
  std::function<void(TJsonValue& manifest)> EditManifest;
  // Runs on the signature object {"alg","key","sig"} before it is written.
  std::function<void(TJsonValue& signature)> EditSignature;
  // Runs on the finished texts: changes here break what was signed.
  std::function<void(TPackageTexts& texts)> AfterSigning;

  const std::string& Component() const { return FComponent; }
  const std::string& Version() const { return FVersion; }
  int64_t VersionCode() const { return FVersionCode; }

 private:
  TPackageTexts Texts() const;

  std::string FComponent;
  std::string FVersion;
  int64_t FVersionCode;
  std::vector<TPackageEntry> FEntries;
};
