#pragma once
// Putting the control centre "Orvanedesk" into the users' desktops, minimised to the tray
// ("-tray"):
//  - LaunchControlCentreOnce: one start from the gateway's own session (the gateway started
//    by hand on a desktop, or console mode once the server runs);
//  - TGatewayGuiLaunch: while the service runs, a thread that starts it once in every
//    graphical session a user logs on to (and again after a new logon).
// Without a graphical session nothing is started and nothing is printed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "platform/uDesktopSessions.h"
#include "platform/uWorkerThread.h"

// Starts "Orvanedesk -tray" from the running program's directory when the program is there
// and this process sits in a graphical session; otherwise does nothing. Reports no error.
void LaunchControlCentreOnce();
// The same for the program directory `programDir`; `graphicalSession` says whether this
// process has a display to show it on.
void LaunchControlCentreOnceFrom(const std::filesystem::path& programDir, bool graphicalSession);

// An active graphical (X11, Wayland, Mir) logon session of a user: not a greeter, lock
// screen or background session, and not one in the background of its seat.
bool IsServedDesktopSession(const TDesktopSession& session);
// One key per logon: the session id and the session's start.
std::string LaunchKey(const TDesktopSession& session);

class TGatewayGuiLaunch {
 public:
  // Starts the thread at once. Every `roundMs` it lists the sessions and starts the control
  // centre in each served session whose logon it has not served yet; a failed start is
  // tried again next round. A missing "Orvanedesk" in `programDir` skips the round silently.
  TGatewayGuiLaunch(std::filesystem::path programDir, std::unique_ptr<TDesktopSessions> sessions,
                    uint32_t roundMs = 5000);
  // Stops the thread promptly (at most the round in progress finishes) and waits for it.
  ~TGatewayGuiLaunch();
  TGatewayGuiLaunch(const TGatewayGuiLaunch&) = delete;
  TGatewayGuiLaunch& operator=(const TGatewayGuiLaunch&) = delete;

 private:
  void Execute();
  void RunRound(std::set<std::string>& served);

  const std::filesystem::path FProgramDir;
  const std::unique_ptr<TDesktopSessions> FSessions;
  const uint32_t FRoundMs;
  TWorkerThread FWorker;  // last: joined before the members it uses go away
};
