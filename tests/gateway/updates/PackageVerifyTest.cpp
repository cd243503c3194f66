// Release keys, Ed25519 verification, package verification and safe extraction, on
// packages built and signed inside the tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/uCrypto.h"
#include "core/uJson.h"
#include "core/uText.h"
#include "gateway/updates/uPackageExtract.h"
#include "gateway/updates/uPackageVerify.h"
#include "gateway/updates/uReleaseKeys.h"
#include "tests/support/uFaultFileSystem.h"
#include "tests/support/uTempDir.h"
#include "tests/support/uUpdatePackage.h"

namespace fs = std::filesystem;

namespace {

// Two hex digits make one byte, so output size is hex.size() / 2 and an odd last digit is ignored;
// std::stoi throws on a pair that is not hex.
std::string FromHex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// Adds the group order L to the S half of a signature (little-endian): S + L stays below
// 2^256 and is the same residue, so only a check of S against L refuses it.
std::string WithSPlusOrder(std::string signature) {
  static const std::string order = FromHex("edd3f55c1a631258d69cf7a2def9de140000000000000000000000000000000010");
  // Bytes 32 to 63 of the 64-byte signature hold S; the loop adds L byte by byte from the least
  // significant end, carrying into the next byte, e.g. 0xff + 0x01 gives 0x00 with carry 1.
  int carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    const int sum = static_cast<uint8_t>(signature[32 + i]) + static_cast<uint8_t>(order[i]) + carry;
    signature[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return signature;
}

// The fixture's public key is the only trusted key in these tests, so a package signed by any
// other key fails the key-id lookup.
std::vector<TReleaseKey> TestKeys() { return {TTestSigningKey::Fixture().Public()}; }

// One file at the root and one two directories deep, so path checks and nested extraction both
// have work; code 2100 is the code the tests pass as the expected one.
TTestPackage CashierPackage() {
  TTestPackage package("Tillmere", "2.1.0", 2100);
  package.Add("Tillmere.exe", "MZ cashier program").Add("res/ui/main.html", "<html></html>");
  return package;
}

TEST(ReleaseKeys, ParsesTheKeyTextAndRefusesBrokenOnes) {
  const TTestSigningKey key = TTestSigningKey::Fixture();
  const std::string id = key.Public().KeyId;
  const std::string base64 = Base64Encode(key.Public().PublicKey);

  // Key text is "ed25519 <id> <Base64 key>"; an id written in capitals is still accepted and comes
  // back as the key's own id.
  const TReleaseKey parsed = ParseReleaseKey("ed25519 " + UpperAscii(id) + " " + base64);
  EXPECT_EQ(parsed.KeyId, id);
  EXPECT_EQ(parsed.PublicKey, key.Public().PublicKey);

  struct TRow {
    const char* Label;
    std::string Text;
    const char* Message;
  };
  // Each row breaks one thing. Shape faults (part count, doubled blank, algorithm, id length)
  // share one message. Key bytes that are not Base64 or are not 32 bytes long share a second
  // message. A well-formed id that does not belong to the key gets a third.
  const TRow rows[] = {
      {"two parts", "ed25519 " + id, "公钥格式不对"},
      {"double blank", "ed25519  " + id + " " + base64, "公钥格式不对"},
      {"other algorithm", "rsa " + id + " " + base64, "公钥格式不对"},
      {"short id", "ed25519 " + id.substr(1) + " " + base64, "公钥格式不对"},
      {"31 bytes", "ed25519 " + id + " " + Base64Encode(key.Public().PublicKey.substr(1)), "公钥长度不对"},
      {"not Base64", "ed25519 " + id + " ***", "公钥长度不对"},
      {"id of another key", "ed25519 0123456789abcdef " + base64, "公钥编号与公钥不符"},
  };
  // A text that parses is a failure of the row; a refusal must throw EReleaseKeyError with exactly
  // the row's message.
  for (const auto& row : rows) {
    try {
      ParseReleaseKey(row.Text);
      ADD_FAILURE() << row.Label << ": accepted";
    } catch (const EReleaseKeyError& e) {
      EXPECT_STREQ(e.what(), row.Message) << row.Label;
    }
  }
}

TEST(ReleaseKeys, TestBuildsTrustTheReleaseKeyAndTheTestKey) {
  // In a test build the list holds two keys: the release key first, the test fixture key second.
  const auto keys = ReleaseKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].KeyId, "46efca29397aba1e");
  EXPECT_EQ(keys[1].KeyId, TTestSigningKey::Fixture().Public().KeyId);
}

TEST(Ed25519, VerifiesRfc8032AndRefusesForgeries) {
  // RFC 8032 section 7.1, TEST 2: one byte 0x72.
  const std::string key = FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string signature = FromHex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
      "b00d291612bb0c00");
  // The known vector must pass, and each single change (message, S pushed past L, signature or key
  // one byte short) must fail.
  EXPECT_TRUE(VerifyEd25519(signature, "\x72", key));
  EXPECT_FALSE(VerifyEd25519(signature, "\x73", key)) << "other message";
  // S + L verifies to the same point in the math, so this row passes only if the verifier refuses
  // any S at or above L.
  EXPECT_FALSE(VerifyEd25519(WithSPlusOrder(signature), "\x72", key)) << "S at or above L";
  EXPECT_FALSE(VerifyEd25519(signature.substr(1), "\x72", key)) << "63-byte signature";
  EXPECT_FALSE(VerifyEd25519(signature, "\x72", key.substr(1))) << "31-byte key";
}

// Every way a package can be wrong, each with the one message verification must give.
TEST(VerifyPackage, RefusesEachDamageWithItsMessage) {
  // Every row writes to the same zip path, replacing the previous row's package.
  TTempDir dir;
  struct TRow {
    const char* Label;
    std::function<void(TTestPackage&)> Damage;
    std::string Message;
  };
  const TTestSigningKey stranger = TTestSigningKey::Generate();
  const TRow rows[] = {
      {"case duplicate", [](TTestPackage& p) { p.Add("TILLMERE.EXE", "x"); },
       "更新包有重复（或大小写重复）的文件：TILLMERE.EXE"},
      {"dot-dot segment", [](TTestPackage& p) { p.Add("../evil.txt", "x"); }, "更新包含不安全的路径：../evil.txt"},
      {"empty segment", [](TTestPackage& p) { p.Add("res//x.txt", "x"); }, "更新包含不安全的路径：res//x.txt"},
      {"drive colon", [](TTestPackage& p) { p.Add("C:/x.txt", "x"); }, "更新包含不安全的路径：C:/x.txt"},
      {"backslash", [](TTestPackage& p) { p.Add("res\\x.txt", "x"); }, "更新包含不安全的路径：res\\x.txt"},
      {"leading slash", [](TTestPackage& p) { p.Add("/etc/x", "x"); }, "更新包含不安全的路径：/etc/x"},
      {"dot segment", [](TTestPackage& p) { p.Add("./x.txt", "x"); }, "更新包含不安全的路径：./x.txt"},
      {"extra unlisted file",
       [](TTestPackage& p) { p.AddEntry({.Name = "extra.dll", .Content = "x", .Listed = false}); },
       "包里有清单外的文件：extra.dll"},
      {"file list byte changed after signing",
       [](TTestPackage& p) { p.AfterSigning = [](TPackageTexts& t) { t.FileList[t.FileList.size() - 2] ^= 1; }; },
       "文件清单与签名不符"},
      {"signed manifest byte changed after signing",
       [](TTestPackage& p) { p.AfterSigning = [](TPackageTexts& t) { t.SignedManifest[5] ^= 1; }; },
       "签名核对不通过，包可能被改动过"},
      {"S at or above the group order",
       [](TTestPackage& p) {
         // The damaged S is still valid Base64 of 64 bytes, so the format checks pass and only the
         // range check can refuse it.
         p.EditSignature = [](TJsonValue& s) {
           s.Set("sig", TJsonValue::String(Base64Encode(WithSPlusOrder(Base64Decode(*s.GetString("sig"))))));
         };
       },
       "签名核对不通过，包可能被改动过"},
      {"unknown key id", [&](TTestPackage& p) { p.Key = stranger; },
       "更新包不是用认可的私钥签名的（公钥编号 " + stranger.Public().KeyId + " 未登记）"},
      {"manifest.json version differs only in case",
       [](TTestPackage& p) {
         // manifest.json says "2.1.0-RC" and the signed manifest says "2.1.0-rc", so the two
         // versions must match case-sensitively.
         p.SetComponentManifest(R"({"component":"Tillmere","version":"2.1.0-RC","version_code":2100})");
         p.EditManifest = [](TJsonValue& m) { m.Set("version", TJsonValue::String("2.1.0-rc")); };
       },
       "manifest.json 与签名清单不一致"},
      {"manifest.json of another component",
       [](TTestPackage& p) {
         // Only manifest.json names another component; the signed manifest still names Tillmere,
         // so the mismatch is between the two manifests.
         p.SetComponentManifest(R"({"component":"Tovrin","version":"2.1.0","version_code":2100})");
       },
       "manifest.json 与签名清单不一致"},
      {"no manifest.json", [](TTestPackage& p) { p.Remove("manifest.json"); }, "更新包缺少 manifest.json"},
      {"empty signature file", [](TTestPackage& p) { p.AfterSigning = [](TPackageTexts& t) { t.Signature.clear(); }; },
       "签名格式不对"},
      {"signed manifest over 64 KiB",
       [](TTestPackage& p) {
         // 65536 bytes of padding alone push the signed manifest past the 64 KiB limit, so the
         // size refusal is reached with an otherwise valid package.
         p.EditManifest = [](TJsonValue& m) { m.Add("pad", TJsonValue::String(std::string(65536, 'x'))); };
       },
       "签名文件过大"},
      {"other algorithm",
       [](TTestPackage& p) { p.EditSignature = [](TJsonValue& s) { s.Set("alg", TJsonValue::String("rsa")); }; },
       "签名格式不对"},
      {"signature not Base64",
       [](TTestPackage& p) { p.EditSignature = [](TJsonValue& s) { s.Set("sig", TJsonValue::String("%%")); }; },
       "签名格式不对"},
      {"other format",
       [](TTestPackage& p) { p.EditManifest = [](TJsonValue& m) { m.Set("format", TJsonValue::String("zip-1")); }; },
       "不是组件更新包的签名清单"},
      {"other component",
       [](TTestPackage& p) {
         // The message names the component from the signed manifest (Chimeon), not the one the
         // cloud sent.
         p.EditManifest = [](TJsonValue& m) { m.Set("component", TJsonValue::String("Chimeon")); };
       },
       "签名清单的组件（Chimeon）与云端下发不一致"},
      {"other version code",
       [](TTestPackage& p) { p.EditManifest = [](TJsonValue& m) { m.Set("version_code", TJsonValue::Int(2101)); }; },
       "签名清单的版本代码与云端下发不一致"},
      {"file count wrong",
       [](TTestPackage& p) { p.EditManifest = [](TJsonValue& m) { m.Set("files", TJsonValue::Int(9)); }; },
       "文件清单条目数不对"},
      {"signature file listed",
       [](TTestPackage& p) {
         // The signature file is added to the signed file list under its own name, which
         // verification must refuse by name.
         p.EditFileList = [](TJsonValue& l) {
           TJsonValue item = TJsonValue::Object();
           item.Add("sha256", TJsonValue::String(std::string(64, '0')));
           item.Add("size", TJsonValue::Int(1));
           l.Find("files")->Add("update-manifest.sig", std::move(item));
         };
       },
       "文件清单条目不对：update-manifest.sig"},
      {"listed name in other letter case",
       [](TTestPackage& p) {
         // The entry is moved to a lower-case name while the archive still holds "Tillmere.exe",
         // so listed names are matched to archive names case-sensitively.
         p.EditFileList = [](TJsonValue& l) {
           TJsonValue* files = l.Find("files");
           TJsonValue item = *files->Find("Tillmere.exe");
           files->Remove("Tillmere.exe");
           files->Add("tillmere.exe", std::move(item));
         };
       },
       "清单里的文件包里没有：tillmere.exe"},
      {"size differs from the list",
       [](TTestPackage& p) {
         // The real file is longer than 3 bytes, so the size check fails before the hash is
         // compared.
         p.EditFileList = [](TJsonValue& l) { l.Find("files")->Find("Tillmere.exe")->Set("size", TJsonValue::Int(3)); };
       },
       "文件大小与清单不符：Tillmere.exe"},
      {"content differs from the list",
       [](TTestPackage& p) {
         p.EditFileList = [](TJsonValue& l) {
           // A valid 64-hex-digit hash of other content, so only the content check can catch it.
           l.Find("files")->Find("res/ui/main.html")->Set("sha256", TJsonValue::String(Sha256Hex("other")));
         };
       },
       "文件内容与清单不符：res/ui/main.html"},
  };
  // Each row starts from a fresh package so that damages never add up across rows.
  for (const auto& row : rows) {
    TTestPackage package = CashierPackage();
    row.Damage(package);
    const fs::path zip = dir / "package.zip";
    package.Write(zip);
    // The expected component is given in lower case, yet only the Chimeon row fails on component,
    // so component names match regardless of case; every refusal also leaves KeyId empty.
    const TPackageVerdict verdict = VerifyPackage(zip, "tillmere", 2100, TestKeys());
    EXPECT_EQ(verdict.Error, row.Message) << row.Label;
    EXPECT_EQ(verdict.KeyId, "") << row.Label;
  }
}

TEST(VerifyPackage, AcceptsAGoodPackageAndReturnsItsFileList) {
  TTempDir dir;
  TTestPackage package = CashierPackage();
  package.AddEntry({.Name = "res/", .Content = ""});  // a directory entry is skipped
  package.EditFileList = [](TJsonValue& l) { l.Find("files")->Remove("res/"); };
  package.Write(dir / "p.zip");
  // The component is given in capitals and is still accepted.
  const TPackageVerdict verdict = VerifyPackage(dir / "p.zip", "TILLMERE", 2100, TestKeys());
  ASSERT_TRUE(verdict.Ok()) << verdict.Error;
  EXPECT_EQ(verdict.KeyId, TTestSigningKey::Fixture().Public().KeyId);
  EXPECT_EQ(verdict.Version, "2.1.0");
  // Three entries: the two added files plus one the package builder adds; the "res/" directory
  // entry is neither required in the list nor counted.
  ASSERT_EQ(verdict.Files.size(), 3u);
  // Tillmere.exe is always at index 1, so the returned list has a fixed order.
  EXPECT_EQ(verdict.Files[1].Name, "Tillmere.exe");
  EXPECT_EQ(verdict.Files[1].Sha256, Sha256Hex("MZ cashier program"));
}

TEST(VerifyPackage, MissingAndUnreadableFiles) {
  TTempDir dir;
  // A missing path, a file that is not a ZIP and an unsigned package each get their own message
  // before any signature check.
  EXPECT_EQ(VerifyPackage(dir / "none.zip", "Tillmere", 1, TestKeys()).Error, "更新包文件不存在");
  dir.Write("bad.zip", "this is not a zip archive");
  // rfind(prefix, 0) == 0 tests that the message starts with the prefix; the text after it comes
  // from the archive reader.
  EXPECT_EQ(VerifyPackage(dir / "bad.zip", "Tillmere", 1, TestKeys()).Error.rfind("更新包打不开：", 0), 0u);
  TTestPackage unsignedPackage = CashierPackage();
  unsignedPackage.Unsigned = true;
  unsignedPackage.Write(dir / "unsigned.zip");
  EXPECT_EQ(VerifyPackage(dir / "unsigned.zip", "Tillmere", 2100, TestKeys()).Error,
            "更新包没有签名，请用发布脚本或“签名打包工具”重新打包后上传");
}

TEST(VerifyPackageFile, DeletesARefusedPackageUnlessAskedToKeepIt) {
  TTempDir dir;
  TTestPackage package = CashierPackage();
  const fs::path zip = dir / "p.zip";
  package.Write(zip);
  // The expected component is wrong, so the package is refused; with the last argument true the
  // file is kept.
  EXPECT_FALSE(VerifyPackageFile(zip, "Tovrin", 2100, TestKeys(), true).Ok());
  EXPECT_TRUE(fs::exists(zip)) << "kept on request";
  // The same refusal with false deletes the file. The rewritten package below is accepted and
  // stays on disk even with false.
  const TPackageVerdict refused = VerifyPackageFile(zip, "Tovrin", 2100, TestKeys(), false);
  EXPECT_EQ(refused.Error, "签名清单的组件（Tillmere）与云端下发不一致");
  EXPECT_FALSE(fs::exists(zip));
  package.Write(zip);
  EXPECT_TRUE(VerifyPackageFile(zip, "Tillmere", 2100, TestKeys(), false).Ok());
  EXPECT_TRUE(fs::exists(zip));
}

TEST(ExtractPackage, WritesOnlyRegularFilesFromTheVerifiedList) {
  TTempDir dir;
  TTestPackage package = CashierPackage();
  package.AddEntry({.Name = "lib/link.so", .Content = "/etc/passwd", .SymbolicLink = true});
  package.Write(dir / "p.zip");
  const TPackageVerdict verdict = VerifyPackage(dir / "p.zip", "Tillmere", 2100, TestKeys());
  ASSERT_TRUE(verdict.Ok()) << verdict.Error;

  // Extraction works from verdict.Files, so update-manifest.sig, which is not in that list, is not
  // written.
  ExtractPackage(dir / "p.zip", verdict.Files, dir / "stage");
  EXPECT_EQ(dir.Read("stage/Tillmere.exe"), "MZ cashier program");
  EXPECT_EQ(dir.Read("stage/res/ui/main.html"), "<html></html>");
  // The link entry becomes a regular file holding the link text, so extraction never creates or
  // follows a link.
  EXPECT_FALSE(fs::is_symlink(dir / "stage/lib/link.so"));
  EXPECT_TRUE(fs::is_regular_file(dir / "stage/lib/link.so"));
  EXPECT_EQ(dir.Read("stage/lib/link.so"), "/etc/passwd");
  EXPECT_FALSE(fs::exists(dir / "stage" / "update-manifest.sig")) << "signature files are not unpacked";
}

TEST(ExtractPackage, RefusesAPackageReplacedAfterVerification) {
  TTempDir dir;
  CashierPackage().Write(dir / "p.zip");
  const TPackageVerdict verdict = VerifyPackage(dir / "p.zip", "Tillmere", 2100, TestKeys());
  ASSERT_TRUE(verdict.Ok());
  // Same component, version, code and file names, but different content: the new ZIP's bytes no
  // longer match the hashes recorded at verification.
  TTestPackage other("Tillmere", "2.1.0", 2100);
  other.Add("Tillmere.exe", "MZ something else").Add("res/ui/main.html", "<html></html>");
  other.Write(dir / "p.zip");
  // Extraction checks the content again against the verified list and throws EUpdateError rather
  // than staging the new bytes.
  EXPECT_THROW(ExtractPackage(dir / "p.zip", verdict.Files, dir / "stage"), EUpdateError);
}

TEST(ExtractPackage, AFailedWriteRaises) {
  TTempDir dir;
  CashierPackage().Write(dir / "p.zip");
  const TPackageVerdict verdict = VerifyPackage(dir / "p.zip", "Tillmere", 2100, TestKeys());
  ASSERT_TRUE(verdict.Ok());
  TFaultFileSystem faulty;
  // The fault file system makes a write call fail, and the failure must reach the caller as
  // EOSError, not be swallowed.
  faulty.FailAt(TFileCall::Write, 1);
  EXPECT_THROW(ExtractPackage(dir / "p.zip", verdict.Files, dir / "stage", faulty), EOSError);
}

}  // namespace
