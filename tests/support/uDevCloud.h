#pragma once
// The development cloud: a plausible operator cloud for one store, served by the TLS mock
// cloud, so that the whole system runs and can be watched on one machine (the program
// orvane-devcloud) and end-to-end tests can drive a gateway through real cloud calls.
//
// What it answers, checking "X-PC-Signature" (BackendClientSecret) on every signed call
// and the gateway identity headers once the hello has told it the instance:
//   POST /gateway/instance/hello  200 signed: the first instance that says hello is the
//                                 store's active gateway, any other is "pending"; the
//                                 store profile names this cloud as the store's web origin
//   POST /shop/pc/register        the seat's shop entry on this origin; remembers the seat
//   POST /cashier/gateway/ticket  a one-time cashier entry (45 s) when "secret" is the
//                                 store's CashierGatewayKey
//   POST /pc-presence             remembers the report; answers "minutes" and the machine
//                                 inventory (every registered seat) for the reach sweep
//   POST /pc-notice               the store notices still running, and net-fee arrival
//                                 receipts in the paged catch-up form
//   POST /shop/pc/game-record, /shop/pc/game-diagnostic, /shop/pc/game-read,
//        /shop/pc/game-authorization   the game calls, answered as uMockGameCloud.h says
//   POST /pc-update/check, /pc-update/status, GET /pc-update/download   the update calls,
//                                 answered as uMockUpdateCloud.h says: the packages offered
//                                 with OfferUpdate
//   POST /netfee/gateway/exchange the net-fee exchange (uMockNetfeeCloud.h): delivers the
//                                 recharge granted with GrantRecharge in the next exchange
//                                 and acknowledges every execution report it receives
// and the pages and calls of the store's web site on the same origin:
//   GET /shop                     the shop page
//   GET /cashier?ticket=…         the cashier page; a valid unused ticket opens a cashier
//                                 session ("X-Dev-Cashier-Session")
//   GET /cashier/notices?after=N  for an open cashier session: the cloud-signed notices
//                                 with an id above N, for the cashier to relay to the gateway
// Anything else is 404. Every call is reported to the log callback as one line.
//
// With a state folder, the last presence report ("presence.json") and a summary of what
// the cloud knows ("status.json") are published there, for tools and tests that watch the
// cloud from outside: by a writer thread within half a second of a change, and once more
// when the cloud is destroyed.
//
// Stop the server before destroying the cloud: its handlers use the cloud.
//
// Thread safety: every public member may be called from any thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/uJson.h"
#include "platform/uWorkerThread.h"
#include "tests/support/uMockCloud.h"
#include "tests/support/uMockGameCloud.h"
#include "tests/support/uMockNetfeeCloud.h"
#include "tests/support/uMockUpdateCloud.h"

struct TDevCloudStore {
  std::string Store;              // NetBarId
  std::string Secret;             // BackendClientSecret
  std::string CashierGatewayKey;  // expected as the ticket call's "secret" (may be empty)
};

// One call as the cloud saw it: "POST /pc-presence 200 online=40 identity=ok".
struct TDevCloudCall {
  std::string Method;
  std::string Path;
  int Status = 0;
  std::string Detail;
};
using TDevCloudLog = std::function<void(const TDevCloudCall&)>;

struct TDevCloudCounters {
  int64_t Hellos = 0;
  int64_t Registrations = 0;
  int64_t Tickets = 0;
  int64_t CashierSessions = 0;
  int64_t PresenceReports = 0;
  int64_t NoticeFetches = 0;
  int64_t NoticesPublished = 0;
  int64_t ReceiptsAdded = 0;
  int64_t Refused = 0;     // bad signatures, wrong store or key, unknown tickets
  size_t Online = 0;       // machines in the last presence report
  size_t GameRecords = 0;  // finished games and local observations accepted
  size_t Diagnostics = 0;
  size_t GameReads = 0;           // game reads and authorizations
  int64_t UpdateChecks = 0;       // update checks answered
  int64_t UpdateDownloads = 0;    // update packages sent
  int64_t NetfeeExchanges = 0;    // net-fee exchanges answered
  int64_t RechargesGranted = 0;   // recharge grants delivered to the gateway
  int64_t ExecutionReports = 0;   // execution reports received (and acknowledged)
  int64_t RechargesAccepted = 0;  // reports of granted recharges the billing system accepted
};

// A cloud-signed store notice as the cashier hands it to the gateway's /relayNotice.
struct TSignedNotice {
  int64_t Id = 0;
  std::string Receipt;    // the receipt's JSON text
  std::string Signature;  // SignHex("PC-NOTICE-RELAY-V1\n" + receipt, BackendClientSecret)
};

// The store notice `id` for every seat (empty `target`) or one seat, issued `issuedAt` and
// running the 180 s a store notice runs, signed with `secret`.
TSignedNotice SignStoreNotice(const std::string& store, const std::string& secret, int64_t id, int64_t issuedAt,
                              const std::string& text, const std::string& target);

class TDevCloud {
 public:
  // Installs its handlers on `server` (which must outlive this object). `stateFolder`
  // empty: nothing is published.
  TDevCloud(TMockCloud& server, TDevCloudStore store, TDevCloudLog log = {}, std::filesystem::path stateFolder = {});
  ~TDevCloud();
  TDevCloud(const TDevCloud&) = delete;
  TDevCloud& operator=(const TDevCloud&) = delete;

  // True for the paths this cloud answers (and reports to its log callback).
  static bool Answers(const std::string& path);

  // The store's web origin: the server's own address.
  std::string Origin() const { return FOrigin; }

  // Issues a store notice (for every seat, or for `target`) and offers it to the cashier.
  TSignedNotice PublishStoreNotice(const std::string& text, const std::string& target = "");
  // Adds a net-fee arrival receipt for the registered seat `computer` to the paged
  // catch-up; false when the seat is unknown.
  bool AddReceipt(const std::string& computer, const std::string& text);
  // Offers the package `zip` (built and signed elsewhere) as the newest `component`.
  void OfferUpdate(const std::string& component, const std::filesystem::path& zip, const std::string& version,
                   int64_t versionCode);

  // Grants a cash recharge of `amount` (an amount text such as "10.00") to the sandbox
  // billing member `memberId` with ID card `card`; the next net-fee exchange delivers it.
  // Returns its task number.
  std::string GrantRecharge(int64_t memberId, const std::string& card, const std::string& amount);

  TDevCloudCounters Counters() const;
  // Registered seats: upper-cased computer name -> peer IP as the gateway stamped it.
  std::map<std::string, std::string> Seats() const;
  // The body of the last presence report, null before the first.
  TJsonValue LastPresenceReport() const;

 private:
  struct TReceipt {
    int64_t Number = 0;
    std::string Computer;
    int64_t ExpiresAt = 0;
    TJsonValue Row;
  };
  struct TAnswer;

  void Install(TMockCloud& server);
  // Runs `handle` for a signed call: refuses a bad signature with 401, logs the call.
  TMockAnswer Serve(const TMockRequest& request, bool signedCall,
                    const std::function<TAnswer(const TMockRequest&, const TJsonValue&)>& handle);
  std::string IdentityCheck(const TMockRequest& request) const;

  TAnswer Hello(const TMockRequest& request, const TJsonValue& body);
  TAnswer Register(const TMockRequest& request, const TJsonValue& body);
  TAnswer Ticket(const TMockRequest& request, const TJsonValue& body);
  TAnswer Presence(const TMockRequest& request, const TJsonValue& body);
  TAnswer Notices(const TMockRequest& request, const TJsonValue& body);
  TAnswer ShopPage(const TMockRequest& request);
  TAnswer CashierPage(const TMockRequest& request);
  TAnswer CashierNotices(const TMockRequest& request);
  TJsonValue NetfeeAnswer(const TJsonValue& request);

  TJsonValue ReceiptPageLocked(int64_t cursor, const std::string& scope);
  // Notes a change for the writer thread.
  void PublishStateLocked();
  void WriteStateIfChanged();
  void Report(const TMockRequest& request, int status, const std::string& detail) const;

  const TDevCloudStore FStore;
  const TDevCloudLog FLog;
  const std::filesystem::path FStateFolder;
  std::string FOrigin;

  mutable std::mutex FLock;
  TDevCloudCounters FCounters;
  std::string FInstanceId;                        // the active gateway instance; "" before the first hello
  std::string FInstanceSecret;                    // its secret as the hello told it
  std::map<std::string, std::string> FSeats;      // upper-cased computer -> IP
  std::map<std::string, std::string> FSeatNames;  // upper-cased computer -> name as registered
  std::map<std::string, int64_t> FTickets;        // ticket -> expiry (Unix seconds)
  std::set<std::string> FCashierSessions;
  std::vector<TSignedNotice> FNotices;  // the last few, newest last
  int64_t FNextNoticeId = 1;
  std::string FReceiptScope;        // 64 hex characters, new with every cloud start
  std::vector<TReceipt> FReceipts;  // ascending numbers
  int64_t FNextReceipt = 1;
  TJsonValue FLastPresence;
  std::unique_ptr<TMockGameCloud> FGames;      // the game calls, with their own lock
  std::unique_ptr<TMockUpdateCloud> FUpdates;  // the update calls, with their own lock
  std::unique_ptr<TMockNetfeeCloud> FNetfee;   // the net-fee exchange, with its own lock
  std::vector<TJsonValue> FGrantsDue;          // granted, not yet delivered
  std::set<std::string> FGrantedTasks;         // task numbers of the delivered grants
  bool FStateChanged = false;

  TWorkerThread FWriter;  // last: joined before the rest goes
};
