#!/usr/bin/env bash
# Developer entry point. Each command installs what it needs first (Debian 12, root or sudo).
#   ./qel.sh run    install, build, start the local test server and the program against it
#   ./qel.sh test   install, build and run every test
#   ./qel.sh build  install and build only
set -euo pipefail
cd "$(dirname "$0")"
BUILD_DIR=${QEL_BUILD_DIR:-build}
BUILD_TYPE=${QEL_BUILD_TYPE:-RelWithDebInfo}
PORT=${QEL_PORT:-8787}

packages() { grep -v '^\s*#' scripts/packages.txt | tr -s ' \n' ' '; }

# dpkg-query answers in a few milliseconds, so a machine that has everything skips apt entirely.
install_packages() {
  local installed missing
  # dpkg-query fails when any package is unknown to dpkg, as on a fresh machine: its output still counts.
  installed=$({ dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' $(packages) 2>/dev/null || true; } | awk '$2 == "ii" { print $1 }')
  missing=$(for p in $(packages); do grep -qxF "$p" <<<"$installed" || echo "$p"; done | tr '\n' ' ')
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

# Configure only when the build folder is new or its settings changed; otherwise an incremental build.
build() {
  local stamp="$BUILD_DIR/.qel-configure"
  local want="$BUILD_TYPE 127.0.0.1:$PORT"
  if [ ! -f "$BUILD_DIR/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DQEL_SERVER_ADDRESS="127.0.0.1:$PORT"
    echo "$want" > "$stamp"
  fi
  cmake --build "$BUILD_DIR"
}

case "${1:-run}" in
  build)
    install_packages
    build ;;
  test)
    install_packages
    build
    source scripts/test-env.sh
    test_env_up
    trap test_env_down EXIT
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300 ;;
  run)
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
      echo "qel.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); start it under a virtual one: xvfb-run -a ./qel.sh run" >&2
      exit 1
    fi
    install_packages
    build
    "$BUILD_DIR/testserver/qel-testserver" --port "$PORT" --state "$BUILD_DIR/testserver-state.json" &
    server=$!
    trap 'kill $server 2>/dev/null' EXIT
    QEL_SERVER_ADDRESS="127.0.0.1:$PORT" "$BUILD_DIR/launcher/qel" ;;
  *)
    echo "usage: $0 [run|test|build]" >&2; exit 2 ;;
esac
