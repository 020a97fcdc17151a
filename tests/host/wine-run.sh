#!/bin/bash
# Runs one Windows program headless under Wine and checks its exit code.
# Usage: wine-run.sh prog.exe [args...]
# Env:   QEL_WINE_PREFIX   the Wine prefix, made on first use and reused (scripts/test-env.sh
#                          makes one per test run); default QEL_WINE_DEFAULT_PREFIX
#        WINE_RUN_EXPECT   the exit code that counts as success (default 0)
#        WINE_RUN_TIMEOUT  seconds for the program (default 60)
# The program may write lines to the file named by QEL_TEST_LOG (a Windows path); they are
# printed after it ends, since Wine's console output of a GUI program is not reliable.
set -u
exe=$1; shift
expect=${WINE_RUN_EXPECT:-0}
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-wine-run.XXXXXX")
export WINEPREFIX=${QEL_WINE_PREFIX:-${QEL_WINE_DEFAULT_PREFIX:?no Wine prefix given}}
export WINEARCH=win64 WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export LC_ALL=C.UTF-8  # arguments reach the program as UTF-8
mkdir -p "$(dirname "$WINEPREFIX")"
# One Wine server per prefix; its socket lives beside the prefix.
export TMPDIR=$WINEPREFIX.tmp
mkdir -p "$TMPDIR"
xvfb_pid=
cleanup() {
  wineserver -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A private display; Xvfb reports its number when it is ready.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 125; }
export DISPLAY=:$(cat "$work/display")

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "making the Wine prefix $WINEPREFIX"
  timeout 180 wine wineboot --init >/dev/null 2>&1 || { echo "wineboot failed or hung" >&2; exit 125; }
  # A virtual desktop: the tray lives in its taskbar, and no window manager is needed.
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x800 /f >/dev/null 2>&1
  # Let the desktop that wineboot made exit, so that the next start opens the virtual one.
  timeout 60 wineserver -w
fi

log_unix=$work/program.log
: >"$log_unix"
export QEL_TEST_LOG="Z:${log_unix//\//\\}"
timeout "${WINE_RUN_TIMEOUT:-60}" wine "$exe" "$@"
rc=$?
cat "$log_unix"
[ $rc = 124 ] && echo "timed out: $exe" >&2
echo "exit code $rc (expected $expect)"
[ "$rc" = "$expect" ]
