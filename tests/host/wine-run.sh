#!/bin/bash
# Runs one Windows program headless under Wine and checks its exit code.
# Usage: wine-run.sh prog.exe [args...]
# Env:   QEL_WINE_PREFIX   the Wine prefix, made on first use and reused (scripts/test-env.sh
#                          makes one per test run); default QEL_WINE_DEFAULT_PREFIX
#        WINE_RUN_EXPECT   the exit code that counts as success (default 0)
#        WINE_RUN_TIMEOUT  seconds for the program (default 60)
#        WINE_RUN_PULSE    1: a private sound server whose default output the program plays into;
#                          what it plays is recorded as 16 kHz mono
#        WINE_RUN_TONE     "<hz> <ms>": with WINE_RUN_PULSE, the recording must hold that tone for
#                          that long (tests/host/check_tone.py)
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
xvfb_pid= pulse_pid= recorder_pid=
cleanup() {
  wineserver -k 2>/dev/null
  [ -n "$recorder_pid" ] && kill "$recorder_pid" 2>/dev/null
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A private display; Xvfb reports its number when it is ready (on a busy machine with many
# displays taken, its search for a free one can take seconds).
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 600); do [ -s "$work/display" ] && break; sleep 0.05; done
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

if [ "${WINE_RUN_PULSE:-0}" = 1 ]; then
  mkdir -m 700 "$work/pulse"
  HOME=$work/pulse XDG_RUNTIME_DIR=$work/pulse pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --disallow-exit --disable-shm=true --log-target=file:"$work/pulse/log" \
    -L "module-native-protocol-unix socket=$work/pulse/sock auth-anonymous=1" \
    -L "module-null-sink sink_name=qel_wine rate=48000 channels=2 norewinds=1" &
  pulse_pid=$!
  export PULSE_SERVER=unix:$work/pulse/sock
  for _ in $(seq 200); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl set-default-sink qel_wine || { echo "no private sound server" >&2; exit 125; }
  # Reading the monitor all the time also keeps the null sink clocked.
  parec -d qel_wine.monitor --raw --format=s16le --rate=16000 --channels=1 --latency-msec=10 >"$work/played.raw" &
  recorder_pid=$!
fi

log_unix=$work/program.log
: >"$log_unix"
export QEL_TEST_LOG="Z:${log_unix//\//\\}"
timeout "${WINE_RUN_TIMEOUT:-60}" wine "$exe" "$@"
rc=$?
cat "$log_unix"
[ $rc = 124 ] && echo "timed out: $exe" >&2
echo "exit code $rc (expected $expect)"
[ "$rc" = "$expect" ] || exit 1
if [ -n "${WINE_RUN_TONE:-}" ]; then
  sleep 0.3  # the last of it through the recorder
  python3 "$(dirname "$0")/check_tone.py" "$work/played.raw" $WINE_RUN_TONE
fi
