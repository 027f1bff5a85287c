#!/bin/sh
# Runs a test binary against a real Secret Service on a private D-Bus session,
# with a throwaway HOME, so that the user's own keyring is never touched.
#
#   run_with_keyring.sh MODE BINARY [ARGS...]
#
# MODE
#   keyring      gnome-keyring-daemon with an unlocked default ("login") collection
#   no-default   gnome-keyring-daemon without any collection
#   prompter     a session bus without a Secret Service: the test starts its own
#                prompter and then gnome-keyring-daemon, which must learn the
#                prompter's bus name from its environment
#   no-service   a session bus on which no Secret Service can be started
#   no-bus       no session bus at all
#
# The bus knows no services except a stand-in for the keyring's prompter that
# only records that it was asked for: any prompt sent to it fails the run.
set -u
mode=$1
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-keyring.XXXXXX") || exit 1
cleanup() {
    if [ -f "$work/daemon.pid" ]; then
        pid=$(cat "$work/daemon.pid")
        # The daemon leaves with its bus; make sure of it.
        if kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null; fi
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/home" "$work/run" "$work/services"
chmod 700 "$work/run"

cat >"$work/prompter" <<EOF
#!/bin/sh
echo "prompt requested: \$1" >>"$work/prompts.log"
exit 1
EOF
chmod +x "$work/prompter"
for name in org.gnome.keyring.SystemPrompter org.gnome.keyring.PrivatePrompter; do
    printf '[D-BUS Service]\nName=%s\nExec=%s %s\n' "$name" "$work/prompter" "$name" >"$work/services/$name.service"
done

cat >"$work/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/run</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

# Without DISPLAY GLib cannot autolaunch a bus (and a keyring with it), and
# no prompt window could ever open.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
export VELMORA_KEYRING_TEST="$mode" VELMORA_PROMPT_LOG="$work/prompts.log"
export VELMORA_DAEMON_PID_FILE="$work/daemon.pid"

case $mode in
keyring | no-default)
    if [ "$mode" = keyring ]; then unlock=--unlock; else unlock=; fi
    dbus-run-session --config-file="$work/bus.conf" -- sh -c '
        printf %s velmora-test | gnome-keyring-daemon --foreground $1 --components=secrets >/dev/null 2>&1 &
        echo $! >"$2/daemon.pid"
        gdbus wait --session --timeout 10 org.freedesktop.secrets || { echo "keyring daemon did not start" >&2; exit 1; }
        shift 2
        "$@"
    ' sh "$unlock" "$work" "$@"
    status=$?
    ;;
no-service | prompter)
    dbus-run-session --config-file="$work/bus.conf" -- "$@"
    status=$?
    ;;
no-bus)
    "$@"
    status=$?
    ;;
*)
    echo "unknown mode: $mode" >&2
    exit 2
    ;;
esac

if [ -s "$work/prompts.log" ]; then
    echo "FAILED: a keyring prompt was requested:" >&2
    cat "$work/prompts.log" >&2
    [ "$status" -eq 0 ] && status=1
fi
exit "$status"
