#!/bin/sh
# Runs a command on a private session bus with an unlocked gnome-keyring as the
# Secret Service. Everything lives in temporary directories; the daemon and the
# bus end with the command.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run"
dbus-run-session -- sh -c '
  # In the foreground (not daemonized) so that it stays our child and ends with us.
  printf %s velmora-test | gnome-keyring-daemon --unlock --components=secrets --foreground >/dev/null &
  keyring=$!
  trap "kill $keyring 2>/dev/null" EXIT
  gdbus wait --session --timeout 10 org.freedesktop.secrets
  "$@"' sh "$@"
