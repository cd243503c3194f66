/*
 * Serves a fake billing API under "/Game" on a mock HTTPS server, with its data held in memory.
 * Install binds each path to a handler. The three login handlers create sessions in FSessions,
 * keyed by the token they return. Call authorises each later request by its token, apiType and
 * body signature, then answers reads from the member, order, ledger, refund, catalog and seat
 * lists, or hands writes to Write, which changes balances and appends order or refund rows plus
 * ledger rows. Handlers and the seeding methods hold FLock while touching this shared state. One
 * counter, FNextId, numbers orders, ledger rows and refunds alike.
 */
#include "tests/support/uMockBilling.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uText.h"
#include "gateway/netfee/uBillingEnvelope.h"
#include "gateway/netfee/uBillingSigning.h"
#include "gateway/netfee/uNetfeeJob.h"

namespace {

constexpr std::string_view kRoot = "/Game";

// Key generation is the slow part of a mock; every mock of the process shares two pairs.
const TRsaKey& SharedKey(int which) {
  // A function-local static is initialised once, even when several threads build mocks at the same
  // time. `which` must be 0 or 1.
  static const TRsaKey keys[2] = {TRsaKey::Generate(1024), TRsaKey::Generate(1024)};
  return keys[which];
}

TJsonValue Text(std::string text) { return TJsonValue::String(std::move(text)); }
TJsonValue Number(const std::string& text) { return TJsonValue::NumberText(text); }

TJsonValue Code(int64_t code) {
  TJsonValue answer = TJsonValue::Object();
  answer.Add("code", TJsonValue::Int(code));
  // Any code other than 200 gets the message "failed", so callers can only tell errors apart by
  // their code.
  answer.Add("msg", Text(code == 200 ? "ok" : "failed"));
  return answer;
}

TJsonValue BodyOf(const TMockRequest& request) {
  // An empty body counts as an empty object. A body that isn't a JSON object gives a
  // default-constructed value rather than an object.
  if (request.Body.empty()) return TJsonValue::Object();
  auto parsed = TryParseJson(request.Body);
  return parsed && parsed->IsObject() ? *parsed : TJsonValue();
}

std::string Header(const TMockRequest& request, std::string_view name) { return request.Headers.Value(name); }

std::string Last(const std::string& text, size_t count) {
  // Gives the last `count` characters, or the whole text when it is shorter.
  return text.size() <= count ? text : text.substr(text.size() - count);
}

TJsonValue MemberRow(const TMockBillingMember& m) {
  TJsonValue row = TJsonValue::Object();
  row.Add("memberId", TJsonValue::Int(m.MemberId));
  row.Add("merchantId", TJsonValue::Int(m.MerchantId));
  row.Add("memberName", Text(m.Name));
  row.Add("idCardNum", Text(m.IdCardNum));
  // The last six characters are upper-cased, so a card ending in "123x" reports "123X".
  row.Add("idCardNumLastSix", Text(UpperAscii(Last(m.IdCardNum, 6))));
  row.Add("phone", Text(m.Phone));
  row.Add("principalBalance", Number(m.PrincipalBalance));
  row.Add("giveBalance", Number(m.GiveBalance));
  row.Add("cardBalance", Number("0.00"));
  row.Add("memberCardStatus", TJsonValue::Int(1));
  row.Add("attendanceStatus", TJsonValue::Int(0));
  return row;
}

bool InWindow(const TJsonValue& row, const TJsonValue& body) {
  const std::string at = row.GetString("createTime").value_or("");
  const std::string from = body.GetString("startTime").value_or("");
  const std::string to = body.GetString("endTime").value_or("");
  // Time stamps are compared as text, which orders them correctly only while every value has the
  // same fixed-width format. A missing bound leaves that side open. A row without "createTime"
  // compares as "" and so falls before any non-empty start time.
  return (from.empty() || at >= from) && (to.empty() || at <= to);
}

// An amount text ("12.50", "3", "-0.10") or number as cents; nullopt for anything else.
std::optional<int64_t> Cents(std::string_view text) {
  const bool negative = text.starts_with("-");
  if (negative) text.remove_prefix(1);
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  std::string fraction(dot == std::string_view::npos ? "" : text.substr(dot + 1));
  // The whole part must be present and the fraction may have at most two digits. ".5" and "1.234"
  // are refused, and "12.5" pads to fraction "50", giving 1250.
  if (whole.empty() || fraction.size() > 2) return std::nullopt;
  fraction.resize(2, '0');
  const auto units = ParseInt64(whole);
  const auto cents = ParseInt64(fraction);
  // The digit check rejects a whole part that ParseInt64 might accept with a sign or other
  // characters, such as "+1". Trace: "-0.10" gives whole "0" and fraction "10", so -10.
  if (!units || !cents || *units < 0 || whole.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return (negative ? -1 : 1) * (*units * 100 + *cents);
}

std::optional<int64_t> Cents(const TJsonValue* value) {
  // A missing field (null pointer) or any value other than a string or number is no amount.
  // Numbers are read through their original text, so "10.00" keeps exact cents.
  if (value == nullptr) return std::nullopt;
  if (value->IsString()) return Cents(*value->AsString());
  if (value->IsNumber()) return Cents(*value->NumberText());
  return std::nullopt;
}

std::string CentsText(int64_t cents) {
  const int64_t magnitude = cents < 0 ? -cents : cents;
  std::string fraction = std::to_string(magnitude % 100);
  if (fraction.size() < 2) fraction.insert(0, "0");
  // The sign is applied to the magnitude, so -5 gives "-0.05" and 1250 gives "12.50".
  return (cents < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." + fraction;
}

}  // namespace

TMockBilling::TMockBilling() : TMockBilling(TMockCloudOptions{}, SharedKey(0), SharedKey(1)) {}

TMockBilling::TMockBilling(const TMockCloudOptions& server, TRsaKey requestKey, TRsaKey answerKey)
    : FServer(server), FRequestKey(std::move(requestKey)), FAnswerKey(std::move(answerKey)) {
  FMerchants[kMerchantId] = "Mock Café";
  FAccounts["manager"] = TMockBillingAccount{"manager", "secret-1", 501, {kMerchantId}};
  Install();
}

TBillingSettings TMockBilling::ClientSettings() const {
  TBillingSettings settings;
  settings.ApiRoot = ApiRoot();
  // The client is given the public half of FRequestKey and the private half of FAnswerKey. These
  // are the same keys the mock passes to its own TBillingEnvelope.
  settings.Envelope = TBillingEnvelope::FromKeyTexts(VendorPublicKeyText(), VendorPrivateKeyText());
  settings.ExtraCaFile = TMockCloud::CaFile();
  return settings;
}

std::string TMockBilling::VendorPublicKeyText() const { return FRequestKey.PublicBase64(); }
std::string TMockBilling::VendorPrivateKeyText() const { return FAnswerKey.PrivateBase64(); }

void TMockBilling::SeedSandbox() {
  const char* names[] = {"Zhang Wei", "Wang Fang", "Li Na", "Liu Yang", "Chen Jie", "Zhao Lei"};
  // Six members get ids 1001 to 1006. For i = 2 this gives card suffix 1222, principal "50.00" and
  // give "4.00".
  for (int i = 0; i < 6; ++i) {
    const int64_t id = 1001 + i;
    AddMember({id, kMerchantId, "11010119900101" + std::to_string(1000 + i * 111), "1380013" + std::to_string(8000 + i),
               names[i], std::to_string(20 + i * 15) + ".00", std::to_string(i * 2) + ".00"});
    // Only the first five members get a seat, SEAT-001 to SEAT-005, with surf ids S70000 to
    // S70004.
    if (i < 5) {
      char seat[16];
      std::snprintf(seat, sizeof seat, "SEAT-%03d", i + 1);
      // AddMember and AddOrder take FLock themselves, so the lock is held here only around the
      // direct push to FSeats.
      std::lock_guard lock(FLock);
      FSeats.push_back({seat, id, "S" + std::to_string(70000 + i), kMerchantId});
    }
    AddOrder(id, "50.00", "5.00", "cash", FormatLocalDateTime(LocalNow(), false));
  }
  std::lock_guard lock(FLock);
  // Three catalog tiers with ids 1 to 3, each offering a pay amount and a matching give amount.
  for (auto [id, pay, give] : {std::tuple{1, "50.00", "5.00"}, {2, "100.00", "15.00"}, {3, "200.00", "40.00"}}) {
    TJsonValue row = TJsonValue::Object();
    row.Add("id", TJsonValue::Int(id));
    row.Add("rechargeSettingId", TJsonValue::Int(id));
    row.Add("merchantId", TJsonValue::Int(kMerchantId));
    row.Add("rechargeSettingName", Text(std::string("充 ") + pay + " 送 " + give));
    row.Add("rechargeBalance", Number(pay));
    row.Add("giveBalance", Number(give));
    row.Add("rechargeType", TJsonValue::Int(1));
    row.Add("isOpen", TJsonValue::Int(1));
    FCatalog.push_back(std::move(row));
  }
}

void TMockBilling::SetEncryptAnswers(bool on) {
  std::lock_guard lock(FLock);
  FEncryptAnswers = on;
}

void TMockBilling::AddMember(TMockBillingMember member) {
  std::lock_guard lock(FLock);
  if (member.MerchantId == 0) member.MerchantId = kMerchantId;
  FMembers.push_back(std::move(member));
}

TJsonValue TMockBilling::AddOrder(int64_t memberId, const std::string& amount, const std::string& giveBalance,
                                  const std::string& remark, const std::string& createTime) {
  std::lock_guard lock(FLock);
  const int64_t id = FNextId++;
  TJsonValue row = TJsonValue::Object();
  row.Add("id", Text(std::to_string(id)));
  row.Add("merchantId", TJsonValue::Int(kMerchantId));
  row.Add("memberId", TJsonValue::Int(memberId));
  row.Add("tradeNo", Text("T" + std::to_string(100000 + id)));
  row.Add("status", TJsonValue::Int(1));
  row.Add("refund", TJsonValue::Int(0));
  // Only an amount written exactly as "0.00" marks the order as non-cash. "0" still counts as
  // cash.
  row.Add("cash", TJsonValue::Boolean(amount != "0.00"));
  row.Add("amount", Number(amount));
  row.Add("giveBalance", Number(giveBalance));
  row.Add("payWay", Text("0"));
  row.Add("remark", Text(remark));
  row.Add("operateUserName", Text("manager"));
  row.Add("classesNum", TJsonValue::Int(0));
  row.Add("classesUserId", Text(""));
  row.Add("createTime", Text(createTime));
  FOrders.push_back(row);
  return row;
}

TJsonValue TMockBilling::AddLedgerRow(int64_t memberId, const std::string& orderId,
                                      const std::string& changeGiveBalance, const std::string& createTime) {
  std::lock_guard lock(FLock);
  const int64_t id = FNextId++;
  TJsonValue row = TJsonValue::Object();
  row.Add("id", Text(std::to_string(id)));
  row.Add("merchantId", TJsonValue::Int(kMerchantId));
  row.Add("memberId", TJsonValue::Int(memberId));
  row.Add("orderId", Text(orderId));
  row.Add("orderType", TJsonValue::Int(1));
  row.Add("action", TJsonValue::Int(1));
  row.Add("changeType", TJsonValue::Int(2));
  row.Add("changePrincipalBalance", Number("0.00"));
  row.Add("changeGiveBalance", Number(changeGiveBalance));
  row.Add("changeBalance", Number(changeGiveBalance));
  row.Add("createTime", Text(createTime));
  FLedger.push_back(row);
  return row;
}

size_t TMockBilling::Logins(const std::string& path) const {
  // Counts the requests the server recorded for that path under the root prefix, whatever the path
  // is.
  return FServer.RequestsTo(std::string(kRoot) + path).size();
}

TMockAnswer TMockBilling::Answer(const TJsonValue& body) const {
  TMockAnswer answer;
  answer.Headers = {{"Content-Type", "application/json"}};
  answer.Body = WriteJson(body);
  // Callers hold FLock when they call this, which keeps FEncryptAnswers stable. With encryption
  // on, the body becomes envelope text and the key travels in the "encrypt-key" header.
  if (FEncryptAnswers) {
    std::string encryptKey;
    answer.Body = TBillingEnvelope(FAnswerKey, FRequestKey).EncryptLoginPayload(answer.Body, encryptKey);
    answer.Headers.emplace_back("encrypt-key", encryptKey);
  }
  return answer;
}

TMockAnswer TMockBilling::Refused(const char* why) const {
  TJsonValue body = TJsonValue::Object();
  // The refusal is carried in the JSON code 401, not in an HTTP status set here.
  body.Add("code", TJsonValue::Int(401));
  body.Add("msg", Text(why));
  return Answer(body);
}

void TMockBilling::Install() {
  Handle("/cashier/auth/login", [this](const TMockRequest& r) { return ServiceLogin(r); });
  Handle("/merchant/login", [this](const TMockRequest& r) { return AccountLogin(r); });
  Handle("/wechatMerchant/login", [this](const TMockRequest& r) { return AssistantLogin(r); });
  // Each data path is captured as its own string, so Call receives the exact path that Install
  // registered.
  for (const char* path :
       {"/merchant/users/info", "/merchant/member/page", "/merchant/sepQuery/order/recharge/page",
        "/merchant/member/pageByBalanceDetails", "/merchant/member/pageByRefund", "/merchant/member/getInfo",
        "/merchant/rechargeSetting/page", "/merchant/cash/index/rechargeSettingList", "/merchant/cash/index/surfList",
        "/wechatMerchant/user/getUserInfo", "/merchant/member/recharge", "/merchant/member/give",
        "/merchant/member/refund", "/wechatMerchant/member/refund", "/wechatMerchant/member/detail"})
    Handle(path, [this, path = std::string(path)](const TMockRequest& r) { return Call(path, r); });
}

void TMockBilling::Handle(const std::string& path, std::function<TMockAnswer(const TMockRequest&)> answer) {
  // The root is added here, so "/merchant/login" is served at "/Game/merchant/login".
  FServer.SetHandler(std::string(kRoot) + path,
                     [answer = std::move(answer)](const TMockRequest& r) { return answer(r); });
}

TMockAnswer TMockBilling::ServiceLogin(const TMockRequest& request) {
  // The body is parsed before the lock is taken, which keeps JSON work outside the critical
  // section.
  const TJsonValue body = BodyOf(request);
  std::lock_guard lock(FLock);
  if (body.GetString("token") != kServiceToken || body.GetString("uuid").value_or("").empty())
    return Refused("invalid service token");
  const std::string token = "sat-" + NewGuidHex();
  // Service sessions sign with kSignKey and carry no user, so UserId 0 makes UsersInfo leave out
  // "user".
  FSessions[token] = TSession{false, kSignKey, "", 0, {kMerchantId}};
  TJsonValue info = TJsonValue::Object();
  info.Add("tokenName", Text("sa-token"));
  info.Add("tokenValue", Text(token));
  info.Add("isLogin", TJsonValue::Boolean(true));
  info.Add("loginId", Text("cashier:" + std::to_string(kMerchantId)));
  info.Add("loginType", Text("cashier"));
  TJsonValue answer = Code(200);
  answer.Add("data", TJsonValue::Object()).Add("tokenInfo", std::move(info));
  return Answer(answer);
}

TMockAnswer TMockBilling::AccountLogin(const TMockRequest& request) {
  std::lock_guard lock(FLock);
  // This path only accepts encrypted logins. Both headers must match exactly.
  if (Header(request, "isEncrypt") != "true" || Header(request, "apiType") != "merchant")
    return Refused("encrypted login expected");
  std::optional<TJsonValue> plain;
  try {
    plain = TryParseJson(
        TBillingEnvelope(FAnswerKey, FRequestKey).DecryptEnvelope(request.Body, Header(request, "encrypt-key")));
  } catch (const std::exception&) {
  }
  if (!plain || !plain->IsObject()) return Refused("envelope unreadable");
  // The signature covers the decrypted fields, the timestamp and the nonce, using the fixed
  // kSignKey, which matches the key recorded for the session.
  if (SignedFields(*plain, Header(request, "timestamp"), Header(request, "nonce"), kSignKey) != Header(request, "sign"))
    return Refused("sign mismatch");
  // The user name is lower-cased before lookup, so user names match case-insensitively. Passwords
  // must match exactly.
  auto account = FAccounts.find(LowerAscii(plain->GetString("username").value_or("")));
  if (account == FAccounts.end() || plain->GetString("password") != account->second.Password)
    return Refused("wrong user name or password");
  const std::string token = "acc-" + NewGuidHex();
  const auto& a = account->second;
  FSessions[token] = TSession{false, kSignKey, a.UserName, a.UserId, a.Merchants};
  TJsonValue answer = Code(200);
  answer.Add("token", Text(token));
  return Answer(answer);
}

TMockAnswer TMockBilling::AssistantLogin(const TMockRequest& request) {
  const TJsonValue body = BodyOf(request);
  std::lock_guard lock(FLock);
  // Assistant logins send plain JSON and are not signed.
  if (Header(request, "apiType") != "wechatMerchant") return Refused("apiType wechatMerchant expected");
  auto account = FAccounts.find(LowerAscii(body.GetString("username").value_or("")));
  if (account == FAccounts.end() || body.GetString("password") != account->second.Password)
    return Refused("wrong user name or password");
  const std::string token = "wx-" + NewGuidHex();
  const std::string tempToken = "tmp-" + NewGuidHex();
  const auto& a = account->second;
  // The session's sign key is the temporary token returned with it, so every later assistant call
  // must be signed with that tempToken instead of kSignKey.
  FSessions[token] = TSession{true, tempToken, a.UserName, a.UserId, a.Merchants};
  TJsonValue answer = Code(200);
  answer.Add("token", Text(token));
  answer.Add("tempToken", Text(tempToken));
  return Answer(answer);
}

const TMockBilling::TSession* TMockBilling::Authorised(const TMockRequest& request, const TJsonValue& body,
                                                       bool assistant) const {
  std::string token = Header(request, "Authorization");
  // Only non-assistant calls may send the token in "sa-token". A "Bearer " prefix in any letter
  // case is stripped.
  if (token.empty() && !assistant) token = Header(request, "sa-token");
  if (StartsWithIgnoreCase(token, "Bearer ")) token = token.substr(7);
  auto session = FSessions.find(token);
  // A merchant token is rejected on a wechatMerchant path and the other way round.
  if (session == FSessions.end() || session->second.Assistant != assistant) return nullptr;
  if (Header(request, "apiType") != (assistant ? "wechatMerchant" : "merchant")) return nullptr;
  if (!body.IsObject()) return nullptr;
  const std::string sign =
      SignedFields(body, Header(request, "timestamp"), Header(request, "nonce"), session->second.SignKey);
  // The returned pointer points into FSessions, so it is valid only while the caller keeps holding
  // FLock.
  return sign == Header(request, "sign") ? &session->second : nullptr;
}

TMockAnswer TMockBilling::Call(const std::string& path, const TMockRequest& request) {
  const TJsonValue body = BodyOf(request);
  std::lock_guard lock(FLock);
  const bool assistant = path.starts_with("/wechatMerchant/");
  const TSession* session = Authorised(request, body, assistant);
  if (session == nullptr) return Refused("token or sign refused");
  if (path == "/wechatMerchant/user/getUserInfo") {
    TJsonValue answer = Code(200);
    TJsonValue& data = answer.Add("data", TJsonValue::Object());
    data.Add("userId", TJsonValue::Int(session->UserId));
    data.Add("userName", Text(session->UserName));
    return Answer(answer);
  }
  if (path == "/merchant/users/info") return Answer(UsersInfo(*session));
  // Writes and the assistant detail call go to Write, which checks merchants through the member
  // record. The merchant filter below applies only to reads.
  if (path.ends_with("/recharge") || path.ends_with("/give") || path.ends_with("/refund") ||
      path == "/wechatMerchant/member/detail")
    return Answer(Write(path, body, *session));
  const int64_t merchant = body.GetInt64("merchantId").value_or(0);
  // A body with no merchantId reads as 0 and passes this check. The read handlers then filter by
  // merchant themselves.
  const bool allowed = merchant == 0 || std::find(session->Merchants.begin(), session->Merchants.end(), merchant) !=
                                            session->Merchants.end();
  if (!allowed) return Refused("merchant not authorised");
  if (path == "/merchant/member/page") return Answer(MemberPage(body));
  if (path == "/merchant/member/getInfo") return Answer(MemberInfo(body));
  if (path == "/merchant/cash/index/surfList") return Answer(SeatList(body));
  if (path == "/merchant/rechargeSetting/page") return Answer(CatalogPage(body));
  if (path == "/merchant/cash/index/rechargeSettingList") return Answer(PolicyList(body));
  if (path == "/merchant/sepQuery/order/recharge/page") {
    const std::string card = body.GetString("idCardNum").value_or("");
    std::vector<TJsonValue> rows;
    for (const auto& order : FOrders) {
      const TMockBillingMember* member = FindMember(order.GetInt64("memberId").value_or(0));
      // An empty card matches every order. Otherwise the order's member card must equal it,
      // ignoring case.
      if (card.empty() || (member && EqualsIgnoreCase(member->IdCardNum, card))) rows.push_back(order);
    }
    return Answer(RowsPage(rows, body));
  }
  const int64_t memberId = body.GetInt64("memberId").value_or(0);
  std::vector<TJsonValue> rows;
  // pageByRefund reads refund rows and every other remaining path reads ledger rows, filtered by
  // the body's memberId.
  for (const auto& row : path == "/merchant/member/pageByRefund" ? FRefunds : FLedger)
    if (row.GetInt64("memberId") == memberId) rows.push_back(row);
  return Answer(RowsPage(rows, body));
}

TJsonValue TMockBilling::UsersInfo(const TSession& session) const {
  TJsonValue answer = Code(200);
  TJsonValue& merchants = answer.Add("merchants", TJsonValue::Array());
  for (int64_t id : session.Merchants) {
    TJsonValue& merchant = merchants.Push(TJsonValue::Object());
    merchant.Add("merchantId", TJsonValue::Int(id));
    auto name = FMerchants.find(id);
    merchant.Add("merchantName", Text(name == FMerchants.end() ? "" : name->second));
  }
  // Only account and assistant sessions have a user id, so service-token logins get merchants
  // only.
  if (session.UserId != 0) {
    TJsonValue& user = answer.Add("user", TJsonValue::Object());
    user.Add("userId", TJsonValue::Int(session.UserId));
    user.Add("userName", Text(session.UserName));
  }
  return answer;
}

TJsonValue TMockBilling::MemberPage(const TJsonValue& body) const {
  const int64_t merchant = body.GetInt64("merchantId").value_or(0);
  const std::string query = UpperAscii(body.GetString("hybridQuery").value_or(""));
  std::vector<TJsonValue> rows;
  for (const auto& m : FMembers) {
    // A missing merchantId reads as 0 and matches no member, because AddMember replaces 0 with
    // kMerchantId.
    if (m.MerchantId != merchant) continue;
    // The upper-cased query matches part of the upper-cased card or of the phone number, but must
    // equal the whole name.
    const bool hit = query.empty() || UpperAscii(m.IdCardNum).find(query) != std::string::npos ||
                     m.Phone.find(query) != std::string::npos || m.Name == query;
    if (hit) rows.push_back(MemberRow(m));
  }
  return RowsPage(rows, body);
}

TJsonValue TMockBilling::MemberInfo(const TJsonValue& body) const {
  const TMockBillingMember* member = FindMember(body.GetInt64("memberId").value_or(0));
  // An unknown member, or a member of another merchant, gets code 500 with no data.
  if (member == nullptr || member->MerchantId != body.GetInt64("merchantId").value_or(0)) return Code(500);
  TJsonValue answer = Code(200);
  answer.Add("data", MemberRow(*member));
  return answer;
}

TJsonValue TMockBilling::SeatList(const TJsonValue& body) const {
  const std::string wanted = body.GetString("idCardOrComputerCode").value_or("");
  TJsonValue answer = Code(200);
  TJsonValue& data = answer.Add("data", TJsonValue::Array());
  for (const auto& seat : FSeats) {
    // Only exact computer-code matches, ignoring case, are listed. An empty request code lists
    // only seats whose code is empty.
    if (!EqualsIgnoreCase(seat.ComputerCode, wanted)) continue;
    TJsonValue& row = data.Push(TJsonValue::Object());
    row.Add("computerCode", Text(seat.ComputerCode));
    row.Add("memberId", TJsonValue::Int(seat.MemberId));
    row.Add("surfId", Text(seat.SurfId));
    row.Add("merchantId", TJsonValue::Int(seat.MerchantId == 0 ? kMerchantId : seat.MerchantId));
  }
  return answer;
}

TJsonValue TMockBilling::RowsPage(const std::vector<TJsonValue>& rows, const TJsonValue& body) const {
  std::vector<TJsonValue> kept;
  for (const auto& row : rows)
    if (InWindow(row, body)) kept.push_back(row);
  // Sizes and page numbers below 1 are raised to 1. With 5 rows in the window, pageSize 2 and
  // pageNum 3 return only index 4, and "total" stays 5.
  const int64_t size = std::max<int64_t>(1, body.GetInt64("pageSize").value_or(10));
  const int64_t page = std::max<int64_t>(1, body.GetInt64("pageNum").value_or(1));
  TJsonValue answer = Code(200);
  answer.Add("total", TJsonValue::Int(static_cast<int64_t>(kept.size())));
  TJsonValue& out = answer.Add("rows", TJsonValue::Array());
  for (int64_t i = (page - 1) * size; i < page * size && i < static_cast<int64_t>(kept.size()); ++i)
    out.Push(kept[static_cast<size_t>(i)]);
  return answer;
}

TJsonValue TMockBilling::CatalogPage(const TJsonValue& body) const { return RowsPage(FCatalog, body); }

TJsonValue TMockBilling::PolicyList(const TJsonValue& body) const {
  TJsonValue answer = Code(200);
  TJsonValue& data = answer.Add("data", TJsonValue::Object());
  data.Add("unLevel", TJsonValue::Boolean(false));
  data.Add("rechargeInfo", Text("member " + std::to_string(body.GetInt64("memberId").value_or(0))));
  TJsonValue& list = data.Add("rechargeSettingList", TJsonValue::Array());
  // The whole catalog is listed whatever member is asked about. The member id appears only in
  // "rechargeInfo".
  for (const auto& row : FCatalog) list.Push(row);
  return answer;
}

TMockBillingMember* TMockBilling::FindMember(int64_t memberId) {
  // The first member with the id is returned. This non-const overload gives Write a member it can
  // change.
  for (auto& m : FMembers)
    if (m.MemberId == memberId) return &m;
  return nullptr;
}

TJsonValue TMockBilling::Write(const std::string& path, const TJsonValue& body, const TSession& session) {
  TMockBillingMember* member = FindMember(body.GetInt64("memberId").value_or(0));
  const bool assistant = path.starts_with("/wechatMerchant/");
  // Assistant paths take the merchant from the member itself, because their bodies carry no
  // merchantId.
  const int64_t merchant = assistant ? (member ? member->MerchantId : 0) : body.GetInt64("merchantId").value_or(0);
  if (member == nullptr || member->MerchantId != merchant ||
      std::find(session.Merchants.begin(), session.Merchants.end(), merchant) == session.Merchants.end())
    return Code(500);
  if (path == "/wechatMerchant/member/detail") {
    TJsonValue answer = Code(200);
    answer.Add("data", MemberRow(*member));
    return answer;
  }
  const std::string remark = body.GetString("remark").value_or("");
  const std::string now = FormatLocalDateTime(LocalNow(), false);
  TJsonValue done = Code(200);
  done.Add("data", TJsonValue::Boolean(true));
  if (path.ends_with("/refund")) {
    const auto amount = Cents(body.Find("refundGiveAmount"));
    const auto give = Cents(member->GiveBalance);
    // The refund must be a positive give amount no larger than the give balance. A balance of
    // "4.00" refunded by "1.50" becomes 400 - 150 = 250, "2.50".
    if (!amount || *amount <= 0 || !give || *give < *amount) return Code(500);
    member->GiveBalance = CentsText(*give - *amount);
    const std::string id = std::to_string(FNextId++);
    TJsonValue refund = TJsonValue::Object();
    refund.Add("id", Text(id));
    refund.Add("merchantId", TJsonValue::Int(merchant));
    refund.Add("memberId", TJsonValue::Int(member->MemberId));
    refund.Add("remark", Text(remark));
    refund.Add("amount", Number("0.00"));
    refund.Add("giveBalance", Number(CentsText(*amount)));
    refund.Add("refundIncome", Number("0.00"));
    refund.Add("status", TJsonValue::Int(1));
    refund.Add("payWay", Text("0"));
    // Scene 2 marks a refund made through the assistant path and scene 1 marks a merchant refund.
    refund.Add("scene", TJsonValue::Int(assistant ? 2 : 1));
    refund.Add("classesNum", TJsonValue::Int(0));
    refund.Add("createTime", Text(now));
    refund.Add("refundWay", TJsonValue::Int(1));
    refund.Add("refundEvent", TJsonValue::Int(1));
    FRefunds.push_back(refund);
    // The ledger row references the refund id and records a negative give change, such as "-1.50".
    FLedger.push_back(NewLedgerRowLocked(*member, id, "0.00", "-" + CentsText(*amount)));
    return done;
  }
  const bool gift = path.ends_with("/give");
  const auto amount = Cents(body.Find(gift ? "giveBalance" : "rechargeBalance"));
  // Recharge reads "rechargeBalance" and give reads "giveBalance". Zero, negative or unreadable
  // amounts get code 500.
  if (!amount || *amount <= 0) return Code(500);
  std::string& balance = gift ? member->GiveBalance : member->PrincipalBalance;
  // The amount is added to the matching balance: principal "20.00" plus "10.00" becomes "30.00".
  balance = CentsText(*Cents(balance) + *amount);
  const std::string id = std::to_string(FNextId++);
  TJsonValue order = TJsonValue::Object();
  order.Add("id", Text(id));
  order.Add("merchantId", TJsonValue::Int(merchant));
  order.Add("memberId", TJsonValue::Int(member->MemberId));
  order.Add("tradeNo", Text("T" + std::to_string(100000 + FNextId)));
  order.Add("status", TJsonValue::Int(1));
  order.Add("refund", TJsonValue::Int(0));
  order.Add("cash", TJsonValue::Boolean(!gift));
  order.Add("amount", Number(gift ? "0.00" : CentsText(*amount)));
  order.Add("giveBalance", Number(gift ? CentsText(*amount) : "0.00"));
  order.Add("payWay", Text("0"));
  order.Add("remark", Text(gift ? "赠送说明: " + remark : remark));
  order.Add("operateUserName", Text(session.UserName));
  order.Add("classesNum", TJsonValue::Int(0));
  order.Add("classesUserId", Text(""));
  order.Add("createTime", Text(now));
  FOrders.push_back(order);
  // The ledger row takes its own next id from FNextId, so it differs from the order id it
  // references.
  FLedger.push_back(
      NewLedgerRowLocked(*member, id, gift ? "0.00" : CentsText(*amount), gift ? CentsText(*amount) : "0.00"));
  return done;
}

// Callers must already hold FLock, because this increments FNextId without locking.
TJsonValue TMockBilling::NewLedgerRowLocked(const TMockBillingMember& member, const std::string& orderId,
                                            const std::string& principal, const std::string& give) {
  TJsonValue row = TJsonValue::Object();
  row.Add("id", Text(std::to_string(FNextId++)));
  row.Add("merchantId", TJsonValue::Int(member.MerchantId));
  row.Add("memberId", TJsonValue::Int(member.MemberId));
  row.Add("orderId", Text(orderId));
  row.Add("orderType", TJsonValue::Int(1));
  row.Add("action", TJsonValue::Int(1));
  // A row whose principal change is exactly "0.00" (a gift or refund) gets changeType 2 and
  // reports the give change as changeBalance. Any other row gets changeType 1 and reports the
  // principal change.
  row.Add("changeType", TJsonValue::Int(principal == "0.00" ? 2 : 1));
  row.Add("changePrincipalBalance", Number(principal));
  row.Add("changeGiveBalance", Number(give));
  row.Add("changeBalance", Number(principal == "0.00" ? give : principal));
  row.Add("createTime", Text(FormatLocalDateTime(LocalNow(), false)));
  return row;
}

// Same first-match search as the non-const overload, for the read-only handlers.
const TMockBillingMember* TMockBilling::FindMember(int64_t memberId) const {
  for (const auto& m : FMembers)
    if (m.MemberId == memberId) return &m;
  return nullptr;
}
