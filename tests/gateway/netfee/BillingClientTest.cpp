// The billing client against the mock merchant API on HTTPS loopback: both login modes,
// the session cache, the merchant scope, the assistant login, the read-only allow-list,
// and what the trace records hold.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/uClock.h"
#include "core/uJson.h"
#include "gateway/netfee/uBillingClient.h"
#include "gateway/netfee/uBillingErrors.h"
#include "tests/support/uMockBilling.h"

namespace {

// Exercises TBillingClient against TMockBilling, a local HTTPS merchant API whose answers can be
// queued per path, and checks both the client's results and the JSON trace it appends to.
// ServiceJob and AccountJob build the two kinds of login job. EnsureSession logs in, queries the
// merchant scope and caches the session, and the other calls use the token it returns. The fixture
// holds a manual clock for the session reuse window, a trace array that every traced call appends
// steps to, and ErrorOf, which turns errors into their what() text.
const std::string kUsers = "/Game/merchant/users/info";

// A service-token job; changing only its revision is enough to make the cached session unusable.
TJsonValue ServiceJob(const std::string& revision = "r1") {
  TJsonValue job = TJsonValue::Object();
  job.Add("credential", TJsonValue::String(TMockBilling::kServiceToken));
  job.Add("sign_key", TJsonValue::String(TMockBilling::kSignKey));
  job.Add("merchant_id", TJsonValue::Int(TMockBilling::kMerchantId));
  job.Add("revision", TJsonValue::String(revision));
  return job;
}

// An account-password job with a padded, mixed-case user name and merchant_id 0, which lets the
// client take the account's only merchant.
TJsonValue AccountJob() {
  TJsonValue job = TJsonValue::Object();
  job.Add("auth_mode", TJsonValue::String("account_password"));
  job.Add("username", TJsonValue::String("  Manager "));
  job.Add("password", TJsonValue::String("secret-1"));
  job.Add("sign_key", TJsonValue::String(TMockBilling::kSignKey));
  job.Add("merchant_id", TJsonValue::Int(0));
  job.Add("revision", TJsonValue::String("r1"));
  return job;
}

TMockAnswer Json(const std::string& body) {
  TMockAnswer answer;
  answer.Body = body;
  return answer;
}

class BillingClientTest : public testing::Test {
 protected:
  // Runs the action and returns the message of any std::exception, or "(no exception)" when it
  // completes.
  std::string ErrorOf(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no exception)";
  }
  std::string Login(const TJsonValue& job) { return Client.EnsureSession(job, Trace); }
  // Only valid once something has been appended to Trace.
  const TJsonValue& LastStep() const { return Trace.Items().back(); }

  TManualClock Clock;
  TMockBilling Billing;
  // Built from the mock's own settings, so it talks to the mock's API root.
  TBillingClient Client{Billing.ClientSettings()};
  TJsonValue Trace = TJsonValue::Array();
};

TEST_F(BillingClientTest, ServiceLoginIsReusedFor55SecondsWhileTheCredentialsStayTheSame) {
  // A first service login adds two trace steps, the auth call and the merchant query.
  const std::string token = Login(ServiceJob());
  EXPECT_TRUE(token.starts_with("sat-")) << token;
  EXPECT_EQ(Client.MerchantId(), TMockBilling::kMerchantId);
  EXPECT_EQ(WriteJson(Client.Identity()),
            R"({"service_login_type":"cashier","service_login_id":"cashier:8801","merchant_name":"Mock Caf\u00E9",)"
            R"("user_id":0,"user_name":"","merchant_id":8801,"auth_mode":"service_token"})");
  ASSERT_EQ(Trace.Items().size(), 2u);
  EXPECT_EQ(Trace.Items()[0].GetString("step"), "execution_auth");
  EXPECT_EQ(Trace.Items()[1].GetString("step"), "execution_merchant");

  // At 54999 ms the cached session is reused, with no new login and no new trace steps.
  Clock.Advance(std::chrono::milliseconds(54999));
  EXPECT_EQ(Login(ServiceJob()), token);
  EXPECT_EQ(Billing.Logins("/cashier/auth/login"), 1u);
  EXPECT_EQ(Trace.Items().size(), 2u);

  // Changing only the revision forces a new login.
  EXPECT_NE(Login(ServiceJob("r2")), token);  // only the revision changed
  EXPECT_EQ(Billing.Logins("/cashier/auth/login"), 2u);
  // At 55000 ms the session has expired even though the job is the same.
  Clock.Advance(std::chrono::milliseconds(55000));
  Login(ServiceJob("r2"));
  EXPECT_EQ(Billing.Logins("/cashier/auth/login"), 3u);
  // DropSession discards the cached session, so the next call logs in again.
  Client.DropSession();
  Login(ServiceJob("r2"));
  EXPECT_EQ(Billing.Logins("/cashier/auth/login"), 4u);
}

TEST_F(BillingClientTest, AccountLoginTravelsSealedAndNoSecretReachesTheTrace) {
  // The mock sends sealed answer bodies, which the client has to open to read the token.
  Billing.SetEncryptAnswers(true);
  const std::string token = Login(AccountJob());
  EXPECT_TRUE(token.starts_with("Bearer acc-")) << token;
  EXPECT_EQ(Client.MerchantId(), TMockBilling::kMerchantId);  // the only one, with merchant_id 0
  EXPECT_EQ(WriteJson(Client.Identity()),
            R"({"merchant_name":"Mock Caf\u00E9","user_id":501,"user_name":"manager","merchant_id":8801,)"
            R"("auth_mode":"account_password"})");

  // The password never appears in the sent body, and the request carries isEncrypt: true.
  const auto login = Billing.Server().RequestsTo("/Game/merchant/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].Body.find("secret-1"), std::string::npos);
  EXPECT_EQ(login[0].Headers.Value("isEncrypt"), "true");

  const std::string trace = WriteJson(Trace);
  // The password, the token without its 7-character "Bearer " prefix and the sign key must not
  // appear anywhere in the trace.
  for (const std::string& secret : {std::string("secret-1"), token.substr(7), std::string(TMockBilling::kSignKey)})
    EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in " << trace;
  const TJsonValue& step = Trace.Items()[0];
  EXPECT_EQ(step.GetString("step"), "account_login");
  // The request body is left out entirely, headers carrying keys or signatures are redacted, and
  // the token in the opened response is redacted.
  EXPECT_EQ(step.GetObject("request")->GetBoolean("body_omitted"), true);
  EXPECT_EQ(step.GetObject("request_headers")->GetString("encrypt-key"), "[已脱敏]");
  EXPECT_EQ(step.GetObject("request_headers")->GetString("sign"), "[已脱敏]");
  EXPECT_EQ(step.GetObject("response")->GetString("token"), "[已脱敏]");  // opened, then redacted
  EXPECT_EQ(Trace.Items()[1].GetObject("request_headers")->GetString("authorization"), "[已脱敏]");

  // A service login's step shows "token" and "sa-token" redacted as well.
  Login(ServiceJob());
  const std::string serviceTrace = WriteJson(Trace);
  EXPECT_EQ(serviceTrace.find(TMockBilling::kServiceToken), std::string::npos);
  // Steps 2 and 3 are the service login's auth call and merchant query, appended after the two
  // account steps.
  EXPECT_EQ(Trace.Items()[2].GetObject("request")->GetString("token"), "[已脱敏]");
  EXPECT_EQ(Trace.Items()[3].GetObject("request_headers")->GetString("sa-token"), "[已脱敏]");
}

TEST_F(BillingClientTest, LoginFailuresLeaveNoSession) {
  // Returns a copy of the job with one field replaced.
  auto with = [](TJsonValue job, const char* name, TJsonValue value) {
    job.Set(name, std::move(value));
    return job;
  };
  struct TCase {
    const char* Label;
    TJsonValue Job;
    const char* Error;
  } cases[] = {
      {"unknown mode", with(ServiceJob(), "auth_mode", TJsonValue::String("oauth")), "Authentication mode refused"},
      {"no service token", with(ServiceJob(), "credential", TJsonValue::String("")), "Service credential missing"},
      {"wrong service token", with(ServiceJob(), "credential", TJsonValue::String("x")), "Service login rejected"},
      {"no sign key", with(ServiceJob(), "sign_key", TJsonValue::String("")), "Authenticated material missing"},
      {"wrong sign key", with(ServiceJob(), "sign_key", TJsonValue::String("k")), "Merchant scope query rejected"},
      {"other merchant", with(ServiceJob(), "merchant_id", TJsonValue::Int(7)), "Merchant scope mismatch"},
      {"merchant id as text", with(ServiceJob(), "merchant_id", TJsonValue::String("8801")), "Merchant scope mismatch"},
      {"blank user name", with(AccountJob(), "username", TJsonValue::String("  ")), "Account credentials incomplete"},
      {"password of 257", with(AccountJob(), "password", TJsonValue::String(std::string(257, 'p'))),
       "Account credentials incomplete"},
      {"wrong password", with(AccountJob(), "password", TJsonValue::String("nope")), "Account login rejected"},
  };
  for (const auto& c : cases) {
    // Every failure leaves merchant id 0 and a null identity, whichever step failed.
    EXPECT_EQ(ErrorOf([&] { Login(c.Job); }), c.Error) << c.Label;
    EXPECT_EQ(Client.MerchantId(), 0) << c.Label;
    EXPECT_TRUE(Client.Identity().IsNull()) << c.Label;
  }

  // The settings as the configuration gives them: without keys, or without a root.
  TOrvaneConfig config;
  config.BillingApiRoot = Billing.ApiRoot();
  const size_t accountLogins = Billing.Logins("/merchant/login");
  // Settings taken from a configuration without vendor keys cannot seal an account login, so it
  // fails before any request is sent.
  TBillingClient withoutKeys(BillingSettingsFrom(config, TMockCloud::CaFile()));
  EXPECT_EQ(ErrorOf([&] { withoutKeys.EnsureSession(AccountJob(), Trace); }), "Account wire encryption failed");
  EXPECT_EQ(Billing.Logins("/merchant/login"), accountLogins);  // nothing sent
  config.BillingVendorPublicKey = Billing.VendorPublicKeyText();
  config.BillingVendorPrivateKey = Billing.VendorPrivateKeyText();
  TBillingClient configured(BillingSettingsFrom(config, TMockCloud::CaFile()));
  // With both vendor keys set, the same job logs in.
  EXPECT_TRUE(configured.EnsureSession(AccountJob(), Trace).starts_with("Bearer "));
  config.BillingApiRoot.clear();
  TBillingClient rootless(BillingSettingsFrom(config, TMockCloud::CaFile()));
  // Without an API root the client refuses even a service login.
  EXPECT_EQ(ErrorOf([&] { rootless.EnsureSession(ServiceJob(), Trace); }), "Billing API root missing");
}

TEST_F(BillingClientTest, MerchantScopeRules) {
  struct TCase {
    const char* Label;
    int64_t JobMerchant;
    std::string Answer;
    const char* Error;  // nullptr: scoped to 8801
  } cases[] = {
      {"two merchants, none chosen", 0, R"({"code":200,"merchants":[{"merchantId":8801},{"merchantId":8802}]})",
       "Choose one authorized merchant ID"},
      {"two merchants, one chosen", 8801,
       R"({"code":200,"merchants":[{"merchantId":8802},{"merchantId":0,"id":8801,"name":"By id"}]})", nullptr},
      {"same merchant twice", 8801, R"({"code":200,"merchants":[{"merchantId":8801},{"id":8801}]})",
       "Ambiguous merchant scope"},
      {"only ids below 1", 0, R"({"code":200,"merchants":[{"merchantId":-3}]})", "Merchant scope mismatch"},
      {"no array", 8801, R"({"code":200,"merchants":{}})", "Merchant scope query rejected"},
      {"code 500", 8801, R"({"code":500,"merchants":[]})", "Merchant scope query rejected"},
      {"not JSON", 8801, "<html>", "Invalid JSON response"},
  };
  // Each case starts with no session and queues the merchant answer for the login's scope query.
  for (const auto& c : cases) {
    Client.DropSession();
    Billing.Server().QueueAnswer(kUsers, Json(c.Answer));
    TJsonValue job = ServiceJob();
    job.Set("merchant_id", TJsonValue::Int(c.JobMerchant));
    const std::string error = ErrorOf([&] { Login(job); });
    // The one accepted case finds 8801 through the id field where merchantId is 0, and takes the
    // merchant name from that entry.
    if (c.Error == nullptr) {
      EXPECT_EQ(error, "(no exception)") << c.Label;
      EXPECT_EQ(Client.MerchantId(), 8801) << c.Label;
      EXPECT_EQ(Client.Identity().GetString("merchant_name"), "By id") << c.Label;
    } else {
      EXPECT_EQ(error, c.Error) << c.Label;
    }
  }

  // An account login whose scope answer names a different user fails the identity check.
  Billing.Server().QueueAnswer(
      kUsers, Json(R"({"code":200,"merchants":[{"merchantId":8801}],"user":{"userId":9,"userName":"someone"}})"));
  EXPECT_EQ(ErrorOf([&] { Login(AccountJob()); }), "Account identity mismatch");
}

TEST_F(BillingClientTest, AssistantLoginOnlyInAccountMode) {
  std::string token, signKey;
  // Service mode is refused before any assistant login is sent.
  EXPECT_EQ(ErrorOf([&] { Client.AssistantLogin(ServiceJob(), Trace, token, signKey); }),
            "Assistant requires account mode");
  EXPECT_EQ(Billing.Logins("/wechatMerchant/login"), 0u);

  Login(AccountJob());
  // After an account login, the assistant login fills the token and a temporary sign key through
  // its out parameters.
  Client.AssistantLogin(AccountJob(), Trace, token, signKey);
  EXPECT_TRUE(token.starts_with("wx-") && signKey.starts_with("tmp-")) << token << " " << signKey;
  EXPECT_EQ(WriteJson(Client.HelperIdentity()),
            R"({"user_id":501,"user_name":"manager","merchant_id":8801,"auth_mode":"account_password",)"
            R"("protocol":"wechatMerchant"})");
  EXPECT_EQ(LastStep().GetString("step"), "assistant_identity");
  // The temporary sign key is kept out of the trace.
  EXPECT_EQ(WriteJson(Trace).find(signKey), std::string::npos);

  // A login answer that holds only a token is refused as having no session.
  Billing.Server().QueueAnswer("/Game/wechatMerchant/login", Json(R"({"code":200,"token":"t"})"));
  EXPECT_EQ(ErrorOf([&] { Client.AssistantLogin(AccountJob(), Trace, token, signKey); }), "Assistant session missing");
  // A user-info answer giving user 501 another name fails the identity check.
  Billing.Server().QueueAnswer("/Game/wechatMerchant/user/getUserInfo",
                               Json(R"({"code":200,"data":{"userId":501,"userName":"other"}})"));
  EXPECT_EQ(ErrorOf([&] { Client.AssistantLogin(AccountJob(), Trace, token, signKey); }),
            "Assistant account identity mismatch");
}

TEST_F(BillingClientTest, ReadOnlyRequestRefusesWritePathsBeforeSending) {
  const std::string token = Login(ServiceJob());
  const size_t before = Billing.Server().RequestCount();
  // A write path, a GET on a read path, a path outside the allow-list and a path with a dot
  // segment are all refused before anything is sent.
  for (auto [method, path] : {std::pair{"POST", "/merchant/member/recharge"},
                              {"GET", "/merchant/member/page"},
                              {"POST", "/merchant/users/info"},
                              {"POST", "/merchant/member/page/../recharge"}})
    EXPECT_EQ(ErrorOf([&] {
                Client.ReadOnlyRequest(path, method, TJsonValue::Object(), token, TMockBilling::kSignKey, Trace, "x");
              }),
              "Read-only path refused")
        << method << " " << path;
  EXPECT_EQ(Billing.Server().RequestCount(), before);

  TJsonValue body = TJsonValue::Object();
  body.Add("merchantId", TJsonValue::Int(TMockBilling::kMerchantId));
  body.Add("nested", TJsonValue::Object());
  // A body with a nested object is also refused before sending.
  EXPECT_EQ(ErrorOf([&] {
              Client.ReadOnlyRequest("/merchant/member/page", "POST", body, token, TMockBilling::kSignKey, Trace, "x");
            }),
            "Read-only probe requires flat fields");
  EXPECT_EQ(Billing.Server().RequestCount(), before);

  // The mock checks token and signature, so an answer of code 200 proves both.
  body.Remove("nested");
  body.Add("hybridQuery", TJsonValue::String(""));
  const TJsonValue page = Client.ReadOnlyRequest("/merchant/member/page", "POST", body, token, TMockBilling::kSignKey,
                                                 Trace, "member_query");
  EXPECT_EQ(page.GetInt64("code"), 200);
  const auto sent = Billing.Server().RequestsTo("/Game/merchant/member/page").back();
  std::vector<std::string> names;
  for (const auto& [name, value] : sent.Headers.Items()) names.push_back(name);
  // Headers go out in this fixed order, with the token in sa-token and the timestamp, nonce and
  // signature after apiType.
  const std::vector<std::string> expected = {"Host",      "Content-Type", "Accept", "sa-token",      "apiType",
                                             "timestamp", "nonce",        "sign",   "Content-Length"};
  EXPECT_EQ(names, expected);
}

TEST_F(BillingClientTest, TracedRequestRecordsEveryOutcome) {
  const std::string url = Billing.ApiRoot() + "/scripted";
  std::vector<std::string> calls;
  // The progress callback records how many steps the trace held when it ran; the observer records
  // the status and the answer's length.
  const TBillingProgress progress = [&] { calls.push_back("progress " + std::to_string(Trace.Items().size())); };
  const TBillingObserver observer = [&](int status, const std::string& text) {
    calls.push_back("observer " + std::to_string(status) + " " + std::to_string(text.size()));
  };

  // 7 000 characters: a preview with "truncated" and the SHA-256 of the whole answer.
  const std::string big = R"({"rows":")" + std::string(6983, 'a') + R"(","x":1})";
  Billing.Server().QueueAnswer("/Game/scripted", Json(big));
  EXPECT_EQ(Client.TracedRequest(url, "POST", R"({"password":"p"})", {{"Content-Type", "application/json"}}, Trace,
                                 "big", progress, observer),
            big);
  // "progress 1" shows the step was already in the trace when progress ran, and the observer saw
  // status 200 and 7000 characters.
  EXPECT_EQ(calls, (std::vector<std::string>{"progress 1", "observer 200 7000"}));
  const TJsonValue& step = LastStep();
  std::vector<std::string> keys;
  for (const auto& m : step.Members()) keys.push_back(m.Name);
  // A finished step holds these members in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"step", "at", "url", "method", "request", "request_headers",
                                            "request_started", "http_status", "response", "response_characters",
                                            "response_truncated", "phase", "elapsed_ms"}));
  // The password in the request body is redacted, and the response preview is marked truncated.
  EXPECT_EQ(step.GetObject("request")->GetString("password"), "[已脱敏]");
  EXPECT_EQ(step.GetObject("response")->GetBoolean("truncated"), true);
  EXPECT_EQ(step.GetInt64("response_characters"), 7000);
  EXPECT_EQ(step.GetBoolean("response_truncated"), true);
  EXPECT_EQ(step.GetString("phase"), "finished");

  // A declared length one byte over 1 MiB is refused as over the limit, while the same size sent
  // chunked fails as a read-only request failure. An encrypt-key header on a plain answer makes
  // the client try to open it and fail. Each step keeps the status it received.
  struct TCase {
    const char* Label;
    TMockAnswer Answer;
    const char* Error;
    std::optional<int64_t> Status;
  } cases[] = {
      {"status 500", TMockAnswer{500, "{}"}, "Read-only request failed", 500},
      {"declared 1 MiB + 1",
       [] {
         TMockAnswer a{200, ""};
         a.FillBytes = 1048577;
         return a;
       }(),
       "Response limit", 200},
      {"chunked 1 MiB + 1",
       [] {
         TMockAnswer a{200, ""};
         a.Chunked = true;
         a.FillBytes = 1048577;
         return a;
       }(),
       "Read-only request failed", 200},
      {"bad envelope", TMockAnswer{200, "x", {{"encrypt-key", "AAAA"}}}, "Account wire encryption failed", 200},
  };
  for (auto& c : cases) {
    Billing.Server().QueueAnswer("/Game/scripted", c.Answer);
    EXPECT_EQ(ErrorOf([&] { Client.TracedRequest(url, "GET", "", {}, Trace, "s"); }), c.Error) << c.Label;
    // Every failure ends its step with phase "error", the error class, the status when one
    // arrived, and elapsed_ms as the last member.
    EXPECT_EQ(LastStep().GetString("phase"), "error") << c.Label;
    EXPECT_EQ(LastStep().GetString("error_class"), "EBillingError") << c.Label;
    EXPECT_EQ(LastStep().GetInt64("http_status"), c.Status) << c.Label;
    EXPECT_EQ(LastStep().Members().back().Name, "elapsed_ms") << c.Label;
  }
  // These requests went out as GET with an empty body, as passed.
  EXPECT_EQ(Billing.Server().RequestsTo("/Game/scripted").back().Method, "GET");
  EXPECT_TRUE(Billing.Server().RequestsTo("/Game/scripted").back().Body.empty());

  // With the server stopped the failure comes from the HTTPS layer, and no status is recorded.
  Billing.Server().Stop();
  EXPECT_NE(ErrorOf([&] { Client.TracedRequest(url, "POST", "{}", {}, Trace, "down"); }), "(no exception)");
  EXPECT_EQ(LastStep().GetString("error_class"), "EHttpsError");
  EXPECT_EQ(LastStep().Find("http_status"), nullptr);
}

}  // namespace
