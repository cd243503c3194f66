// orvane-devcloud: the development cloud. A standalone HTTPS cloud on loopback for the
// store of an Orvane.ini (its NetBarId, BackendClientSecret and CashierGatewayKey), so that
// a gateway of the demo build can be run and watched on one machine: the store's own calls
// and the game calls (TDevCloud), the edge sync with a small catalog (TMockEdgeCloud), and
// the store web site's static files, catalog version and cache manifest for the gateway's
// web cache (TMockStoreSite). It makes its own certificate authority on the first start,
// prints one line per call it answers, and on a timer publishes store notices (for the
// cashier to relay) and net-fee arrival receipts. It offers one update package: a seat
// client "Tovrin" 3.2.2 (code 30202) built at its start and signed with the test release
// key, which the demo build of the gateway trusts (--demo-update 0 offers none).
//
// Beside it, on the next port, runs the sandbox of the café's billing system (the mock
// merchant API, seeded with a few members on the first seats); the vendor key pair is kept
// in the certificate folder, and a [Billing] section pointing at the sandbox is added to
// the Orvane.ini when it has none. With the sandbox, the cloud grants a cash recharge of
// 10.00 to one of the seated sandbox members every --recharge-every seconds (default 30,
// 0 = never); the gateway executes it against the sandbox and reports it back through the
// net-fee exchange.
//
//   orvane-devcloud --ini run-demo/Orvane.ini [--port PORT] [--tls DIR] [--state DIR]
//                   [--notice-every SECONDS] [--receipt-every SECONDS] [--billing-port PORT+1|0]
//                   [--recharge-every SECONDS] [--demo-update 1|0]
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "bench/uBenchArgs.h"
#include "core/uClock.h"
#include "gateway/host/uConfig.h"
#include "platform/uFiles.h"
#include "platform/uServiceHost.h"
#include "tests/support/uDevCertificates.h"
#include "tests/support/uDevCloud.h"
#include "tests/support/uMockBilling.h"
#include "tests/support/uMockCloud.h"
#include "tests/support/uMockEdgeCloud.h"
#include "tests/support/uMockStoreSite.h"
#include "tests/support/uUpdatePackage.h"

namespace {

std::mutex gPrintLock;

constexpr const char* kDemoCatalog =
    R"({"products":[{"id":1,"name":"可乐","price":"3.00"},{"id":2,"name":"泡面","price":"6.00"}]})";

void PrintLine(const std::string& text) {
  const TLocalDateTime now = LocalNow();
  std::lock_guard lock(gPrintLock);
  std::printf("%02d:%02d:%02d %s\n", now.Hour, now.Minute, now.Second, text.c_str());
}

TDevCloudStore StoreFromIni(const std::filesystem::path& iniFile) {
  const TIniFile ini = ReadIniFile(iniFile);
  TDevCloudStore store;
  store.Store = ini.ReadString("Orvane", "NetBarId", ini.ReadString("Gateway", "NetBarId", ""));
  store.Secret = ini.ReadString("Security", "BackendClientSecret", "");
  store.CashierGatewayKey = ini.ReadString("Security", "CashierGatewayKey", "");
  if (store.Store.empty() || store.Secret.empty())
    throw std::invalid_argument(iniFile.string() + " needs NetBarId and BackendClientSecret");
  return store;
}

// The sandbox's vendor key kept in `file` (Base64 PKCS#8, owner-only), made when missing.
TRsaKey SandboxKey(const std::filesystem::path& file) {
  if (const auto text = ReadWholeFile(file)) return TRsaKey::ParsePrivate(*text);
  TRsaKey key = TRsaKey::Generate(1024);
  PublishFileAtomic(file, key.PrivateBase64(), /*ownerOnly=*/true);
  return key;
}

// The seat client package the development cloud offers: built, signed with the test
// release key and written into `folder` at every start.
constexpr const char* kDemoUpdateComponent = "Tovrin";
constexpr const char* kDemoUpdateVersion = "3.2.2";
constexpr int64_t kDemoUpdateCode = 30202;

std::filesystem::path BuildDemoUpdate(const std::filesystem::path& folder) {
  TTestPackage package(kDemoUpdateComponent, kDemoUpdateVersion, kDemoUpdateCode);
  package.Add("Tovrin.exe", "Tovrin 3.2.2 (development cloud demo package)\n");
  package.Add("readme.txt", "A demo seat client package, signed with the test release key.\n");
  std::filesystem::create_directories(folder);
  const std::filesystem::path zip = folder / "Tovrin-30202-demo.zip";
  package.Write(zip);
  return zip;
}

// The seated sandbox member whose turn the `n`-th demo recharge is.
TMockBillingMember SandboxMember(TMockBilling& billing, int64_t n) {
  std::lock_guard lock(billing.Lock());
  const auto& seats = billing.Seats();
  const int64_t memberId = seats.empty() ? 1001 : seats[static_cast<size_t>(n) % seats.size()].MemberId;
  for (const TMockBillingMember& member : billing.Members())
    if (member.MemberId == memberId) return member;
  return billing.Members().front();
}

// Points the gateway of `iniFile` at the sandbox unless it already names a billing root.
void OfferBillingSettings(const std::filesystem::path& iniFile, const TMockBilling& billing) {
  const TConfigMutexHandle mutex = AcquireConfigMutex(iniFile);
  TIniFile ini = ReadIniFile(iniFile);
  if (ini.ValueExists("Billing", "ApiRoot")) {
    if (ini.ReadString("Billing", "ApiRoot", "") != billing.ApiRoot())
      PrintLine("sandbox billing: " + iniFile.string() + " names another billing root, left as it is");
    return;
  }
  ini.WriteString("Billing", "ApiRoot", billing.ApiRoot());
  ini.WriteString("Billing", "VendorPublicKey", billing.VendorPublicKeyText());
  ini.WriteString("Billing", "VendorPrivateKey", billing.VendorPrivateKeyText());
  SaveIniFile(iniFile, ini);
  PrintLine("sandbox billing: [Billing] added to " + iniFile.string());
}

int Run(int argc, char** argv) {
  const TBenchArgs args(argc, argv, 1,
                        {"ini", "port", "tls", "state", "notice-every", "receipt-every", "billing-port",
                         "recharge-every", "demo-update"});
  const TDevCloudStore store = StoreFromIni(args.RequiredText("ini"));
  const TDevCertificates tls = EnsureDevCertificates(args.Text("tls", ORVANE_DEVCLOUD_TLS_DIR));
  TMockCloudOptions options;
  options.Port = static_cast<uint16_t>(args.Int("port", ORVANE_DEVCLOUD_PORT, 1, 65535));
  options.CertificateChainFile = tls.CertificateFile;
  options.PrivateKeyFile = tls.KeyFile;
  const auto noticeEvery = std::chrono::seconds(args.Int("notice-every", 10, 0, 86400));
  const auto receiptEvery = std::chrono::seconds(args.Int("receipt-every", 0, 0, 86400));
  auto rechargeEvery = std::chrono::seconds(args.Int("recharge-every", 30, 0, 86400));

  InstallStopSignalHandlers();
  TMockCloud server(options);
  TDevCloud cloud(
      server, store,
      [](const TDevCloudCall& call) {
        PrintLine(call.Method + " " + call.Path + " " + std::to_string(call.Status) + " " + call.Detail);
      },
      args.Text("state", ""));
  TMockEdgeCloud edge(store.Store, store.Secret);
  edge.SetCatalog(kDemoCatalog);
  edge.Install(server);
  TMockStoreSite site(server, store.Store);  // static files, catalog version, cache manifest
  if (args.Int("demo-update", 1, 0, 1) == 1) {
    const std::string state = args.Text("state", "");
    const std::filesystem::path zip =
        BuildDemoUpdate(state.empty() ? tls.CaFile.parent_path() : std::filesystem::path(state));
    cloud.OfferUpdate(kDemoUpdateComponent, zip, kDemoUpdateVersion, kDemoUpdateCode);
    PrintLine(std::string("offering update ") + kDemoUpdateComponent + " " + kDemoUpdateVersion + " (" +
              std::to_string(kDemoUpdateCode) + "), signed with the test release key: " + zip.string());
  }
  // TDevCloud reports its own calls; the line of every other call comes from here.
  server.SetObserver([](const TMockRequest& request, const TMockAnswer& answer) {
    if (!TDevCloud::Answers(request.Path))
      PrintLine(request.Method + " " + request.Path + " " + std::to_string(answer.Status));
  });
  std::unique_ptr<TMockBilling> billing;
  const auto billingPort = static_cast<uint16_t>(args.Int("billing-port", options.Port + 1, 0, 65535));
  if (billingPort != 0) {
    TMockCloudOptions billingOptions = options;
    billingOptions.Port = billingPort;
    billing =
        std::make_unique<TMockBilling>(billingOptions, SandboxKey(tls.CaFile.parent_path() / "billing-request.key"),
                                       SandboxKey(tls.CaFile.parent_path() / "billing-answer.key"));
    billing->SeedSandbox();
    billing->Server().SetObserver([](const TMockRequest& request, const TMockAnswer& answer) {
      PrintLine("billing " + request.Method + " " + request.Path + " " + std::to_string(answer.Status));
    });
    OfferBillingSettings(args.RequiredText("ini"), *billing);
    PrintLine("sandbox billing at " + billing->ApiRoot() + " (merchant " + std::to_string(TMockBilling::kMerchantId) +
              ", service token and account \"manager\" as in tests/support/uMockBilling.h)");
  }
  if (!billing) rechargeEvery = std::chrono::seconds(0);  // nothing to recharge without the sandbox
  PrintLine("orvane-devcloud: store " + store.Store + " at " + cloud.Origin() + " (CA " + tls.CaFile.string() + ")");

  using TClock = std::chrono::steady_clock;
  TClock::time_point nextNotice = TClock::now() + noticeEvery;
  TClock::time_point nextReceipt = TClock::now() + receiptEvery;
  TClock::time_point nextRecharge = TClock::now() + rechargeEvery;
  size_t receiptSeat = 0;
  int64_t recharges = 0;
  int64_t published = 0;
  while (!WaitForStopSignal(200)) {
    const TClock::time_point now = TClock::now();
    if (noticeEvery.count() > 0 && now >= nextNotice) {
      nextNotice = now + noticeEvery;
      const TSignedNotice notice = cloud.PublishStoreNotice("开发云门店通知 第 " + std::to_string(++published) + " 条");
      PrintLine("publish store notice b" + std::to_string(notice.Id) + " for every seat");
    }
    if (receiptEvery.count() > 0 && now >= nextReceipt) {
      nextReceipt = now + receiptEvery;
      const auto seats = cloud.Seats();
      if (!seats.empty()) {
        auto seat = seats.begin();
        std::advance(seat, static_cast<std::ptrdiff_t>(receiptSeat++ % seats.size()));
        if (cloud.AddReceipt(seat->first, "网费到帐 10 元")) PrintLine("publish net-fee receipt for " + seat->first);
      }
    }
    if (rechargeEvery.count() > 0 && now >= nextRecharge) {
      nextRecharge = now + rechargeEvery;
      const TMockBillingMember member = SandboxMember(*billing, recharges++);
      const std::string task = cloud.GrantRecharge(member.MemberId, member.IdCardNum, "10.00");
      PrintLine("grant recharge 10.00 to billing member " + std::to_string(member.MemberId) + " (task " + task +
                "), delivered with the next net-fee exchange");
    }
  }
  PrintLine("orvane-devcloud: stopping");
  if (billing) billing->Server().Stop();
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunBenchProgram("orvane-devcloud", 2, [&] { return Run(argc, argv); });
}
