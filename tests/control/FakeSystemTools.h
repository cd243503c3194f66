#pragma once
// Recording fakes of systemctl and nft, put first on PATH for the control tests, so that
// no test ever touches this machine's services or firewall.
//
// Fake systemctl: every unit's properties live in <state>/<unit>.props ("Key=Value" lines
// as `systemctl show` prints them); a unit without one is not found. "start" makes the
// unit active with MainPID 4242, or, when <state>/<unit>.onstart holds "fail N", failed
// with ExecMainStatus N; "stop" makes it inactive; "daemon-reload" loads every unit file of
// the unit folder and forgets units whose file is gone; with <state>/<unit>.onstart "hang",
// "start" leaves the unit activating. Every call is appended to
// <state>/calls.log. Fake nft: appends its arguments and the script read from standard
// input to <state>/nft.log; <state>/nft.fail makes it fail with that text.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/uTempDir.h"

class TFakeSystemTools {
 public:
  TFakeSystemTools() {
    std::filesystem::create_directories(State());
    std::filesystem::create_directories(UnitFolder());
    WriteTool("systemctl", SystemctlScript());
    WriteTool("nft", NftScript());
    const char* path = std::getenv("PATH");
    FOldPath = path != nullptr ? path : "";
    ::setenv("PATH", ((FDir / "bin").string() + ":" + FOldPath).c_str(), 1);
    ::setenv("FAKE_SYSTEM_STATE", State().c_str(), 1);
    ::setenv("FAKE_UNIT_FOLDER", UnitFolder().c_str(), 1);
  }
  ~TFakeSystemTools() { ::setenv("PATH", FOldPath.c_str(), 1); }

  std::filesystem::path State() const { return FDir / "state"; }
  std::filesystem::path UnitFolder() const { return FDir / "units"; }

  // A unit installed with this command line and state ("active"/"inactive"/"failed").
  void AddUnit(const std::string& unit, const std::string& execStart, const std::string& activeState) const {
    const std::string file =
        FDir.Write("units/" + unit + ".service", "[Service]\nExecStart=" + execStart + "\n").string();
    FDir.Write("state/" + unit + ".service.props",
               "LoadState=loaded\nActiveState=" + activeState + "\nSubState=x\nMainPID=" +
                   (activeState == "active" ? "4242" : "0") + "\nExecMainStatus=0\nFragmentPath=" + file + "\n");
  }
  void FailNextStart(const std::string& unit, int status) const {
    FDir.Write("state/" + unit + ".service.onstart", "fail " + std::to_string(status) + "\n");
  }
  // Every start leaves the unit activating for good.
  void HangOnStart(const std::string& unit) const { FDir.Write("state/" + unit + ".service.onstart", "hang\n"); }
  // systemctl fails as it does without a reachable service manager.
  void BreakSystemctl() const {
    WriteTool("systemctl", "#!/bin/sh\necho 'Failed to connect to bus: No such file or directory' >&2\nexit 1\n");
  }
  std::string Calls() const { return FDir.Read("state/calls.log"); }
  std::string NftLog() const { return FDir.Read("state/nft.log"); }
  void FailNft(const std::string& message) const { FDir.Write("state/nft.fail", message); }

 private:
  void WriteTool(const std::string& name, const std::string& script) const {
    const std::filesystem::path file = FDir.Write("bin/" + name, script);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

  static std::string SystemctlScript() {
    return R"(#!/bin/sh
S="$FAKE_SYSTEM_STATE"
echo "$*" >> "$S/calls.log"
set_prop() { sed -i "s|^$2=.*|$2=$3|" "$S/$1.props"; }
cmd="$1"; shift
[ "$1" = "--no-block" ] && shift
unit="$1"
case "$cmd" in
  show)
    if [ -f "$S/$unit.props" ]; then cat "$S/$unit.props"; else echo "LoadState=not-found"; echo "FragmentPath="; fi ;;
  start)
    [ -f "$S/$unit.props" ] || { echo "Unit $unit not found." >&2; exit 5; }
    if grep -q hang "$S/$unit.onstart" 2>/dev/null; then
      set_prop "$unit" ActiveState activating
    elif [ -f "$S/$unit.onstart" ]; then
      code=$(cut -d' ' -f2 "$S/$unit.onstart"); rm -f "$S/$unit.onstart"
      set_prop "$unit" ActiveState failed; set_prop "$unit" MainPID 0; set_prop "$unit" ExecMainStatus "$code"
    else
      set_prop "$unit" ActiveState active; set_prop "$unit" MainPID 4242
    fi ;;
  stop)
    [ -f "$S/$unit.props" ] || { echo "Unit $unit not loaded." >&2; exit 5; }
    set_prop "$unit" ActiveState inactive; set_prop "$unit" MainPID 0 ;;
  daemon-reload)
    for f in "$FAKE_UNIT_FOLDER"/*.service; do
      [ -f "$f" ] || continue
      u=$(basename "$f")
      [ -f "$S/$u.props" ] || printf 'LoadState=loaded\nActiveState=inactive\nSubState=dead\nMainPID=0\nExecMainStatus=0\nFragmentPath=%s\n' "$f" > "$S/$u.props"
    done
    for p in "$S"/*.props; do
      [ -f "$p" ] || continue
      frag=$(sed -n 's/^FragmentPath=//p' "$p")
      [ -n "$frag" ] && [ ! -f "$frag" ] && rm -f "$p"
    done ;;
  enable|disable) ;;
  *) echo "unknown command $cmd" >&2; exit 1 ;;
esac
exit 0
)";
  }

  static std::string NftScript() {
    return R"(#!/bin/sh
S="$FAKE_SYSTEM_STATE"
if [ -f "$S/nft.fail" ]; then cat "$S/nft.fail" >&2; exit 1; fi
echo "nft $*" >> "$S/nft.log"
cat >> "$S/nft.log"
exit 0
)";
  }

  TTempDir FDir;
  std::string FOldPath;
};
