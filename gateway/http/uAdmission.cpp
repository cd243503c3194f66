/*
 * Counts open connections per normalised peer address in a locked map. Admit raises the count and
 * attaches a lease, and the lease's single Release lowers it again through Decrement. The header
 * stage strips client-sent internal marks and sets them only for private peers on the game
 * targets. AdmittedBodyLimit then reads those marks to pick the body limit.
 */
#include "gateway/http/uAdmission.h"

#include <algorithm>
#include <utility>

#include "core/uPeerAddress.h"
#include "core/uText.h"

TConnectionLease::TConnectionLease(TConnectionAdmission& owner, std::string peerIP)
    : FOwner(&owner), FPeerIP(std::move(peerIP)) {}

TConnectionLease::~TConnectionLease() { Release(); }

// The owner is taken out under FReleaseLock, so only one caller decrements. Decrement runs after
// that lock is dropped, so the two locks never nest.
void TConnectionLease::Release() {
  TConnectionAdmission* owner = nullptr;
  {
    TMutexLock guard(FReleaseLock);
    std::swap(owner, FOwner);
  }
  if (owner) owner->Decrement(FPeerIP);
}

TConnectionAdmission::TConnectionAdmission(int32_t maxConnectionsPerIP) : FMaxConnectionsPerIP(maxConnectionsPerIP) {}

bool TConnectionAdmission::Admit(THttpConnection& connection) {
  const std::string peer = NormalizePeerIP(connection.PeerIP);
  // An empty normalised address or an existing lease refuses the connection, so one connection is
  // never counted twice.
  if (peer.empty() || connection.Lease) return false;
  {
    TMutexLock guard(FConnectionLock);
    // operator[] creates a zero entry for a new peer, which is then raised to 1.
    int32_t& count = FConnections[peer];
    if (count >= FMaxConnectionsPerIP) return false;
    ++count;
  }
  // The lease is built after the count lock is released. Its constructor only stores the owner and
  // the address.
  connection.Lease = std::make_shared<TConnectionLease>(*this, peer);
  return true;
}

void TConnectionAdmission::Leave(THttpConnection& connection) {
  // The cast assumes the lease was attached by Admit. A connection without one does nothing.
  if (auto lease = std::static_pointer_cast<TConnectionLease>(connection.Lease)) lease->Release();
}

int32_t TConnectionAdmission::OpenConnections(const std::string& peerIP) const {
  TMutexLock guard(FConnectionLock);
  const auto found = FConnections.find(peerIP);
  return found == FConnections.end() ? 0 : found->second;
}

void TConnectionAdmission::Decrement(const std::string& peerIP) {
  TMutexLock guard(FConnectionLock);
  const auto found = FConnections.find(peerIP);
  if (found == FConnections.end()) return;
  // Entries are erased at zero, so the map holds only peers with open connections. An unknown peer
  // is ignored.
  if (--found->second <= 0) FConnections.erase(found);
}

void ApplyHeaderStage(std::string_view peerIP, THttpRequestHead& head) {
  // Removal comes before the private-peer test, so a public peer never keeps a mark it sent
  // itself.
  head.Headers.Remove(kGameReadMark);
  head.Headers.Remove(kGameDiagnosticMark);
  if (!IsPrivatePeer(peerIP)) return;
  const std::string& target = head.Target;
  // The whole target must match, so "/gameRead?x=1" gets no mark.
  if (EqualsIgnoreCase(target, "/gameRead") || EqualsIgnoreCase(target, "/gameAuthorization"))
    head.Headers.Add(kGameReadMark, "1");
  if (EqualsIgnoreCase(target, "/gameDiagnostic")) head.Headers.Add(kGameDiagnosticMark, "1");
}

int64_t AdmittedBodyLimit(int64_t maxBodyBytes, const THttpHeaders& headers) {
  int64_t limit = maxBodyBytes;
  if (headers.Value(kGameReadMark) == "1") limit = kGameReadBodyLimit;
  // Marks combine by order: with MaxBody 65536 and both marks, the limit goes to 196,608 and then
  // down to 8192. With the diagnostic mark alone and MaxBody 4096, it stays 4096.
  if (headers.Value(kGameDiagnosticMark) == "1") limit = std::min(limit, kGameDiagnosticBodyLimit);
  return limit;
}
