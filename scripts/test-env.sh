# What the tests need besides the build, started for one test run and stopped after it.
# Sourced by qel.sh; test_env_up starts only what is missing.

_qel_xvfb_pid=""

test_env_up() {
  # Widget tests use the offscreen platform; the few that need X get a private virtual display.
  if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
    local fd_file
    fd_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
    _qel_xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$fd_file" ] && break; sleep 0.05; done
    export DISPLAY=":$(head -n1 "$fd_file")"
    rm -f "$fd_file"
  fi
}

test_env_down() {
  [ -n "$_qel_xvfb_pid" ] && kill "$_qel_xvfb_pid" 2>/dev/null
  _qel_xvfb_pid=""
  return 0
}
