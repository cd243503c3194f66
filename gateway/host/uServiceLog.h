#pragma once
// The service log, logs/orvane-service.log under the program directory: start, stop and
// update lines of the gateway process. One generation is kept: a file grown past 2 MiB is
// renamed to ".1" before the next line. Writing never raises; one process-wide lock
// serialises the writers (the service, the console log and the updater).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// A one-line log procedure: the service passes WriteServiceLog, the console mode its
// console log. The distribution updater receives one of these.
using TUpdateLogProc = std::function<void(const std::string& line)>;

inline constexpr std::uintmax_t kServiceLogRotateBytes = 2097152;

// logs/orvane-service.log under `programDir`.
std::filesystem::path ServiceLogPath(const std::filesystem::path& programDir);

// "yyyy-mm-dd hh:nn:ss.zzz" (local time), TAB, the message with every CR and LF made a
// blank. No line end.
std::string FormatServiceLogLine(std::string_view message);

// Appends one line to the service log of the running program.
void WriteServiceLog(const std::string& message);
// The same for the program directory `programDir`.
void WriteServiceLogAt(const std::filesystem::path& programDir, const std::string& message);
// Appends `lineWithEnd` to the service log of `programDir` under the process-wide lock,
// rotating first when `rotate` is set. Never raises.
void AppendServiceLogLine(const std::filesystem::path& programDir, std::string_view lineWithEnd, bool rotate);
