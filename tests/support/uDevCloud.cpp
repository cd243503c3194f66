/*
 * A fake store cloud for tests and demos, served on a TMockCloud: its own handlers answer gateway
 * hello, seat registration, presence, store notices and the cashier ticket, page and notice list,
 * while game, net-fee and update calls go to mock sub-clouds. Serve is the common entry: it checks
 * the X-PC-Signature of signed calls against the store secret, parses the JSON body, runs the
 * handler and logs through Report. Instance identity, seats, tickets, sessions, notices, receipts,
 * grants and counters share FLock. Changes call PublishStateLocked, which sets a dirty flag and
 * wakes a writer thread that rewrites status.json and presence.json when the flag is set.
 */
#include "tests/support/uDevCloud.h"

#include <algorithm>
#include <utility>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/http/uClientRegistration.h"
#include "net/uHttpServerReader.h"
#include "platform/uFiles.h"
#include "tests/support/uFundsGrantBuilder.h"

namespace {

// The prefix is signed in front of the receipt text, so a notice signature covers a different
// message than a request signed with the same secret over the same bytes.
constexpr const char* kNoticeSignaturePrefix = "PC-NOTICE-RELAY-V1\n";
constexpr const char* kInstanceProtocol = "gateway-instance-v1";
constexpr const char* kCashierSessionHeader = "X-Dev-Cashier-Session";
// Store notices expire three minutes after issue; tickets after 45 seconds; net-fee receipts after
// an hour.
constexpr int64_t kStoreNoticeSeconds = 180;
constexpr int64_t kTicketSeconds = 45;
constexpr int64_t kReceiptSeconds = 3600;
// Only the newest 64 notices and 4096 receipts are kept; the oldest is dropped first.
constexpr size_t kKeptNotices = 64;
constexpr size_t kReceiptPageRows = 50;
constexpr size_t kKeptReceipts = 4096;
// Sent back to the gateway as "minutes" in each presence answer.
constexpr int64_t kPresenceMinutes = 3;
constexpr uint32_t kStateWriteGapMs = 500;

// Local wall time as "HH:MM"; the 8-byte buffer holds the five characters and the terminator, e.g.
// 9:05 gives "09:05".
std::string ClockText(int64_t unixSeconds) {
  const TLocalDateTime local = ToLocal(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds)));
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", local.Hour, local.Minute);
  return text;
}

TMockAnswer JsonAnswer(int status, const TJsonValue& body) {
  TMockAnswer answer;
  answer.Status = status;
  answer.Body = WriteJson(body);
  answer.Headers = {{"Content-Type", "application/json; charset=utf-8"}};
  return answer;
}

TJsonValue Refusal(const std::string& message) {
  TJsonValue body = TJsonValue::Object();
  body.Add("ok", TJsonValue::Boolean(false));
  body.Add("message", TJsonValue::String(message));
  return body;
}

TMockAnswer HtmlAnswer(int status, const std::string& title, const std::string& text) {
  TMockAnswer answer;
  answer.Status = status;
  answer.Body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><h1>" +
                title + "</h1><p>" + text + "</p></body></html>\n";
  answer.Headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  return answer;
}

// The value of `name` in the request target's query ("" when absent), percent-decoded.
std::string QueryValue(const std::string& target, const std::string& name) {
  const size_t question = target.find('?');
  if (question == std::string::npos) return "";
  const std::string query = target.substr(question + 1);
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name)
      return equals == std::string::npos ? "" : PercentDecode(pair.substr(equals + 1), false);
    at = end + 1;
  }
  return "";
}

TJsonValue Text(std::string text) { return TJsonValue::String(std::move(text)); }

}  // namespace

// What a handler decided: the answer and the detail of its log line.
struct TDevCloud::TAnswer {
  TMockAnswer Answer;
  std::string Detail;
};

// Builds the receipt JSON with the notice inside and signs its exact serialised text; Receipt
// keeps that text so the signature still matches the bytes the cashier relays. Example: id 7
// issued at T gets key "b7" and expires at T + 180.
TSignedNotice SignStoreNotice(const std::string& store, const std::string& secret, int64_t id, int64_t issuedAt,
                              const std::string& text, const std::string& target) {
  const int64_t expiresAt = issuedAt + kStoreNoticeSeconds;
  TJsonValue notice = TJsonValue::Object();
  notice.Add("key", Text("b" + std::to_string(id)));
  notice.Add("title", Text("门店通知"));
  notice.Add("text", Text(text));
  notice.Add("mode", Text("danmaku"));
  notice.Add("seconds", TJsonValue::Int(15));
  notice.Add("at", Text(ClockText(issuedAt)));
  notice.Add("expires_at", TJsonValue::Int(expiresAt));
  TJsonValue receipt = TJsonValue::Object();
  receipt.Add("domain", Text("pc-notice-relay-v1"));
  receipt.Add("store", Text(store));
  receipt.Add("id", TJsonValue::Int(id));
  receipt.Add("issued_at", TJsonValue::Int(issuedAt));
  receipt.Add("expires_at", TJsonValue::Int(expiresAt));
  receipt.Add("target", Text(target));
  receipt.Add("notice", std::move(notice));
  TSignedNotice signedNotice;
  signedNotice.Id = id;
  signedNotice.Receipt = WriteJson(receipt);
  signedNotice.Signature = SignHex(kNoticeSignaturePrefix + signedNotice.Receipt, secret);
  return signedNotice;
}

// FReceiptScope is new on each construction, so a receipt cursor a gateway kept from an earlier
// cloud start is ignored by ReceiptPageLocked. The game and update callbacks count 401 answers as
// refusals and add the instance check to their log line.
TDevCloud::TDevCloud(TMockCloud& server, TDevCloudStore store, TDevCloudLog log, std::filesystem::path stateFolder)
    : FStore(std::move(store)),
      FLog(std::move(log)),
      FStateFolder(std::move(stateFolder)),
      FOrigin(server.Url()),
      FReceiptScope(NewGuidHex() + NewGuidHex()) {
  Install(server);
  FGames = std::make_unique<TMockGameCloud>(server, FStore.Secret,
                                            [this](const TMockRequest& request, int status, const std::string& detail) {
                                              if (status == 401) {
                                                std::lock_guard lock(FLock);
                                                ++FCounters.Refused;
                                              }
                                              Report(request, status, detail + " identity=" + IdentityCheck(request));
                                            });
  FNetfee = std::make_unique<TMockNetfeeCloud>(server, FStore.Secret);
  FNetfee->SetResponder([this](const TJsonValue& request) { return NetfeeAnswer(request); });
  FUpdates = std::make_unique<TMockUpdateCloud>(
      server, FStore.Secret, [this](const TMockRequest& request, int status, const std::string& detail) {
        {
          std::lock_guard lock(FLock);
          if (status == 401) ++FCounters.Refused;
          if (status == 200 && request.Path == "/pc-update/check") ++FCounters.UpdateChecks;
          if (status == 200 && request.Path == "/pc-update/download") ++FCounters.UpdateDownloads;
          PublishStateLocked();
        }
        Report(request, status, detail + " identity=" + IdentityCheck(request));
      });
  // Without a state folder no writer thread starts and PublishStateLocked does nothing.
  if (FStateFolder.empty()) return;
  std::filesystem::create_directories(FStateFolder);
  {
    std::lock_guard lock(FLock);
    // Publishing once at start makes the writer produce a first status.json before any request
    // arrives.
    PublishStateLocked();
  }
  FWriter.Start([this] {
    while (FWriter.WaitForWake(kStateWriteGapMs)) WriteStateIfChanged();
  });
}

// The writer is stopped first so the final write cannot run alongside it and the last changes are
// still written.
TDevCloud::~TDevCloud() {
  FWriter.Shutdown();
  WriteStateIfChanged();
}

// The set also lists paths served by the game, net-fee and update sub-clouds, not only those
// Install registers.
bool TDevCloud::Answers(const std::string& path) {
  static const std::set<std::string, std::less<>> paths = {"/gateway/instance/hello",
                                                           "/shop/pc/register",
                                                           "/pc-presence",
                                                           "/pc-notice",
                                                           "/cashier/gateway/ticket",
                                                           "/shop",
                                                           "/cashier",
                                                           "/cashier/notices",
                                                           "/shop/pc/game-record",
                                                           "/shop/pc/game-diagnostic",
                                                           "/shop/pc/game-read",
                                                           "/shop/pc/game-authorization",
                                                           "/pc-update/check",
                                                           "/pc-update/status",
                                                           "/pc-update/download",
                                                           "/netfee/gateway/exchange"};
  return paths.contains(path);
}

// signedCall wraps a member taking the request and parsed body and verifies the store signature;
// page wraps a member taking only the request. Both go through Serve.
void TDevCloud::Install(TMockCloud& server) {
  auto signedCall = [this](auto method) {
    return [this, method](const TMockRequest& request) {
      return Serve(request, true,
                   [this, method](const TMockRequest& r, const TJsonValue& body) { return (this->*method)(r, body); });
    };
  };
  auto page = [this](auto method) {
    return [this, method](const TMockRequest& request) {
      return Serve(request, false,
                   [this, method](const TMockRequest& r, const TJsonValue&) { return (this->*method)(r); });
    };
  };
  server.SetHandler("/gateway/instance/hello", signedCall(&TDevCloud::Hello));
  server.SetHandler("/shop/pc/register", signedCall(&TDevCloud::Register));
  server.SetHandler("/pc-presence", signedCall(&TDevCloud::Presence));
  server.SetHandler("/pc-notice", signedCall(&TDevCloud::Notices));
  // The ticket call carries the cashier key in its body instead of a signature.
  server.SetHandler("/cashier/gateway/ticket", [this](const TMockRequest& request) {
    return Serve(request, false, [this](const TMockRequest& r, const TJsonValue& body) { return Ticket(r, body); });
  });
  server.SetHandler("/shop", page(&TDevCloud::ShopPage));
  server.SetHandler("/cashier", page(&TDevCloud::CashierPage));
  server.SetHandler("/cashier/notices", page(&TDevCloud::CashierNotices));
}

// Only POST bodies are verified and parsed; other methods reach the handler with a null body. A
// bad signature is refused with 401 before the body is parsed; a body that is not a JSON object
// gets 400.
TMockAnswer TDevCloud::Serve(const TMockRequest& request, bool signedCall,
                             const std::function<TAnswer(const TMockRequest&, const TJsonValue&)>& handle) {
  TJsonValue body;
  if (request.Method == "POST") {
    if (signedCall) {
      const std::string signature = LowerAscii(Trim(request.Headers.Value("X-PC-Signature")));
      if (!ConstantTimeEqual(signature, SignHex(request.Body, FStore.Secret))) {
        {
          std::lock_guard lock(FLock);
          ++FCounters.Refused;
        }
        Report(request, 401, "X-PC-Signature wrong");
        return JsonAnswer(401, Refusal("signature"));
      }
    }
    std::optional<TJsonValue> parsed = TryParseJson(request.Body);
    if (!parsed || !parsed->IsObject()) {
      Report(request, 400, "body is no JSON object");
      return JsonAnswer(400, Refusal("json"));
    }
    body = std::move(*parsed);
  }
  TAnswer answer = handle(request, body);
  std::string detail = std::move(answer.Detail);
  // The hello call is what establishes the instance identity, so checking it there would say
  // nothing.
  if (signedCall && request.Path != "/gateway/instance/hello") detail += " identity=" + IdentityCheck(request);
  Report(request, answer.Answer.Status, detail);
  return std::move(answer.Answer);
}

// A log annotation only, never a refusal: "none" without the header, "unknown" for an instance
// other than the recorded one, else "ok" or "bad" for a signature over the epoch header, a newline
// and the body, made with the instance secret.
std::string TDevCloud::IdentityCheck(const TMockRequest& request) const {
  const std::string id = request.Headers.Value("X-Gateway-Instance");
  if (id.empty()) return "none";
  std::lock_guard lock(FLock);
  if (id != FInstanceId) return "unknown";
  const std::string expected = SignHex(request.Headers.Value("X-Gateway-Epoch") + "\n" + request.Body, FInstanceSecret);
  return ConstantTimeEqual(LowerAscii(request.Headers.Value("X-Gateway-Instance-Signature")), expected) ? "ok" : "bad";
}

// Exceptions from the log callback are swallowed so logging can never change an answer.
void TDevCloud::Report(const TMockRequest& request, int status, const std::string& detail) const {
  if (!FLog) return;
  try {
    FLog({request.Method, request.Path, status, detail});
  } catch (...) {
  }
}

// A foreign store gets 403 with state "denied". The first accepted hello records the instance id
// and secret; later hellos from that id get "active" and any other id gets "pending" with a
// message. The reply echoes the request nonce and is signed with the store secret over its body.
TDevCloud::TAnswer TDevCloud::Hello(const TMockRequest&, const TJsonValue& body) {
  const std::string store = body.GetString("store").value_or("");
  const std::string id = body.GetString("instance_id").value_or("");
  if (!EqualsIgnoreCase(store, FStore.Store)) {
    TJsonValue refusal = Refusal("门店编号不属于这个开发云");
    refusal.Add("state", Text("denied"));
    std::lock_guard lock(FLock);
    ++FCounters.Refused;
    return {JsonAnswer(403, refusal), "store=" + store + " refused"};
  }
  std::string state = "active";
  {
    std::lock_guard lock(FLock);
    ++FCounters.Hellos;
    if (FInstanceId.empty()) {
      FInstanceId = id;
      FInstanceSecret = body.GetString("instance_secret").value_or("");
    }
    if (id != FInstanceId) state = "pending";
    PublishStateLocked();
  }
  TJsonValue profile = TJsonValue::Object();
  profile.Add("confirmed", TJsonValue::Boolean(true));
  profile.Add("store", Text(FStore.Store));
  profile.Add("web_origin", Text(FOrigin));
  TJsonValue reply = TJsonValue::Object();
  reply.Add("ok", TJsonValue::Boolean(true));
  reply.Add("protocol", Text(kInstanceProtocol));
  reply.Add("request_nonce", Text(body.GetString("nonce").value_or("")));
  reply.Add("state", Text(state));
  reply.Add("message", Text(state == "active" ? "" : "本店已有在用网关（开发云）"));
  reply.Add("store_profile", std::move(profile));
  TMockAnswer answer = JsonAnswer(200, reply);
  answer.Headers.emplace_back("X-PC-Signature", SignHex(answer.Body, FStore.Secret));
  return {std::move(answer), "instance=" + id.substr(0, 8) + " state=" + state};
}

// The store must match both in the body and in the X-VX-Cashier-Gateway header, ignoring case, and
// the computer name must be non-empty. Seats are keyed by the upper-cased name, so a repeated
// registration in any case overwrites the address and display name.
TDevCloud::TAnswer TDevCloud::Register(const TMockRequest& request, const TJsonValue& body) {
  const std::string store = body.GetString("store").value_or("");
  const std::string computer = Trim(body.GetString("computer").value_or(""));
  const std::string ip = body.GetString("ip").value_or("");
  if (!EqualsIgnoreCase(store, FStore.Store) ||
      !EqualsIgnoreCase(request.Headers.Value("X-VX-Cashier-Gateway"), FStore.Store) || computer.empty()) {
    std::lock_guard lock(FLock);
    ++FCounters.Refused;
    return {JsonAnswer(403, Refusal("门店或机器不对")), "store=" + store + " computer=" + computer + " refused"};
  }
  {
    std::lock_guard lock(FLock);
    ++FCounters.Registrations;
    FSeats[UpperAscii(computer)] = ip;
    FSeatNames[UpperAscii(computer)] = computer;
    PublishStateLocked();
  }
  TJsonValue reply = TJsonValue::Object();
  reply.Add("ok", TJsonValue::Boolean(true));
  reply.Add("store", Text(FStore.Store));
  reply.Add("web_origin", Text(FOrigin));
  reply.Add("entry_url", Text(ShopEntryUrl(FOrigin, FStore.Store)));
  return {JsonAnswer(200, reply), "computer=" + computer + " ip=" + ip};
}

// The secret is compared in constant time. Each issue first purges expired tickets; a ticket lasts
// 45 seconds and CashierPage consumes it on first use.
TDevCloud::TAnswer TDevCloud::Ticket(const TMockRequest&, const TJsonValue& body) {
  const std::string store = body.GetString("store").value_or("");
  const std::string secret = body.GetString("secret").value_or("");
  if (!EqualsIgnoreCase(store, FStore.Store) || !ConstantTimeEqual(secret, FStore.CashierGatewayKey)) {
    std::lock_guard lock(FLock);
    ++FCounters.Refused;
    return {JsonAnswer(403, Refusal("收银端网关密钥不对")), "store=" + store + " refused"};
  }
  const std::string ticket = NewGuidHex();
  {
    std::lock_guard lock(FLock);
    ++FCounters.Tickets;
    const int64_t now = UnixNow();
    std::erase_if(FTickets, [now](const auto& entry) { return entry.second <= now; });
    FTickets[ticket] = now + kTicketSeconds;
    PublishStateLocked();
  }
  TJsonValue reply = TJsonValue::Object();
  reply.Add("ok", TJsonValue::Boolean(true));
  reply.Add("store", Text(FStore.Store));
  reply.Add("web_origin", Text(FOrigin));
  reply.Add("url", Text(FOrigin + "/cashier?ticket=" + ticket));
  return {JsonAnswer(200, reply), "ticket=" + ticket.substr(0, 8)};
}

TDevCloud::TAnswer TDevCloud::Presence(const TMockRequest&, const TJsonValue& body) {
  const size_t online = body.GetArray("online") ? body.GetArray("online")->Items().size() : 0;
  const size_t events = body.GetArray("events") ? body.GetArray("events")->Items().size() : 0;
  TJsonValue items = TJsonValue::Array();
  std::string rev;
  {
    std::lock_guard lock(FLock);
    ++FCounters.PresenceReports;
    FCounters.Online = online;
    FLastPresence = body;
    for (const auto& [key, ip] : FSeats) {
      TJsonValue item = TJsonValue::Object();
      item.Add("c", Text(FSeatNames[key]));
      item.Add("ip", Text(ip));
      items.Push(std::move(item));
      rev += key + "=" + ip + ";";
    }
    PublishStateLocked();
  }
  TJsonValue sweep = TJsonValue::Object();
  sweep.Add("rev", Text(Sha256Hex(rev).substr(0, 16)));
  sweep.Add("items", std::move(items));
  TJsonValue reply = TJsonValue::Object();
  reply.Add("ok", TJsonValue::Boolean(true));
  reply.Add("minutes", TJsonValue::Int(kPresenceMinutes));
  reply.Add("sweep", std::move(sweep));
  return {JsonAnswer(200, reply), "online=" + std::to_string(online) + " events=" + std::to_string(events)};
}

// Only unexpired notices with an empty target are listed; targeted notices reach seats through the
// cashier's relay instead. The receipt page is attached, with its rows moved to the top-level
// "netfee_receipts".
TDevCloud::TAnswer TDevCloud::Notices(const TMockRequest&, const TJsonValue& body) {
  const int64_t cursor = body.GetInt64("receipt_cursor").value_or(0);
  const std::string scope = body.GetString("receipt_scope").value_or("");
  TJsonValue notices = TJsonValue::Array();
  TJsonValue page;
  {
    std::lock_guard lock(FLock);
    ++FCounters.NoticeFetches;
    const int64_t now = UnixNow();
    for (const TSignedNotice& notice : FNotices) {
      const TJsonValue receipt = ParseJson(notice.Receipt);
      if (receipt.GetInt64("expires_at").value_or(0) <= now || !receipt.GetString("target").value_or("").empty())
        continue;
      notices.Push(*receipt.GetObject("notice"));
    }
    page = ReceiptPageLocked(cursor, scope);
    PublishStateLocked();
  }
  const size_t rows = page.GetArray("netfee_receipts")->Items().size();
  TJsonValue reply = TJsonValue::Object();
  reply.Add("ok", TJsonValue::Boolean(true));
  const size_t count = notices.Items().size();
  reply.Add("notices", std::move(notices));
  reply.Add("netfee_receipts", *page.GetArray("netfee_receipts"));
  page.Remove("netfee_receipts");
  reply.Add("receipt_page", std::move(page));
  return {JsonAnswer(200, reply), "notices=" + std::to_string(count) + " receipts=" + std::to_string(rows)};
}

// The page after `cursor` (from the start when the gateway names another scope): at most
// 50 unexpired rows in ascending numbers, the targets of every seat with a receipt.
TJsonValue TDevCloud::ReceiptPageLocked(int64_t cursor, const std::string& scope) {
  // Expired receipts are purged before paging, so a page never carries an expired row.
  const int64_t now = UnixNow();
  std::erase_if(FReceipts, [now](const TReceipt& r) { return r.ExpiresAt <= now; });
  // Numbers only grow as receipts are appended, so the list is ascending. Example: scope matches,
  // cursor 120, receipts 100 to 200 stored: rows 121 to 170 are returned, next_cursor is 170 and
  // more is true.
  const int64_t base = scope == FReceiptScope ? cursor : 0;
  TJsonValue rows = TJsonValue::Array();
  int64_t last = base;
  bool more = false;
  for (const TReceipt& receipt : FReceipts) {
    if (receipt.Number <= base) continue;
    // more is set only when a row beyond the fiftieth exists, so a page of exactly 50 with nothing
    // after it reports false.
    if (rows.Items().size() == kReceiptPageRows) {
      more = true;
      break;
    }
    rows.Push(receipt.Row);
    last = receipt.Number;
  }
  // Without rows the cursor stays where the gateway stands (0 for a new scope).
  TJsonValue targets = TJsonValue::Array();
  std::set<std::string> named;
  // One triple per computer, ignoring case, taken from its oldest kept receipt: name, member id (1
  // when missing) and session id. Rows from AddReceipt always carry both ids.
  for (const TReceipt& receipt : FReceipts) {
    if (!named.insert(UpperAscii(receipt.Computer)).second) continue;
    TJsonValue triple = TJsonValue::Array();
    triple.Push(Text(receipt.Computer));
    triple.Push(receipt.Row.GetInt64("recipient_member_id")
                    ? TJsonValue::Int(*receipt.Row.GetInt64("recipient_member_id"))
                    : TJsonValue::Int(1));
    triple.Push(TJsonValue::Int(*receipt.Row.GetInt64("recipient_session_id")));
    targets.Push(std::move(triple));
  }
  TJsonValue page = TJsonValue::Object();
  page.Add("scope", Text(FReceiptScope));
  page.Add("next_cursor", TJsonValue::Int(last));
  page.Add("more", TJsonValue::Boolean(more));
  page.Add("targets", std::move(targets));
  page.Add("netfee_receipts", std::move(rows));
  return page;
}

// The page is static; only the NetBarId query value is logged.
TDevCloud::TAnswer TDevCloud::ShopPage(const TMockRequest& request) {
  return {HtmlAnswer(200, FStore.Store + " 商城", "开发云的门店商城页面。"),
          "NetBarId=" + QueryValue(request.Target, "NetBarId")};
}

// A ticket works once: it is erased on success, and one already expired is refused even before a
// purge removes it. The session id returned in the header is what CashierNotices requires;
// sessions are never removed here.
TDevCloud::TAnswer TDevCloud::CashierPage(const TMockRequest& request) {
  const std::string ticket = QueryValue(request.Target, "ticket");
  std::lock_guard lock(FLock);
  const auto found = FTickets.find(ticket);
  if (found == FTickets.end() || found->second <= UnixNow()) {
    ++FCounters.Refused;
    return {HtmlAnswer(403, "收银入口已失效", "请从收银端重新进入。"), "ticket refused"};
  }
  FTickets.erase(found);
  const std::string session = NewGuidHex();
  FCashierSessions.insert(session);
  ++FCounters.CashierSessions;
  PublishStateLocked();
  TMockAnswer answer = HtmlAnswer(200, FStore.Store + " 收银台", "开发云的收银页面。");
  answer.Headers.emplace_back(kCashierSessionHeader, session);
  return {std::move(answer), "ticket=" + ticket.substr(0, 8) + " session opened"};
}

// Unlike Notices, this list includes targeted notices and carries each receipt text with its
// signature so the cashier can relay them. A missing or unparsable "after" is 0, which returns
// every unexpired notice.
TDevCloud::TAnswer TDevCloud::CashierNotices(const TMockRequest& request) {
  const int64_t after = ParseInt64(QueryValue(request.Target, "after")).value_or(0);
  TJsonValue list = TJsonValue::Array();
  {
    std::lock_guard lock(FLock);
    if (!FCashierSessions.contains(request.Headers.Value(kCashierSessionHeader))) {
      ++FCounters.Refused;
      return {JsonAnswer(401, Refusal("收银会话无效")), "no session"};
    }
    const int64_t now = UnixNow();
    for (const TSignedNotice& notice : FNotices) {
      if (notice.Id <= after) continue;
      if (ParseJson(notice.Receipt).GetInt64("expires_at").value_or(0) <= now) continue;
      TJsonValue item = TJsonValue::Object();
      item.Add("id", TJsonValue::Int(notice.Id));
      item.Add("receipt", Text(notice.Receipt));
      item.Add("signature", Text(notice.Signature));
      list.Push(std::move(item));
    }
  }
  const size_t count = list.Items().size();
  TJsonValue reply = TJsonValue::Object();
  reply.Add("ok", TJsonValue::Boolean(true));
  reply.Add("notices", std::move(list));
  return {JsonAnswer(200, reply), "after=" + std::to_string(after) + " notices=" + std::to_string(count)};
}

// Ids rise by one per notice, so FNotices stays ordered by id, which CashierNotices' "after"
// filter relies on.
TSignedNotice TDevCloud::PublishStoreNotice(const std::string& text, const std::string& target) {
  std::lock_guard lock(FLock);
  TSignedNotice notice = SignStoreNotice(FStore.Store, FStore.Secret, FNextNoticeId++, UnixNow(), text, target);
  FNotices.push_back(notice);
  if (FNotices.size() > kKeptNotices) FNotices.erase(FNotices.begin());
  ++FCounters.NoticesPublished;
  PublishStateLocked();
  return notice;
}

// Returns false for a computer that never registered. The member number is 1000 plus the seat's
// position in name order, e.g. with SEAT-001 and SEAT-002 registered, SEAT-002 gets member 1001
// and session 10011; a seat registering later that sorts earlier shifts the numbers of those after
// it.
bool TDevCloud::AddReceipt(const std::string& computer, const std::string& text) {
  std::lock_guard lock(FLock);
  const auto seat = FSeatNames.find(UpperAscii(computer));
  if (seat == FSeatNames.end()) return false;
  // One member per seat, numbered by the seat's place in the list; one session per cloud start.
  const int64_t member = 1000 + std::distance(FSeatNames.begin(), seat);
  const int64_t number = FNextReceipt++;
  const int64_t expiresAt = UnixNow() + kReceiptSeconds;
  TJsonValue to = TJsonValue::Array();
  to.Push(Text(seat->second));
  TJsonValue row = TJsonValue::Object();
  row.Add("key", Text("nf" + std::to_string(number)));
  row.Add("title", Text("网费到帐通知"));
  row.Add("recipient_member_id", TJsonValue::Int(member));
  row.Add("recipient_session_id", TJsonValue::Int(member * 10 + 1));
  row.Add("receipt_source", Text("exchange"));
  row.Add("text", Text(text));
  row.Add("mode", Text("popup"));
  row.Add("seconds", TJsonValue::Int(15));
  row.Add("at", Text(ClockText(UnixNow())));
  row.Add("expires_at", TJsonValue::Int(expiresAt));
  row.Add("to", std::move(to));
  FReceipts.push_back({number, seat->second, expiresAt, std::move(row)});
  if (FReceipts.size() > kKeptReceipts) FReceipts.erase(FReceipts.begin());
  ++FCounters.ReceiptsAdded;
  PublishStateLocked();
  return true;
}

// The grant waits in FGrantsDue until a net-fee exchange without an execution report collects it;
// the returned task number is "" when the grant has none.
std::string TDevCloud::GrantRecharge(int64_t memberId, const std::string& card, const std::string& amount) {
  const TJsonValue grant = BuildGrant({.Operation = "recharge", .MemberId = memberId, .Card = card, .Amount = amount});
  std::lock_guard lock(FLock);
  FGrantsDue.push_back(grant);
  return grant.GetString("task_no").value_or("");
}

// One exchange of the gateway: the answer acknowledges its execution report and delivers
// the oldest grant that is due. Only exchanges that carry something are reported.
TJsonValue TDevCloud::NetfeeAnswer(const TJsonValue& request) {
  TJsonValue members = TJsonValue::Object();
  std::string detail;
  {
    std::lock_guard lock(FLock);
    ++FCounters.NetfeeExchanges;
    // A report takes precedence: an exchange carrying one gets its acknowledgement and no grant in
    // the same answer.
    if (const TJsonValue* report = request.GetObject("execution_report")) {
      ++FCounters.ExecutionReports;
      const std::string task = report->GetString("task_no").value_or("");
      const bool accepted = report->GetBoolean("accepted") == true;
      // A task counts as accepted only if this cloud granted it and only once, since erase removes
      // it.
      if (accepted && FGrantedTasks.erase(task) > 0) ++FCounters.RechargesAccepted;
      members.Add("execution_ack", TMockNetfeeCloud::AckFor(*report));
      detail = "execution report task=" + task + " accepted=" + (accepted ? "true" : "false") + " -> acknowledged";
      PublishStateLocked();
    } else if (!FGrantsDue.empty()) {
      const TJsonValue grant = FGrantsDue.front();
      FGrantsDue.erase(FGrantsDue.begin());
      FGrantedTasks.insert(grant.GetString("task_no").value_or(""));
      ++FCounters.RechargesGranted;
      members.Add("execution_grant", grant);
      const TJsonValue* form = grant.GetObject("form");
      detail = "grant recharge task=" + grant.GetString("task_no").value_or("") +
               " member=" + std::to_string(grant.GetInt64("member_id").value_or(0)) +
               " amount=" + (form ? form->GetString("rechargeBalance").value_or("") : std::string());
      PublishStateLocked();
    }
  }
  // Logging happens after the lock is released, and only when the exchange carried a report or a
  // grant.
  if (!detail.empty() && FLog) FLog({"POST", "/netfee/gateway/exchange", 200, detail});
  return members;
}

// The game counts come from the game sub-cloud and are read outside FLock, after the locked copy.
TDevCloudCounters TDevCloud::Counters() const {
  TDevCloudCounters counters;
  {
    std::lock_guard lock(FLock);
    counters = FCounters;
  }
  counters.GameRecords = FGames->AcceptedCount("/shop/pc/game-record");
  counters.Diagnostics = FGames->AcceptedCount("/shop/pc/game-diagnostic");
  counters.GameReads =
      FGames->AcceptedCount("/shop/pc/game-read") + FGames->AcceptedCount("/shop/pc/game-authorization");
  return counters;
}

void TDevCloud::OfferUpdate(const std::string& component, const std::filesystem::path& zip, const std::string& version,
                            int64_t versionCode) {
  FUpdates->Offer(component, zip, version, versionCode);
}

// Returns a copy keyed by upper-cased computer name, mapping to the registered address.
std::map<std::string, std::string> TDevCloud::Seats() const {
  std::lock_guard lock(FLock);
  return FSeats;
}

TJsonValue TDevCloud::LastPresenceReport() const {
  std::lock_guard lock(FLock);
  return FLastPresence;
}

// The caller must hold FLock; this only sets the dirty flag and wakes the writer, leaving the file
// work to WriteStateIfChanged.
void TDevCloud::PublishStateLocked() {
  if (FStateFolder.empty()) return;
  FStateChanged = true;
  FWriter.Wake();
}

// The JSON is built and the flag cleared under the lock, and the files are written after releasing
// it so slow disk writes never block request handlers. Every name in FSeatNames was also stored in
// FSeats by Register. presence.json appears only after the first presence report.
void TDevCloud::WriteStateIfChanged() {
  std::string status;
  std::string presence;
  {
    std::lock_guard lock(FLock);
    if (!FStateChanged) return;
    FStateChanged = false;
    TJsonValue seats = TJsonValue::Array();
    for (const auto& [key, name] : FSeatNames) {
      TJsonValue seat = TJsonValue::Object();
      seat.Add("computer", Text(name));
      seat.Add("ip", Text(FSeats[key]));
      seats.Push(std::move(seat));
    }
    TJsonValue json = TJsonValue::Object();
    json.Add("store", Text(FStore.Store));
    json.Add("origin", Text(FOrigin));
    json.Add("instance", Text(FInstanceId.substr(0, 8)));
    json.Add("hellos", TJsonValue::Int(FCounters.Hellos));
    json.Add("registrations", TJsonValue::Int(FCounters.Registrations));
    json.Add("tickets", TJsonValue::Int(FCounters.Tickets));
    json.Add("cashier_sessions", TJsonValue::Int(FCounters.CashierSessions));
    json.Add("presence_reports", TJsonValue::Int(FCounters.PresenceReports));
    json.Add("notice_fetches", TJsonValue::Int(FCounters.NoticeFetches));
    json.Add("notices_published", TJsonValue::Int(FCounters.NoticesPublished));
    json.Add("receipts_added", TJsonValue::Int(FCounters.ReceiptsAdded));
    json.Add("refused", TJsonValue::Int(FCounters.Refused));
    json.Add("online", TJsonValue::Int(static_cast<int64_t>(FCounters.Online)));
    json.Add("update_checks", TJsonValue::Int(FCounters.UpdateChecks));
    json.Add("update_downloads", TJsonValue::Int(FCounters.UpdateDownloads));
    json.Add("netfee_exchanges", TJsonValue::Int(FCounters.NetfeeExchanges));
    json.Add("recharges_granted", TJsonValue::Int(FCounters.RechargesGranted));
    json.Add("execution_reports", TJsonValue::Int(FCounters.ExecutionReports));
    json.Add("recharges_accepted", TJsonValue::Int(FCounters.RechargesAccepted));
    json.Add("seats", std::move(seats));
    status = WriteJson(json);
    if (!FLastPresence.IsNull()) presence = WriteJson(FLastPresence);
  }
  try {
    PublishFileAtomic(FStateFolder / "status.json", status);
    if (!presence.empty()) PublishFileAtomic(FStateFolder / "presence.json", presence);
  } catch (const EOrvane&) {
    // The state files are a convenience for watchers; the cloud goes on without them.
  }
}
