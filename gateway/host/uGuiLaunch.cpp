#include "gateway/host/uGuiLaunch.h"

#include "platform/uProcess.h"

namespace fs = std::filesystem;

void LaunchControlCentreOnceFrom(const fs::path& programDir) {
  try {
    const fs::path program = programDir / "Orvanedesk";
    std::error_code ec;
    if (!fs::is_regular_file(program, ec)) return;
    StartDetached(program, {"-tray"}, programDir);
  } catch (...) {
  }
}

void LaunchControlCentreOnce() {
  try {
    LaunchControlCentreOnceFrom(ProgramDirectory());
  } catch (...) {
  }
}
