// POST /getUpdate and GET /downloadUpdate through the real gateway server, against packages
// built, signed and published in the test: verification and signing by role, the download
// token's lifetime and binding, and packages that change between check and download.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/uClock.h"
#include "core/uJson.h"
#include "gateway/http/uResponses.h"
#include "gateway/updates/uFileHashCache.h"
#include "gateway/updates/uPublicationRecord.h"
#include "gateway/updates/uUpdateEndpoints.h"
#include "gateway/updates/uUpdateLayout.h"
#include "tests/gateway/http/GatewayTestServer.h"
#include "tests/support/uUpdatePackage.h"

namespace fs = std::filesystem;

namespace {

// Expected error bodies shared by many rows: an invalid or expired link, and a local package that
// changed or failed its check.
const std::string kLinkInvalid = ErrorBody("更新下载链接无效或已过期");
const std::string kPackageChanged = ErrorBody("本地更新包已变化或校验失败");

// None sends a plain unsigned POST, the way the seat machine checks.
enum class TRole { Cashier, Seat, Speaker, None };

struct TCheckRow {
  const char* Label;
  const char* Component;
  const char* Requester;
  TRole Role;
};

// Sonvire rows carry a requester, so the offer and link are bound to that role. Benchwick checks
// with no role and no signature.
const std::vector<TCheckRow> kCheckRows = {
    {"cashier", "Tillmere", "", TRole::Cashier},
    {"seat", "Tovrin", "", TRole::Seat},
    {"speaker", "Chimeon", "", TRole::Speaker},
    {"voice pack for the cashier", "Sonvire", "Tillmere", TRole::Cashier},
    {"voice pack for the speaker", "Sonvire", "Chimeon", TRole::Speaker},
    {"seat machine", "Benchwick", "", TRole::None},
};

// Members are returned in document order, so comparing the vectors checks key order as well as the
// keys present.
std::vector<std::string> MemberNames(const TJsonValue& value) {
  std::vector<std::string> names;
  for (const auto& member : value.Members()) names.push_back(member.Name);
  return names;
}

// Looks at the text after '?' and then after each '&', and compares it with "name=". The value
// runs to the next '&' or to the end. For "/d?a=1&for=Tillmere" and "for", it returns "Tillmere".
// A name that is absent gives "".
std::string QueryParam(const std::string& path, const std::string& name) {
  const std::string needle = name + "=";
  for (size_t at = path.find('?'); at != std::string::npos; at = path.find('&', at + 1)) {
    if (path.compare(at + 1, needle.size(), needle) != 0) continue;
    const size_t start = at + 1 + needle.size();
    return path.substr(start, path.find('&', start) - start);
  }
  return "";
}

// The parameter must already be in the path; otherwise find returns npos and replace throws
// std::out_of_range.
std::string WithParam(std::string path, const std::string& name, const std::string& value) {
  const std::string old = name + "=" + QueryParam(path, name);
  return path.replace(path.find(old), old.size(), name + "=" + value);
}

class UpdateEndpointsTest : public testing::Test {
 protected:
  fs::path Updates() const { return Gateway.Dir / "updates"; }

  // Builds, signs and publishes a package the way the distribution updater leaves it.
  fs::path Publish(const std::string& component, const std::string& version, int64_t code) {
    fs::create_directories(Updates());
    TTestPackage package(component, version, code);
    package.Add(component == "Sonvire" ? "Sonvirex.exe" : component + ".exe", component + " " + version);
    const fs::path built = Gateway.Dir / "built.zip";
    package.Write(built);
    // The store's file name includes component, code and content hash, so a package with other
    // content gets another name.
    const std::string sha = FileSha256(built);
    const fs::path zip = Updates() / PackageFileName(component, code, sha);
    fs::rename(built, zip);
    // The record is written after the ZIP is in place, so it only ever names a file that exists.
    PublishPublicationRecord(Updates(), TPublicationRecord{component, version, code, sha, zip});
    return zip;
  }

  // A requester is added only when the row has one. The role picks the signing helper and its key.
  // None falls through to an unsigned raw POST.
  TLanAnswer Check(const TCheckRow& row, int64_t current, const TRequestStamp& stamp = {}) {
    TJsonValue members = TJsonValue::Object();
    members.Add("component", TJsonValue::String(row.Component));
    if (*row.Requester) members.Add("requester", TJsonValue::String(row.Requester));
    members.Add("current_version_code", TJsonValue::Int(current));
    const TOrvaneConfig& config = Gateway.Config;
    switch (row.Role) {
      case TRole::Cashier:
        return Client().Send(CashierPost("/getUpdate", config.CashierAccessKey, members, stamp));
      case TRole::Seat:
        return Client().Send(SeatPost("/getUpdate", config.GatewayAccessKey, members, stamp));
      case TRole::Speaker:
        return Client().Send(SpeakerPost("/getUpdate", config.SpeakerKey, members, stamp));
      case TRole::None:
        break;
    }
    return Client().Post("/getUpdate", WriteJson(members));
  }

  // The download path of an update answer ("" when there is none).
  std::string PathOf(const TLanAnswer& answer) {
    // TryParseJson makes an error page or a non-JSON body give "" instead of throwing.
    const auto json = TryParseJson(answer.Body);
    return json ? json->GetString("download_path").value_or("") : "";
  }

  TLanClient Client() const { return Gateway.Client("127.0.0.20"); }

  TGatewayTestServer Gateway;
};

TEST_F(UpdateEndpointsTest, EachRoleGetsItsSignedOfferAndDownloadsThePackage) {
  std::map<std::string, fs::path> zips;
  // All five components are published at code 200, and each row checks with 199, so every row gets
  // an offer.
  for (const char* component : {"Tillmere", "Tovrin", "Chimeon", "Sonvire", "Benchwick"})
    zips[component] = Publish(component, "2.0", 200);
  const TOrvaneConfig& config = Gateway.Config;

  for (const TCheckRow& row : kCheckRows) {
    SCOPED_TRACE(row.Label);
    // The same stamp is used to send the check and to verify the response signature, so the
    // signature is tied to this request's nonce.
    const TRequestStamp stamp;
    const TLanAnswer offer = Check(row, 199, stamp);
    ASSERT_EQ(offer.Status, 200) << offer.Raw;
    const TJsonValue body = ParseJson(offer.Body);
    EXPECT_EQ(MemberNames(body), (std::vector<std::string>{"ok", "update", "component", "version", "version_code",
                                                           "sha256", "size", "download_path"}));
    EXPECT_EQ(body.GetString("component"), row.Component);
    EXPECT_EQ(body.GetInt64("version_code"), 200);
    EXPECT_EQ(body.GetString("sha256"), FileSha256(zips[row.Component]));
    EXPECT_EQ(body.GetInt64("size"), static_cast<int64_t>(fs::file_size(zips[row.Component])));
    const std::string path = PathOf(offer);
    EXPECT_EQ(path.rfind(std::string("/downloadUpdate?component=") + row.Component + "&code=200&expires=", 0), 0u)
        << path;
    // QueryParam returns "" when "for" is absent, so components without a requester must have no
    // "for" in their link.
    EXPECT_EQ(QueryParam(path, "for"), row.Requester);

    // Exactly one response-signature header, the one of the caller's role, may verify; None must
    // carry none of the three.
    const bool cashier = row.Role == TRole::Cashier, seat = row.Role == TRole::Seat,
               speaker = row.Role == TRole::Speaker;
    EXPECT_EQ(HasResponseSignature(offer, "X-Cashier-Response-Signature", config.CashierAccessKey, stamp.Nonce),
              cashier);
    EXPECT_EQ(HasResponseSignature(offer, "X-Gateway-Response-Signature", config.GatewayAccessKey, stamp.Nonce), seat);
    EXPECT_EQ(HasResponseSignature(offer, "X-Speaker-Response-Signature", config.SpeakerKey, stamp.Nonce), speaker);
    if (row.Role == TRole::None) {
      EXPECT_EQ(offer.Header("X-Cashier-Response-Signature") + offer.Header("X-Gateway-Response-Signature") +
                    offer.Header("X-Speaker-Response-Signature"),
                "");
    }

    const TLanAnswer download = Client().Get(path);
    ASSERT_EQ(download.Status, 200) << download.Raw.substr(0, 300);
    EXPECT_EQ(download.Header("Content-Type"), "application/zip");
    EXPECT_EQ(download.Header("Cache-Control"), "private, no-store");
    EXPECT_EQ(download.Header("X-Orvane-Protocol"), "") << "a file answer carries none of the JSON headers";
    EXPECT_EQ(download.Header("Content-Length"), std::to_string(fs::file_size(zips[row.Component])));
    EXPECT_EQ(Sha256Hex(download.Body), FileSha256(zips[row.Component]));
    // With the token emptied, the link is refused with the generic invalid-link body.
    EXPECT_EQ(Client().Get(WithParam(path, "token", "")).Body, kLinkInvalid) << "the link needs its token";

    // A check at the published code itself gets update:false with no reason and no download path.
    const TLanAnswer current = Check(row, 200);
    EXPECT_EQ(current.Status, 200) << current.Raw;
    EXPECT_EQ(current.Body, R"({"ok":true,"update":false})");
  }
}

TEST_F(UpdateEndpointsTest, NothingPublishedYet) {
  // kCheckRows[1] is the seat. Before anything is published, the answer is still 200 with
  // update:false and a reason, not an error.
  const TLanAnswer answer = Check(kCheckRows[1], 0);
  EXPECT_EQ(answer.Status, 200) << answer.Raw;
  EXPECT_EQ(answer.Body, WriteJson(ParseJson(R"({"ok":true,"update":false,"reason":"Orvane 尚未缓存本组件更新包"})")));
}

// The token covers component, requester, code and expiry; a link is good from its issue
// until its "expires", never beyond 900 s ahead, and only for the role it was issued to.
TEST_F(UpdateEndpointsTest, DownloadLinksHoldForTheirLifetimeAndBinding) {
  // The manual clock drives UnixNow, so time only moves when a row advances it.
  TManualClock clock;
  Publish("Sonvire", "1.0", 10);
  Publish("Tovrin", "1.0", 10);
  const std::string voice = PathOf(Check(kCheckRows[3], 0));
  const std::string seat = PathOf(Check(kCheckRows[1], 0));
  ASSERT_FALSE(voice.empty());
  ASSERT_FALSE(seat.empty());
  const int64_t issued = UnixNow();
  // A link expires 600 s after it is issued.
  EXPECT_EQ(QueryParam(voice, "expires"), std::to_string(issued + 600));
  const std::string& seatKey = Gateway.Config.GatewayAccessKey;
  // Signs a seat link with the real seat key for any expiry, so the 900 s cap is tested apart from
  // the token check.
  const auto seatLink = [&](int64_t expires) {
    const std::string token = DownloadToken("Tovrin", 10, expires, seatKey);
    return WithParam(WithParam(seat, "expires", std::to_string(expires)), "token", token);
  };

  struct TRow {
    const char* Label;
    int64_t AdvanceSeconds;
    std::function<std::string()> Path;
    int Status;
    std::string Body;
  };
  const std::vector<TRow> rows = {
      {"as issued", 0, [&] { return voice; }, 200, ""},
      {"token in capitals with blanks", 0,
       [&] { return WithParam(voice, "token", "%20" + UpperAscii(QueryParam(voice, "token")) + "%20"); }, 200, ""},
      {"raised expires", 0, [&] { return WithParam(voice, "expires", std::to_string(issued + 601)); }, 401,
       kLinkInvalid},
      {"other code", 0, [&] { return WithParam(voice, "code", "11"); }, 401, kLinkInvalid},
      {"cashier's voice link used for the speaker", 0, [&] { return WithParam(voice, "for", "Chimeon"); }, 401,
       kLinkInvalid},
      {"voice link for a seat", 0, [&] { return WithParam(voice, "for", "Tovrin"); }, 401,
       ErrorBody("语音包下载请求方无效")},
      {"seat link for the seat machine", 0, [&] { return WithParam(seat, "component", "Benchwick"); }, 401,
       kLinkInvalid},
      {"unknown component", 0, [&] { return WithParam(seat, "component", "Orvane"); }, 401, ErrorBody("更新组件无效")},
      {"signed 900 s ahead", 0, [&] { return seatLink(issued + 900); }, 200, ""},
      {"signed 901 s ahead", 0, [&] { return seatLink(issued + 901); }, 401, kLinkInvalid},
      {"last second of the link", 600, [&] { return voice; }, 200, ""},
      {"one second late", 1, [&] { return voice; }, 401, kLinkInvalid},
  };
  // Advances add up: every row before "last second" advances 0, so that row runs at issued + 600
  // and "one second late" at issued + 601. A body is compared only when the row gives one.
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    clock.Advance(std::chrono::seconds(row.AdvanceSeconds));
    const TLanAnswer answer = Client().Get(row.Path());
    EXPECT_EQ(answer.Status, row.Status) << answer.Raw.substr(0, 300);
    if (!row.Body.empty()) {
      EXPECT_EQ(answer.Body, row.Body);
    }
  }
}

// A package that changes or disappears between check and download is refused, not served.
TEST_F(UpdateEndpointsTest, PackageChangedAfterTheCheckIsRefused) {
  struct TRow {
    const char* Label;
    std::function<void(const fs::path& zip)> Change;
    std::string Body;
  };
  const std::vector<TRow> rows = {
      {"one byte of the ZIP replaced",
       [this](const fs::path& zip) {
         // Flipping one bit in the middle keeps the size but changes the hash.
         const std::string name = "updates/" + zip.filename().string();
         std::string bytes = Gateway.Dir.Read(name);
         bytes[bytes.size() / 2] ^= 1;
         Gateway.Dir.Write(name, bytes);
         // A replacement happens later than the check; the hash cache goes by the file's time.
         fs::last_write_time(zip, fs::last_write_time(zip) + std::chrono::seconds(2));
       },
       kPackageChanged},
      {"ZIP deleted", [](const fs::path& zip) { fs::remove(zip); }, kPackageChanged},
      {"newer package published", [this](const fs::path&) { Publish("Tillmere", "2.1", 210); }, kPackageChanged},
      {"record gone", [this](const fs::path&) { fs::remove(Updates() / "Tillmere.latest.json"); },
       ErrorBody("本地更新包不存在")},
      {"record damaged", [this](const fs::path&) { Gateway.Dir.Write("updates/Tillmere.latest.json", "[1]"); },
       ErrorBody("本地更新元数据损坏")},
  };
  // Each row publishes 2.0 again, which also rewrites a record that an earlier row replaced or
  // damaged.
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    const fs::path zip = Publish("Tillmere", "2.0", 200);
    const std::string path = PathOf(Check(kCheckRows[0], 0));
    ASSERT_FALSE(path.empty());
    // The first download succeeds, so the change below happens after the cache holds the old hash.
    ASSERT_EQ(Client().Get(path).Status, 200) << "the hash cache has seen the package";
    row.Change(zip);
    const TLanAnswer answer = Client().Get(path);
    // Every change is refused with 400; a deleted or replaced ZIP gets the changed-package body, a
    // missing or damaged record its own message.
    EXPECT_EQ(answer.Status, 400) << answer.Raw.substr(0, 300);
    EXPECT_EQ(answer.Body, row.Body);
  }
}

// Refused checks answer unsigned, whatever the role.
TEST_F(UpdateEndpointsTest, RefusedChecksAnswerUnsigned) {
  const TOrvaneConfig& config = Gateway.Config;
  const TCheckRow& seatRow = kCheckRows[1];
  const TRequestStamp replayed;
  // The stamp's nonce is used once here with success, so the "seat nonce used twice" row replays
  // it.
  ASSERT_EQ(Check(seatRow, 0, replayed).Status, 200);
  // A path outside the updates directory.
  const fs::path stray = Gateway.Dir / "elsewhere.zip";

  struct TRow {
    const char* Label;
    std::function<TLanAnswer()> Send;
    int Status;
    std::string Error;
  };
  const std::vector<TRow> rows = {
      {"not JSON", [&] { return Client().Post("/getUpdate", "component=Tovrin"); }, 400, "更新检查数据不是有效 JSON"},
      {"gateway itself", [&] { return Client().Post("/getUpdate", R"({"component":"Orvane"})"); }, 400,
       "客户端只能检查 Tillmere、Tovrin、Chimeon 或 Benchwick 更新"},
      {"voice pack for a seat",
       [&] { return Client().Post("/getUpdate", R"({"component":"Sonvire","requester":"Tovrin"})"); }, 400,
       "语音包请求方无效"},
      {"seat check unsigned", [&] { return Client().Post("/getUpdate", R"({"component":"Tovrin"})"); }, 401,
       "Tovrin getClient 请求签名无效"},
      {"speaker check under the cashier key",
       [&] {
         return Client().Send(
             SpeakerPost("/getUpdate", config.CashierAccessKey, ParseJson(R"({"component":"Chimeon"})")));
       },
       401, "Chimeon 请求签名无效（核对 SpeakerKey）"},
      {"voice pack for the speaker signed as cashier",
       [&] {
         return Client().Send(CashierPost("/getUpdate", config.CashierAccessKey,
                                          ParseJson(R"({"component":"Sonvire","requester":"Chimeon"})")));
       },
       401, "Chimeon 请求签名无效（核对 SpeakerKey）"},
      {"remote cashier unsigned",
       [&] { return Client().Post("/getUpdate", StampedJsonBody(ParseJson(R"({"component":"Tillmere"})"), {})); }, 401,
       "远程 Tillmere 必须提供请求签名"},
      {"seat nonce used twice", [&] { return Check(seatRow, 0, replayed); }, 403, "这次 getClient 请求已经使用过"},
      {"published package missing",
       [&] {
         // The record still names the ZIP that was just deleted.
         fs::remove(Publish("Tovrin", "1.0", 10));
         return Check(seatRow, 0);
       },
       400, "Orvane 本地更新包缺失或校验失败"},
      {"record naming a package outside the store",
       [&] {
         // The copy has the right hash and the record names it, yet it is refused because it lies
         // outside the store.
         fs::copy_file(Publish("Tovrin", "1.0", 10), stray, fs::copy_options::overwrite_existing);
         const std::string sha = FileSha256(stray);
         PublishPublicationRecord(Updates(), TPublicationRecord{"Tovrin", "1.0", 10, sha, stray});
         return Check(seatRow, 0);
       },
       400, "Orvane 本地更新包缺失或校验失败"},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.Label);
    const TLanAnswer answer = row.Send();
    EXPECT_EQ(answer.Status, row.Status) << answer.Raw;
    // Every refusal has the JSON error body and none of the three response-signature headers.
    EXPECT_EQ(answer.Body, ErrorBody(row.Error));
    EXPECT_EQ(answer.Header("X-Cashier-Response-Signature") + answer.Header("X-Gateway-Response-Signature") +
                  answer.Header("X-Speaker-Response-Signature"),
              "");
  }
}

// A download link is a bearer token: outside the private network neither the unsigned
// seat-machine check nor a valid link gets anything.
TEST_F(UpdateEndpointsTest, PublicPeersGetNeitherOffersNorPackages) {
  Publish("Benchwick", "1.0", 10);
  // kCheckRows[5] is the seat machine, which checks unsigned, so a local peer gets a working link.
  const std::string path = PathOf(Check(kCheckRows[5], 0));
  ASSERT_FALSE(path.empty());
  const std::string refused = R"({"ok":false,"error":"只允许本机或局域网客户端访问"})";
  // The same check and the same valid link, sent from a public address, are both refused with 403
  // before any role or token logic.
  const THttpResponse check =
      Gateway.Inject("203.0.113.7", "POST", "/getUpdate", {{"Content-Type", "application/json"}},
                     R"({"component":"Benchwick","current_version_code":0})");
  EXPECT_EQ(check.Status, 403);
  EXPECT_EQ(check.Body, refused);
  const THttpResponse download = Gateway.Inject("203.0.113.7", "GET", path);
  EXPECT_EQ(download.Status, 403);
  EXPECT_EQ(download.Body, refused);
  EXPECT_FALSE(download.BodyFile.has_value()) << "no package is streamed";
}

// Every file is new, so every call adds an entry. Through 70 files the cache must stay within
// kMaxEntries + 1 while still returning the correct hash.
TEST(FileHashCacheTest, KeepsAtMostSixtyFiveEntries) {
  TTempDir dir;
  TFileHashCache cache;
  for (int i = 0; i < 70; ++i) {
    const fs::path file = dir.Write("f" + std::to_string(i), std::to_string(i));
    ASSERT_EQ(cache.Sha256(file), FileSha256(file));
    EXPECT_LE(cache.Size(), TFileHashCache::kMaxEntries + 1) << i;
  }
}

}  // namespace
