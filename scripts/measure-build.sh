#!/usr/bin/env bash
# Times the three build figures on a fresh clone of this checkout's HEAD, with no compiler cache:
#   scripts/measure-build.sh run     ./qel.sh run to the program's first mapped window (8 cores)
#   scripts/measure-build.sh build   a full clean build, ./qel.sh build (8 cores)
#   scripts/measure-build.sh ci      .ci/run (Debug, everything, every test) pinned to 2 cores
# Each prints the wall time, the CPU time of all it ran (user and system, from the kernel's
# accounting of the finished children), the sum of the build steps from .ninja_log and the load
# average before and after: a figure taken while the load was above the cores it ran on means
# little. The packages must be present (a run of ./qel.sh test installs them).
# QEL_MEASURE_CORES overrides the cores (a taskset list); QEL_MEASURE_DIR keeps the clone there.
set -euo pipefail
what=${1:-}
case "$what" in
  run|build) cores=${QEL_MEASURE_CORES:-0-7} ;;
  ci) cores=${QEL_MEASURE_CORES:-0,1} ;;
  *) echo "usage: $0 run|build|ci" >&2; exit 2 ;;
esac
source_dir=$(cd "$(dirname "$0")/.." && pwd)
dir=${QEL_MEASURE_DIR:-$(mktemp -d /tmp/qel-measure.XXXXXX)}
rm -rf "$dir"
git clone -q --no-hardlinks "$source_dir" "$dir"
cd "$dir"
export CCACHE_DISABLE=1

load() { cut -d' ' -f1-3 /proc/loadavg; }
# The CPU time of this shell's finished children, in seconds (user + system). `times` runs in this
# shell, not in a pipe or a substitution: a subshell has no finished children of its own.
child_cpu() {
  times > "$dir/times.txt"
  tail -1 "$dir/times.txt" | awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.1f %.1f\n", u[1]*60+u[2], s[1]*60+s[2] }'
}
steps() {
  [ -f build/.ninja_log ] || { echo "no .ninja_log"; return; }
  # One line per step (a step with several outputs is logged once per output).
  awk 'NR > 1 && !seen[$1" "$2" "$5]++ { s += ($2 - $1) / 1000; n++ } END { printf "%d steps, %.0f s summed", n, s }' build/.ninja_log
}

echo "measure $what in $dir on cores $cores (commit $(git rev-parse --short HEAD))"
echo "load before: $(load)"
start=$(date +%s.%N)
case "$what" in
  run)
    command -v xwininfo >/dev/null || { echo "measure: xwininfo (Debian's x11-utils) is needed to see the window" >&2; exit 1; }
    if [ -z "${DISPLAY:-}" ]; then
      source scripts/test-env.sh
      test_env_up
      trap test_env_down EXIT
    fi
    QEL_PORT=${QEL_PORT:-18787} QEL_DATA_DIR="$dir/data" taskset -c "$cores" ./qel.sh run > "$dir/run.log" 2>&1 &
    app=$!
    # The program's top-level window, titled "Qel", once the X server shows it.
    mapped() {
      local id
      for id in $(xwininfo -root -tree 2>/dev/null | awk '/"Qel": \("qel"/ { print $1 }'); do
        xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
      done
      return 1
    }
    until mapped; do
      kill -0 $app 2>/dev/null || { echo "measure: ./qel.sh run ended before a window showed:" >&2; tail -20 "$dir/run.log" >&2; exit 1; }
      sleep 0.2
    done
    end=$(date +%s.%N)
    # The window is there: end the program and the server it started.
    pkill -P $app || true
    wait $app 2>/dev/null || true
    ;;
  build)
    taskset -c "$cores" ./qel.sh build > "$dir/build.log" 2>&1
    end=$(date +%s.%N)
    ;;
  ci)
    taskset -c "$cores" bash .ci/run > "$dir/ci.log" 2>&1
    end=$(date +%s.%N)
    tail -3 "$dir/ci.log"
    ;;
esac
echo "load after: $(load)"
child_cpu > "$dir/cpu.txt"
read -r user sys < "$dir/cpu.txt"
printf 'wall %.0f s; cpu user %.0f s + system %.0f s; %s\n' "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$user" "$sys" "$(steps)"
