#!/usr/bin/env bash
# Developer entry point.
#   ./qel.sh run    install the packages (Debian 12, needs root or sudo), build, start the local
#                   test server and the program against it
#   ./qel.sh test   build and run every test
#   ./qel.sh build  build only
set -euo pipefail
cd "$(dirname "$0")"
BUILD_DIR=${QEL_BUILD_DIR:-build}
PORT=${QEL_PORT:-8787}

install_packages() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if ! dpkg -s $(cat scripts/packages.txt) >/dev/null 2>&1; then
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y $(cat scripts/packages.txt)
  fi
}

build() {
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${QEL_BUILD_TYPE:-RelWithDebInfo} \
        -DQEL_SERVER_ADDRESS="127.0.0.1:$PORT"
  cmake --build "$BUILD_DIR"
}

case "${1:-run}" in
  build)
    build ;;
  test)
    build
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300 ;;
  run)
    install_packages
    build
    "$BUILD_DIR/testserver/qel-testserver" --port "$PORT" --state "$BUILD_DIR/testserver-state.json" &
    server=$!
    trap 'kill $server 2>/dev/null' EXIT
    if [ -x "$BUILD_DIR/launcher/qel" ]; then
      QEL_SERVER_ADDRESS="127.0.0.1:$PORT" "$BUILD_DIR/launcher/qel"
    else
      echo "The local test server runs on 127.0.0.1:$PORT (e-mail codes are printed here)."
      echo "The desktop window is not built yet; press Ctrl+C to stop."
      wait $server
    fi ;;
  *)
    echo "usage: $0 [run|test|build]" >&2; exit 2 ;;
esac
