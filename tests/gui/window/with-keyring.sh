#!/bin/sh
# Runs a command on a private session bus with an unlocked gnome-keyring as the
# Secret Service. Everything lives in temporary directories; the daemon ends
# with the bus.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run"
dbus-run-session -- sh -c '
  printf %s velmora-test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null &&
  gdbus wait --session --timeout 10 org.freedesktop.secrets && exec "$@"' sh "$@"
