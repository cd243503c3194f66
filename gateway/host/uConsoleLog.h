#pragma once
// The log of console mode (-run): each line goes to the console and to the service log
// file of the program directory (appended, never rotated). Writing never raises.
#include <filesystem>
#include <ostream>
#include <string>

#include "core/uMutex.h"
#include "gateway/host/uServiceLog.h"

class TConsoleLog {
 public:
  // `console` receives the lines (std::cout in the program; a string stream in tests).
  TConsoleLog(const std::filesystem::path& programDir, std::ostream& console);
  TConsoleLog(const TConsoleLog&) = delete;
  TConsoleLog& operator=(const TConsoleLog&) = delete;

  void Log(const std::string& message);
  // A procedure bound to Log, for the distribution updater. Valid while this log lives.
  TUpdateLogProc Proc();

 private:
  TMutex FLock;                       // serialises the writes of both
  std::filesystem::path FProgramDir;  // the file is the service log below it
  std::ostream& FConsole;             // written under FLock
};
