#pragma once
// Admission of LAN connections and request bodies, before any route sees a request.
//
// Connections: at most MaxConnectionsPerIP open connections per normalised peer address;
// one more is closed at once without an answer. Each admitted connection carries a
// TConnectionLease that gives its place back exactly once.
//
// Header stage: the internal game marks are the gateway's own; whatever a client sends
// under those names is removed, and the marks are added only for the game endpoints
// called from a private peer. Body stage: the marks choose the body limit.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/uMutex.h"
#include "net/uHttpServer.h"

inline constexpr const char* kGameReadMark = "X-VX-Internal-GameRead";
inline constexpr const char* kGameDiagnosticMark = "X-VX-Internal-GameDiagnostic";
// Body limits of the game endpoints, whatever MaxBodyBytes says.
inline constexpr int64_t kGameReadBodyLimit = 196608;
inline constexpr int64_t kGameDiagnosticBodyLimit = 8192;

class TConnectionAdmission;

// One admitted connection's place in the per-address count.
class TConnectionLease {
 public:
  TConnectionLease(TConnectionAdmission& owner, std::string peerIP);
  ~TConnectionLease();  // releases
  TConnectionLease(const TConnectionLease&) = delete;
  TConnectionLease& operator=(const TConnectionLease&) = delete;

  // Gives the place back; later calls do nothing. Safe from any thread.
  void Release();
  const std::string& PeerIP() const { return FPeerIP; }

 private:
  TMutex FReleaseLock;
  TConnectionAdmission* FOwner GUARDED_BY(FReleaseLock);  // cleared on release
  const std::string FPeerIP;                              // normalised
};

// The per-address connection counts. Safe for concurrent use; FConnectionLock guards the
// map. Leases must not outlive it.
class TConnectionAdmission {
 public:
  explicit TConnectionAdmission(int32_t maxConnectionsPerIP);
  TConnectionAdmission(const TConnectionAdmission&) = delete;
  TConnectionAdmission& operator=(const TConnectionAdmission&) = delete;

  // The connect hook: attaches a lease and returns true while the peer is below its limit;
  // false (close at once, no answer, no log) over the limit, for an address that
  // normalises to nothing, or for a connection that already holds a lease.
  bool Admit(THttpConnection& connection);
  // The disconnect hook: releases the connection's lease, if it has one.
  static void Leave(THttpConnection& connection);

  // Open connections of a normalised peer address.
  int32_t OpenConnections(const std::string& peerIP) const;

 private:
  friend class TConnectionLease;
  void Decrement(const std::string& peerIP) EXCLUDES(FConnectionLock);

  const int32_t FMaxConnectionsPerIP;
  mutable TMutex FConnectionLock;
  std::map<std::string, int32_t> FConnections GUARDED_BY(FConnectionLock);
};

// The header stage: removes client-sent internal marks, then marks "/gameRead" and
// "/gameAuthorization" (game read) and "/gameDiagnostic" (diagnostic) when the request
// target equals one of them, ignoring case, and the peer is private.
void ApplyHeaderStage(std::string_view peerIP, THttpRequestHead& head);

// The largest body admitted: maxBodyBytes; 196,608 with the game-read mark; at most 8192
// with the diagnostic mark. A body announced or growing beyond it ends the connection
// without an answer.
int64_t AdmittedBodyLimit(int64_t maxBodyBytes, const THttpHeaders& headers);
