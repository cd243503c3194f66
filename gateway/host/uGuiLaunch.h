#pragma once
// One-shot launch of the control centre "Orvanedesk" from the program directory, minimised
// to the tray ("-tray"). Used when the gateway is started by hand in a desktop session and
// by console mode once the server runs.
#include <filesystem>

// Starts "Orvanedesk" from the running program's directory when it is there; otherwise
// does nothing. Reports no error.
void LaunchControlCentreOnce();
// The same for the program directory `programDir`.
void LaunchControlCentreOnceFrom(const std::filesystem::path& programDir);
