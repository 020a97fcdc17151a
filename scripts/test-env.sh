# What the tests need besides the build, started for one test run and stopped after it.
# Sourced by qel.sh; test_env_up starts only what is missing.

_qel_xvfb_pid=""
_qel_wine_dir=""

test_env_up() {
  # Widget tests use the offscreen platform; the few that need X get a private virtual display.
  if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
    local fd_file
    fd_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fd_file" >/dev/null 2>&1 &
    _qel_xvfb_pid=$!
    for _ in $(seq 600); do [ -s "$fd_file" ] && break; sleep 0.05; done
    export DISPLAY=":$(head -n1 "$fd_file")"
    rm -f "$fd_file"
  fi

  # One Wine prefix for the whole run: the first host test makes it, the others reuse it.
  if [ -z "${QEL_WINE_PREFIX:-}" ] && command -v wine >/dev/null; then
    _qel_wine_dir=$(mktemp -d "${TMPDIR:-/tmp}/qel-wine.XXXXXX")
    export QEL_WINE_PREFIX="$_qel_wine_dir/prefix"
  fi
}

test_env_down() {
  [ -n "$_qel_xvfb_pid" ] && kill "$_qel_xvfb_pid" 2>/dev/null
  _qel_xvfb_pid=""
  if [ -n "$_qel_wine_dir" ]; then
    WINEPREFIX=$QEL_WINE_PREFIX TMPDIR=$QEL_WINE_PREFIX.tmp wineserver -k 2>/dev/null || true
    rm -rf "$_qel_wine_dir"
    unset QEL_WINE_PREFIX
    _qel_wine_dir=""
  fi
  return 0
}
