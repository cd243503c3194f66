#pragma once
// Records the (event, computer, detail) log lines of the presence monitor and the reach
// sweep, from any thread.
#include <mutex>
#include <string>
#include <vector>

struct TLoggedEvent {
  std::string Event, Computer, Detail;
};

class TEventRecorder {
 public:
  // A log callback writing into this recorder; valid while it lives.
  auto Proc() {
    return [this](const std::string& event, const std::string& computer, const std::string& detail) {
      std::lock_guard lock(FLock);
      FLines.push_back({event, computer, detail});
    };
  }
  std::vector<TLoggedEvent> Lines(const std::string& event) const {
    std::lock_guard lock(FLock);
    std::vector<TLoggedEvent> found;
    for (const TLoggedEvent& line : FLines)
      if (line.Event == event) found.push_back(line);
    return found;
  }
  size_t Count(const std::string& event) const { return Lines(event).size(); }

 private:
  mutable std::mutex FLock;
  std::vector<TLoggedEvent> FLines;
};
