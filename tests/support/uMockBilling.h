#pragma once
// A mock of the café billing system's merchant API for tests and the development cloud:
// the TLS server of TMockCloud (HTTPS on 127.0.0.1) answering under "/Game" with a small
// in-memory ledger of members, seats, orders, balance changes and refunds.
//
// Funds calls change the ledger as the vendor's would: "/merchant/member/recharge" adds to
// the principal, "/merchant/member/give" to the gift balance (its order's remark becomes
// "赠送说明: " + the form's remark), "/merchant/member/refund" and the assistant's
// "/wechatMerchant/member/refund" take gift balance back (a refund row); each leaves an
// order or refund and a ledger row, and answers {"code":200,"data":true}.
//
// What it checks as the vendor would: the service token of service-token logins; the
// account envelope (opened with the private half of the request key pair), the signature
// and the password of account logins; and on every merchant and assistant call the
// session token and the "sign" header over the body. A refused call answers HTTP 200 with
// {"code":401,"msg":…}, as the vendor does.
//
// Scripting: change the ledger (under Lock() or with the helpers), or take over single
// paths through Server() (queued answers and handlers of TMockCloud come first). All
// methods are thread-safe.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/uCipher.h"
#include "core/uJson.h"
#include "gateway/netfee/uBillingClient.h"
#include "tests/support/uMockCloud.h"

struct TMockBillingMember {
  int64_t MemberId = 0;
  int64_t MerchantId = 0;
  std::string IdCardNum;  // 18 characters
  std::string Phone;      // 11 digits
  std::string Name;
  std::string PrincipalBalance = "0.00";  // JSON number texts
  std::string GiveBalance = "0.00";
};

// A seat with a member on it.
struct TMockBillingSeat {
  std::string ComputerCode;
  int64_t MemberId = 0;
  std::string SurfId;
  int64_t MerchantId = 0;
};

struct TMockBillingAccount {
  std::string UserName;
  std::string Password;
  int64_t UserId = 0;
  std::vector<int64_t> Merchants;
};

class TMockBilling {
 public:
  // The signing key of merchant requests, and the service token, of the seeded merchant.
  static constexpr const char* kSignKey = "mock-sign-key-7f3a";
  static constexpr const char* kServiceToken = "mock-service-token-51c2";
  static constexpr int64_t kMerchantId = 8801;

  TMockBilling();
  // Listens as `server` says, with the vendor pair `requestKey` (its public half is the
  // gateway's VendorPublicKey) and `answerKey` (its private half is the gateway's
  // VendorPrivateKey); both must be private keys.
  TMockBilling(const TMockCloudOptions& server, TRsaKey requestKey, TRsaKey answerKey);
  ~TMockBilling() { FServer.Stop(); }  // no handler may run once the ledger goes
  TMockBilling(const TMockBilling&) = delete;
  TMockBilling& operator=(const TMockBilling&) = delete;

  TMockCloud& Server() { return FServer; }
  std::string ApiRoot() const { return FServer.Url() + "/Game"; }
  // Settings for a TBillingClient that talks to this mock with the matching vendor keys.
  TBillingSettings ClientSettings() const;
  // The vendor key pair as the [Billing] setting texts (public key, private key).
  std::string VendorPublicKeyText() const;
  std::string VendorPrivateKeyText() const;

  // Seeded: one merchant kMerchantId named "Mock Café", the account "manager" / "secret-1"
  // (user 501) on it, and service token kServiceToken for it.
  std::mutex& Lock() { return FLock; }
  std::map<std::string, TMockBillingAccount>& Accounts() { return FAccounts; }  // by lower-cased name
  std::map<int64_t, std::string>& Merchants() { return FMerchants; }            // id → name
  std::vector<TMockBillingMember>& Members() { return FMembers; }
  std::vector<TMockBillingSeat>& Seats() { return FSeats; }
  std::vector<TJsonValue>& Orders() { return FOrders; }
  std::vector<TJsonValue>& Ledger() { return FLedger; }
  std::vector<TJsonValue>& Refunds() { return FRefunds; }
  std::vector<TJsonValue>& Catalog() { return FCatalog; }
  // The development cloud's sandbox: members 1001-1005 seated at SEAT-001 to SEAT-005,
  // member 1006 at no seat, three recharge packages, and a few orders of today.
  void SeedSandbox();
  // Answers of the account login and of merchant reads go out sealed with "encrypt-key".
  void SetEncryptAnswers(bool on);

  // Ledger helpers (take the lock themselves). Ids are given out in order from 1.
  void AddMember(TMockBillingMember member);
  TJsonValue AddOrder(int64_t memberId, const std::string& amount, const std::string& giveBalance,
                      const std::string& remark, const std::string& createTime = "2026-12-13 10:00:00");
  TJsonValue AddLedgerRow(int64_t memberId, const std::string& orderId, const std::string& changeGiveBalance,
                          const std::string& createTime = "2026-12-13 10:00:00");

  // Logins made so far, by path ("/cashier/auth/login", "/merchant/login", …).
  size_t Logins(const std::string& path) const;

 private:
  struct TSession {
    bool Assistant = false;
    std::string SignKey;
    std::string UserName;
    int64_t UserId = 0;
    std::vector<int64_t> Merchants;
  };

  void Install();
  void Handle(const std::string& path, std::function<TMockAnswer(const TMockRequest&)> answer);
  TMockAnswer Answer(const TJsonValue& body) const;
  TMockAnswer Refused(const char* why) const;
  // The session of a merchant or assistant call, after its token and signature passed.
  const TSession* Authorised(const TMockRequest& request, const TJsonValue& body, bool assistant) const;

  TMockAnswer ServiceLogin(const TMockRequest& request);
  TMockAnswer AccountLogin(const TMockRequest& request);
  TMockAnswer AssistantLogin(const TMockRequest& request);
  TMockAnswer Call(const std::string& path, const TMockRequest& request);
  TJsonValue Write(const std::string& path, const TJsonValue& body, const TSession& session);
  TJsonValue NewLedgerRowLocked(const TMockBillingMember& member, const std::string& orderId,
                                const std::string& principal, const std::string& give);
  TJsonValue UsersInfo(const TSession& session) const;
  TJsonValue MemberPage(const TJsonValue& body) const;
  TJsonValue MemberInfo(const TJsonValue& body) const;
  TJsonValue SeatList(const TJsonValue& body) const;
  TJsonValue RowsPage(const std::vector<TJsonValue>& rows, const TJsonValue& body) const;
  TJsonValue CatalogPage(const TJsonValue& body) const;
  TJsonValue PolicyList(const TJsonValue& body) const;
  const TMockBillingMember* FindMember(int64_t memberId) const;
  TMockBillingMember* FindMember(int64_t memberId);

  TMockCloud FServer;
  TRsaKey FRequestKey;  // the gateway seals requests with its public half
  TRsaKey FAnswerKey;   // answers are sealed with its public half

  mutable std::mutex FLock;
  bool FEncryptAnswers = false;
  int64_t FNextId = 1;
  std::map<std::string, TSession> FSessions;  // by token (without "Bearer ")
  std::map<std::string, size_t> FLogins;
  std::map<std::string, TMockBillingAccount> FAccounts;
  std::map<int64_t, std::string> FMerchants;
  std::vector<TMockBillingMember> FMembers;
  std::vector<TMockBillingSeat> FSeats;
  std::vector<TJsonValue> FOrders;
  std::vector<TJsonValue> FLedger;
  std::vector<TJsonValue> FRefunds;
  std::vector<TJsonValue> FCatalog;
};
