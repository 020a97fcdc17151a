#!/usr/bin/env bash
# Developer entry point. Each command installs what it needs first (Debian 12, root or sudo).
#   ./qel.sh run    install what the program needs, build the program and the local test server,
#                   start the server and the program against it
#   ./qel.sh test   install what the tests need as well, build everything and run every test
#   ./qel.sh build  install and build everything, run nothing
set -euo pipefail
cd "$(dirname "$0")"
BUILD_DIR=${QEL_BUILD_DIR:-build}
BUILD_TYPE=${QEL_BUILD_TYPE:-RelWithDebInfo}
PORT=${QEL_PORT:-8787}

# packages run|test: the run list, or the run list with what the tests need on top.
packages() {
  local lists=scripts/packages-run.txt
  [ "$1" = test ] && lists="$lists scripts/packages-test.txt"
  cat $lists | grep -v '^\s*#' | tr -s ' \n' ' '
}

# dpkg-query answers in a few milliseconds, so a machine that has everything skips apt entirely.
install_packages() {
  local wanted installed missing
  wanted=$(packages "$1")
  # dpkg-query fails when any package is unknown to dpkg, as on a fresh machine: its output still counts.
  installed=$({ dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' $wanted 2>/dev/null || true; } | awk '$2 == "ii" { print $1 }')
  missing=$(for p in $wanted; do grep -qxF "$p" <<<"$installed" || echo "$p"; done | tr '\n' ' ')
  missing=${missing% }
  [ -z "$missing" ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "qel.sh: these packages are missing and there is no sudo: $missing" >&2; exit 1; }
    sudo="sudo"
  fi
  echo "qel.sh: installing $(echo $missing | wc -w) packages"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y $missing
}

# build run|test. Configures only when the build folder is new or its settings changed; otherwise
# an incremental build. "run" builds the program and the local server with what they link; a folder
# configured for the tests serves it as well. "test" configures and builds everything CI runs: the
# tests, the benchmarks and the Windows host.
build() {
  local stamp="$BUILD_DIR/.qel-configure"
  local settings="$BUILD_TYPE 127.0.0.1:$PORT"
  local have
  have=$(cat "$stamp" 2>/dev/null || true)
  [ -f "$BUILD_DIR/build.ninja" ] || have=""
  local all=ON
  [ "$1" = run ] && all=OFF
  if [ "$have" != "$settings test" ] && [ "$have" != "$settings $1" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DQEL_SERVER_ADDRESS="127.0.0.1:$PORT" \
      -DQEL_BUILD_TESTS=$all -DQEL_BUILD_BENCH=$all -DQEL_BUILD_HOST=$all
    echo "$settings $1" > "$stamp"
  fi
  if [ "$1" = run ]; then
    cmake --build "$BUILD_DIR" --target qel qel-testserver
  else
    cmake --build "$BUILD_DIR"
  fi
}

case "${1:-run}" in
  build)
    install_packages test
    build test ;;
  test)
    install_packages test
    build test
    source scripts/test-env.sh
    test_env_up
    trap test_env_down EXIT
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300 ;;
  run)
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
      echo "qel.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); start it under a virtual one: xvfb-run -a ./qel.sh run (Debian's xvfb and xauth)" >&2
      exit 1
    fi
    install_packages run
    build run
    "$BUILD_DIR/testserver/qel-testserver" --port "$PORT" --state "$BUILD_DIR/testserver-state.json" &
    server=$!
    trap 'kill $server 2>/dev/null' EXIT
    QEL_SERVER_ADDRESS="127.0.0.1:$PORT" "$BUILD_DIR/launcher/qel" ;;
  *)
    echo "usage: $0 [run|test|build]" >&2; exit 2 ;;
esac
