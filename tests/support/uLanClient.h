#pragma once
// A small blocking HTTP/1.1 client for tests against the gateway on loopback, and the
// request signing of its LAN callers: the seat client (Tovrin), the cashier (Tillmere),
// the speaker (Chimeon) and the control centre.
//
// Each exchange uses a fresh connection ("Connection: close") and reads until the server
// closes it. A connection may be opened from a chosen source address in 127.0.0.0/8, so
// that one test can appear as several loopback peers.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/uClock.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "net/uHttpServer.h"

struct TLanRequest {
  std::string Method = "GET";
  std::string Target = "/";
  std::vector<std::pair<std::string, std::string>> Headers;  // sent in this order
  std::string Body;
  // Send the body with chunked transfer coding instead of Content-Length.
  bool Chunked = false;
};

struct TLanAnswer {
  bool Connected = false;  // the TCP connection was established
  bool Answered = false;   // an HTTP status line arrived; false = closed without answer
  int Status = 0;
  THttpHeaders Headers;
  std::string Body;
  std::string Raw;  // everything received

  std::string Header(std::string_view name) const { return Headers.Value(name); }
};

// One TCP connection to the server, for tests of connection admission.
class TLanConnection {
 public:
  TLanConnection(uint16_t port, const std::string& serverIP = "127.0.0.1", const std::string& sourceIP = "");
  ~TLanConnection();
  TLanConnection(const TLanConnection&) = delete;
  TLanConnection& operator=(const TLanConnection&) = delete;

  bool Connected() const { return FSocket >= 0 && FConnected; }
  // Longest wait for the next bytes while sending or receiving (10 s unless set); a
  // long-poll sets more than the server may hold it.
  void SetTimeout(std::chrono::milliseconds timeout);
  // Ends an Exchange blocked on another thread at once: it returns what arrived so far.
  // Safe at any time, also before the Exchange or after Close.
  void Interrupt();
  // True when the server ends the connection without sending a byte within `wait`.
  bool ClosedWithoutAnswer(std::chrono::milliseconds wait);
  // Sends raw bytes (part of a request, say); false once the server is gone.
  bool Send(const std::string& bytes);
  // Sends the request and reads the answer until the server closes.
  TLanAnswer Exchange(const TLanRequest& request);
  void Close();

 private:
  std::mutex FLock;  // Close and Interrupt may race; Exchange runs on the owner's thread
  int FSocket = -1;
  bool FConnected = false;
};

class TLanClient {
 public:
  explicit TLanClient(uint16_t port, std::string serverIP = "127.0.0.1", std::string sourceIP = "");

  TLanAnswer Send(const TLanRequest& request) const;
  TLanAnswer Get(const std::string& target) const;
  TLanAnswer Head(const std::string& target) const;
  TLanAnswer Post(const std::string& target, std::string body,
                  const std::string& contentType = "application/json") const;

  // The same client seen from another loopback source address.
  TLanClient From(std::string sourceIP) const { return TLanClient(FPort, FServerIP, std::move(sourceIP)); }

 private:
  uint16_t FPort;
  std::string FServerIP;
  std::string FSourceIP;
};

// Time stamp and nonce of a signed request: by default the current Unix time (UnixNow,
// so a TManualClock applies) and a fresh random nonce of 32 lower-case hex characters.
struct TRequestStamp {
  int64_t Ts = UnixNow();
  std::string Nonce = NewGuidHex();
};

// A JSON body: `members` (an object) followed by "ts" and "nonce".
std::string StampedJsonBody(TJsonValue members, const TRequestStamp& stamp);

// Seat client, key GatewayAccessKey, header "X-Gateway-Signature". GET signs
// "GET\n/getClient\n" + ts + "\n" + nonce and sends "X-Client-Timestamp" and
// "X-Client-Nonce"; POST signs the raw body.
TLanRequest SeatGet(const std::string& key, const TRequestStamp& stamp = {}, std::string target = "/getClient");
TLanRequest SeatPost(std::string target, const std::string& key, TJsonValue members = TJsonValue::Object(),
                     const TRequestStamp& stamp = {});
// Cashier, key CashierAccessKey: "X-Cashier-Signature", "X-Cashier-Timestamp",
// "X-Cashier-Nonce", GET message "GET\n/getCashier\n" + ts + "\n" + nonce.
TLanRequest CashierGet(const std::string& key, const TRequestStamp& stamp = {}, std::string target = "/getCashier");
TLanRequest CashierPost(std::string target, const std::string& key, TJsonValue members = TJsonValue::Object(),
                        const TRequestStamp& stamp = {});
// Speaker, key SpeakerKey: "X-Speaker-Signature" over the raw body.
TLanRequest SpeakerPost(std::string target, const std::string& key, TJsonValue members = TJsonValue::Object(),
                        const TRequestStamp& stamp = {});
// Any JSON POST whose raw body is signed with `key` in `header`.
TLanRequest SignedBodyPost(std::string target, std::string body, const std::string& header, const std::string& key);

// An edge read "/edge/read" of a seat (key GatewayAccessKey, "X-Gateway-Signature") or, with
// `cashier`, of the cashier (key CashierAccessKey, "X-Cashier-Signature" and "X-Edge-Role:
// cashier"), signed over "POST\n/edge/read\n" + body.
TLanRequest EdgeReadPost(std::string body, const std::string& key, bool cashier = false);

// Control centre: the "shop-control-v1" body and its POST to /__gateway/control-status,
// signed with BackendClientSecret in "X-Control-Signature" over
// "shop-control-v1\nrequest\n" + body.
std::string ControlBody(const TRequestStamp& stamp = {}, int64_t page = 1, const std::string& query = "");
TLanRequest ControlPost(std::string body, const std::string& secret);

// True when the answer carries `header` = SignHex(status + "\n" + nonce + "\n" + body, key).
bool HasResponseSignature(const TLanAnswer& answer, const std::string& header, const std::string& key,
                          const std::string& nonce);
// True when the answer's "X-Control-Signature" is the MAC of "shop-control-v1\nresponse\n" + body.
bool HasControlSignature(const TLanAnswer& answer, const std::string& secret);
