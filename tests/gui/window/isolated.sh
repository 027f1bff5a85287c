#!/usr/bin/env bash
# Runs a test command on a virtual X display of its own, in a process group of
# its own. When the command ends, or this script is told to stop (TERM, INT,
# HUP), every process still in the group is ended, so a browser engine, its
# driver or a daemon left behind by a failed or interrupted test goes too.
set -u
if [ "$(ps -o pgid= -p $$ | tr -d ' ')" != "$$" ]; then
  exec setsid --wait "$0" "$@"
fi

# The other live members of our group, read with builtins only (a subshell
# would be a member itself).
members=()
list_members() {
  members=()
  local d stat rest
  for d in /proc/[0-9]*; do
    [ "${d#/proc/}" = "$$" ] && continue
    read -r stat 2>/dev/null < "$d/stat" || continue
    rest=${stat##*) }
    set -- $rest
    [ "$1" != Z ] && [ "$3" = "$$" ] && members+=("${d#/proc/}")
  done
}

cleanup() {
  trap '' TERM INT HUP
  list_members
  [ ${#members[@]} -eq 0 ] && return
  # A moment to clean up after themselves (temporary directories), then KILL.
  kill -TERM "${members[@]}" 2>/dev/null
  local i
  for i in 1 2 3 4 5 6 7 8 9 10; do
    sleep 0.2
    list_members
    [ ${#members[@]} -eq 0 ] && return
  done
  kill -KILL "${members[@]}" 2>/dev/null
}
trap 'cleanup; exit 143' TERM INT HUP

xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$@" &
wait $!
status=$?
cleanup
exit $status
