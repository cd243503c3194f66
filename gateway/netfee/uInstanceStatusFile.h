#pragma once
// "instance-status.txt" beside the program: tells the café staff, in plain text, whether
// this PC is the store's active gateway and what to do about it. The control centre shows
// the same file. UTF-8 without byte-order mark, CRLF line ends.
#include <filesystem>
#include <string>

#include "core/uClock.h"
#include "platform/uFileSystem.h"

inline constexpr const char* kInstanceStatusFileName = "instance-status.txt";

// True for the seven states an instance may be in: "active", "pending", "replaced",
// "revoked", "unknown", "conflict", "denied".
bool IsInstanceState(const std::string& state);
// The staff-facing label of a state; an unlisted state is shown as it is.
std::string InstanceStateLabel(const std::string& state);

struct TInstanceStatusView {
  std::string NetBarId;
  std::string ComputerName;
  std::string Id;  // "" without an identity
  std::string State;
  std::string Message;
  std::string PairCode;
};

// The file's text as of local time `at`.
std::string InstanceStatusText(const TInstanceStatusView& view, const TLocalDateTime& at);
// Publishes the text to `programDir`/instance-status.txt; every failure is ignored.
void WriteInstanceStatusFile(const std::filesystem::path& programDir, const TInstanceStatusView& view,
                             TFileSystem& files = DefaultFileSystem());
