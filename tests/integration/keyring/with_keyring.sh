#!/bin/sh
# Runs a command with a private session bus and an unlocked, throwaway keyring.
export HOME=$(mktemp -d)
export XDG_RUNTIME_DIR=$HOME/run; mkdir -m 700 -p $XDG_RUNTIME_DIR
# gnome-keyring prints the variables its clients need.
eval "$(printf 'test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
exec "$@"
