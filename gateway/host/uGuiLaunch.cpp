/*
 * Starts the control centre with "-tray" either once from this process's own session or from a
 * worker thread. That thread polls the desktop sessions each round and starts it in every served
 * session not yet recorded. A logon is recorded by LaunchKey only after StartInSession reports
 * success, so a failed start is retried next round.
 */
#include "gateway/host/uGuiLaunch.h"

#include "platform/uProcess.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kControlCentre = "Orvanedesk";

bool ControlCentreExists(const fs::path& programDir) {
  std::error_code ec;
  return fs::is_regular_file(programDir / kControlCentre, ec);
}

}  // namespace

void LaunchControlCentreOnceFrom(const fs::path& programDir, bool graphicalSession) {
  try {
    // No graphical session or no program file means a silent return.
    if (!graphicalSession || !ControlCentreExists(programDir)) return;
    StartDetached(programDir / kControlCentre, {"-tray"}, programDir, /*quiet=*/true);
  } catch (...) {
  }
}

void LaunchControlCentreOnce() {
  try {
    LaunchControlCentreOnceFrom(ProgramDirectory(), IsInteractiveDesktopSession());
  } catch (...) {
  }
}

bool IsServedDesktopSession(const TDesktopSession& session) {
  // A session qualifies only when it is active, of user class, graphical and has an id.
  const bool graphical = session.Type == "x11" || session.Type == "wayland" || session.Type == "mir";
  return session.Active && graphical && session.Class == "user" && !session.Id.empty();
}

std::string LaunchKey(const TDesktopSession& session) {
  // StartedUs is part of the key, so a new logon that reuses a session id and uid is still served.
  return session.Id + ":" + std::to_string(session.Uid) + ":" + std::to_string(session.StartedUs);
}

TGatewayGuiLaunch::TGatewayGuiLaunch(fs::path programDir, std::unique_ptr<TDesktopSessions> sessions, uint32_t roundMs)
    : FProgramDir(std::move(programDir)), FSessions(std::move(sessions)), FRoundMs(roundMs) {
  FWorker.Start([this] { Execute(); });
}

TGatewayGuiLaunch::~TGatewayGuiLaunch() { FWorker.Shutdown(); }

void TGatewayGuiLaunch::Execute() {
  // Keys are never pruned, so the set grows by one per served logon for the thread's life.
  std::set<std::string> served;  // logons already given a control centre, for the thread's life
  // The do-while runs a first round at once. The loop ends when WaitForWake returns false.
  do {
    try {
      RunRound(served);
    } catch (...) {
    }
  } while (FWorker.WaitForWake(FRoundMs));
}

void TGatewayGuiLaunch::RunRound(std::set<std::string>& served) {
  if (!ControlCentreExists(FProgramDir)) return;
  for (const TDesktopSession& session : FSessions->List()) {
    // Stopping is checked per session, so shutdown waits for at most one start.
    if (FWorker.Stopping()) return;
    if (!IsServedDesktopSession(session)) continue;
    const std::string key = LaunchKey(session);
    if (served.count(key)) continue;
    if (FSessions->StartInSession(session, FProgramDir / kControlCentre, {"-tray"}, FProgramDir)) served.insert(key);
  }
}
