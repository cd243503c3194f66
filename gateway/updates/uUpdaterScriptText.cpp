// The updater script (see uUpdaterScript.h). Plain POSIX sh: no bashisms, every path
// quoted, nothing evaluated.
#include "gateway/updates/uUpdaterScript.h"

namespace {

// Options are read in pairs. The -VersionCode pattern accepts digits with at most one leading
// minus, so -5 passes while 5-, --5 and a lone minus fail. Stage names with line breaks are
// refused because .added-entries is a one-name-per-line list that roll_back reads back.
// apply_update runs inside a command substitution, so its echoed messages become the failure text,
// and variables it sets, such as RETIRED_DESK, do not reach roll_back. roll_back deletes the added
// names, then restores each backup, removing an installed directory before a saved directory is
// copied back.
constexpr char kScript[] = R"SH(#!/bin/sh
# Orvane updater: replaces the gateway's program files with a verified package unpacked
# into a stage, restarts the service, and rolls back on any failure. Deletes itself.
#   OrvaneUpdater.sh -Stage DIR -InstallDir DIR -VersionCode N -Version TEXT [-WaitSeconds N]
set -u
umask 022
export LC_ALL=C

SCRIPT=$0
cleanup_self() {
  rm -f -- "$SCRIPT"
  rmdir -- "$(dirname -- "$SCRIPT")" 2>/dev/null
}
trap cleanup_self EXIT

die() {
  printf '%s\n' "$*" >&2
  exit 1
}

STAGE= INSTALL_DIR= VERSION_CODE= VERSION= HAVE_VERSION=0 WAIT_SECONDS=60
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || die "Missing value for $1."
  case $1 in
    -Stage) STAGE=$2 ;;
    -InstallDir) INSTALL_DIR=$2 ;;
    -VersionCode) VERSION_CODE=$2 ;;
    -Version) VERSION=$2; HAVE_VERSION=1 ;;
    -WaitSeconds) WAIT_SECONDS=$2 ;;
    *) die "Unknown parameter $1." ;;
  esac
  shift 2
done
[ -n "$STAGE" ] || die "Missing parameter -Stage."
[ -n "$INSTALL_DIR" ] || die "Missing parameter -InstallDir."
[ "$HAVE_VERSION" = 1 ] || die "Missing parameter -Version."
case $VERSION_CODE in
  ''|*[!0-9-]*|?*-*|-) die "Parameter -VersionCode must be an integer." ;;
esac
case $WAIT_SECONDS in
  ''|*[!0-9]*) die "Parameter -WaitSeconds must be a number." ;;
esac

# Full paths without a trailing slash.
INSTALL_DIR=$(cd -P -- "$INSTALL_DIR" 2>/dev/null && pwd -P) || die "InstallDir does not exist."
STAGE=$(cd -P -- "$STAGE" 2>/dev/null && pwd -P) || die "Stage does not exist."
[ -f "$STAGE/Orvane" ] || die "Stage does not contain Orvane."
[ -f "$STAGE/manifest.json" ] || die "Stage does not contain manifest.json."
NL='
'
for entry in "$STAGE"/* "$STAGE"/.[!.]* "$STAGE"/..?*; do
  case $entry in *"$NL"*) die "Stage holds a name with a line break." ;; esac
done

unit_exists() {
  [ "$(systemctl show --property=LoadState --value "$1.service" 2>/dev/null)" = loaded ]
}
SERVICE=orvanesvc
if ! unit_exists "$SERVICE" && unit_exists OrvaneService; then SERVICE=OrvaneService; fi

# Waits until the service's state is one of the given ones, at most WAIT_SECONDS.
wait_for_state() {
  waited=0
  while :; do
    state=$(systemctl is-active "$SERVICE.service" 2>/dev/null)
    for wanted in "$@"; do [ "$state" = "$wanted" ] && return 0; done
    [ "$waited" -ge "$WAIT_SECONDS" ] && return 1
    sleep 1
    waited=$((waited + 1))
  done
}

new_guid() {
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n'
}

BACKUP=$INSTALL_DIR/updates/rollback-Orvane-$(date -u +%Y%m%d%H%M%S)
mkdir -p -- "$BACKUP" || die "Cannot create the backup folder $BACKUP."
ADDED=$BACKUP/.added-entries
: > "$ADDED" || die "Cannot write $ADDED."
RETIRED_DESK=

skipped() {
  case $1 in manifest.json|Orvane.ini) return 0 ;; esac
  return 1
}

apply_update() {
  systemctl stop "$SERVICE.service" || { systemctl kill --signal=SIGKILL "$SERVICE.service" 2>/dev/null; }
  wait_for_state inactive failed unknown || { echo "Service $SERVICE did not stop."; return 1; }

  for entry in "$STAGE"/* "$STAGE"/.[!.]* "$STAGE"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    name=${entry##*/}
    skipped "$name" && continue
    destination=$INSTALL_DIR/$name
    if [ -e "$destination" ] || [ -L "$destination" ]; then
      cp -R -p -- "$destination" "$BACKUP/" || { echo "Cannot back up $name."; return 1; }
    else
      printf '%s\n' "$name" >> "$ADDED" || return 1
    fi
    if [ "$name" = Orvanedesk ] && [ -e "$destination" ]; then
      # A running control centre keeps running from its renamed image.
      RETIRED_DESK=$INSTALL_DIR/Orvanedesk.previous-$(new_guid)
      mv -f -- "$destination" "$RETIRED_DESK" || { echo "Cannot retire Orvanedesk."; return 1; }
    fi
    cp -R -p -- "$entry" "$INSTALL_DIR/" || { echo "Cannot copy $name."; return 1; }
  done

  for old in install.bat restart.bat run.bat uninstall.bat status.bat install-service.ps1 \
             uninstall-service.ps1 OrvaneUpdater.ps1 Orvane.ini.example; do
    if [ -e "$INSTALL_DIR/$old" ]; then
      cp -p -- "$INSTALL_DIR/$old" "$BACKUP/" && rm -f -- "$INSTALL_DIR/$old" || return 1
    fi
  done

  # The version files come back with everything else when the update is rolled back.
  for name in Orvane.version-code Orvane.version; do
    if [ -e "$INSTALL_DIR/$name" ]; then
      cp -p -- "$INSTALL_DIR/$name" "$BACKUP/" || return 1
    else
      printf '%s\n' "$name" >> "$ADDED" || return 1
    fi
  done
  printf '%s' "$VERSION_CODE" > "$INSTALL_DIR/Orvane.version-code.new" &&
    mv -f -- "$INSTALL_DIR/Orvane.version-code.new" "$INSTALL_DIR/Orvane.version-code" || return 1
  printf '%s' "$VERSION" > "$INSTALL_DIR/Orvane.version.new" &&
    mv -f -- "$INSTALL_DIR/Orvane.version.new" "$INSTALL_DIR/Orvane.version" || return 1

  systemctl start "$SERVICE.service" || { echo "Service $SERVICE did not start."; return 1; }
  wait_for_state active || { echo "Service $SERVICE did not reach running within $WAIT_SECONDS s."; return 1; }

  [ -n "$RETIRED_DESK" ] && rm -f -- "$RETIRED_DESK" 2>/dev/null
  rm -rf -- "$STAGE" 2>/dev/null
  return 0
}

roll_back() {
  systemctl kill --signal=SIGKILL "$SERVICE.service" >/dev/null 2>&1
  systemctl stop "$SERVICE.service" >/dev/null 2>&1
  while IFS= read -r name; do
    [ -n "$name" ] && rm -rf -- "$INSTALL_DIR/$name"
  done < "$ADDED"
  for saved in "$BACKUP"/* "$BACKUP"/.[!.]* "$BACKUP"/..?*; do
    [ -e "$saved" ] || [ -L "$saved" ] || continue
    name=${saved##*/}
    [ "$name" = .added-entries ] && continue
    if [ "$name" = Orvanedesk ] && [ -e "$INSTALL_DIR/Orvanedesk" ]; then
      mv -f -- "$INSTALL_DIR/Orvanedesk" "$INSTALL_DIR/Orvanedesk.previous-$(new_guid)"
    fi
    if [ -d "$saved" ] && [ ! -L "$saved" ]; then rm -rf -- "$INSTALL_DIR/$name"; fi
    cp -R -p -- "$saved" "$INSTALL_DIR/"
  done
  systemctl start "$SERVICE.service" >/dev/null 2>&1
}

if ! failure=$(apply_update); then
  roll_back
  die "Update failed: ${failure:-unknown error}"
fi
exit 0
)SH";

}  // namespace

// sizeof counts the array's terminating null, hence the minus one. The view points at static
// storage, so it stays valid for the whole run.
std::string_view UpdaterScriptText() { return std::string_view(kScript, sizeof kScript - 1); }
