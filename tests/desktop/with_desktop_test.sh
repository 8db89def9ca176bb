#!/usr/bin/env bash
# scripts/with-desktop stops every process it started, whether the command
# passes, fails, leaves a process behind or the script itself is interrupted,
# and fails when a service will not stop. Usage: with_desktop_test.sh WITH_DESKTOP
set -euo pipefail
with_desktop=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

alive() {
  local stat
  { read -r stat < "/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Checks that no PID listed in the given files is still running.
expect_stopped() {
  local file pid
  for file in "$@"; do
    [ -s "$file" ] || { fail "$file is empty"; continue; }
    while read -r pid; do
      alive "$pid" && fail "process $pid from $(basename "$file") is still running"
    done < "$file"
  done
  return 0
}

# A command that records the services, the desktop's environment and a child it leaves behind.
record='cat "$VELTO_DESKTOP_PIDS" > "$0/services"
echo "$(dirname "$VELTO_DESKTOP_PIDS")" > "$0/work"
sleep 300 > /dev/null 2>&1 &
echo $! > "$0/stray"
exit "$1"'

# 1. A passing and a failing command: status passed through, every process gone.
for want in 0 7; do
  rm -f "$tmp"/services "$tmp"/stray "$tmp"/work
  status=0
  "$with_desktop" sh -c "$record" "$tmp" "$want" < /dev/null 2> "$tmp/log" || status=$?
  [ "$status" -eq "$want" ] || fail "exit status $status, expected $want"
  [ "$(wc -l < "$tmp/services")" -eq 4 ] || fail "expected 4 services: $(cat "$tmp/services")"
  expect_stopped "$tmp/services" "$tmp/stray"
  grep -q "stopping leftover process $(cat "$tmp/stray")" "$tmp/log" ||
    fail "the leftover process was not reported: $(cat "$tmp/log")"
  [ ! -e "$(cat "$tmp/work")" ] || fail "work directory $(cat "$tmp/work") was left behind"
done

# 2. Interrupted while the command runs: the command and the services stop at once.
rm -f "$tmp"/services "$tmp"/stray
"$with_desktop" sh -c 'cat "$VELTO_DESKTOP_PIDS" > "$0/services.tmp"; mv "$0/services.tmp" "$0/services"
echo $$ > "$0/stray"; exec sleep 300' "$tmp" < /dev/null 2> "$tmp/log" &
runner=$!
for _ in $(seq 300); do [ -s "$tmp/stray" ] && break; sleep 0.1; done
kill -TERM "$runner"
status=0
wait "$runner" || status=$?
[ "$status" -eq 143 ] || fail "interrupted run ended with $status, expected 143"
expect_stopped "$tmp/services" "$tmp/stray"

# 3. A service that ignores TERM is killed and the run fails. It registers itself only once
# it ignores TERM, and the command ends only after that, so the stop always meets the trap.
rm -f "$tmp"/services
stubborn='trap "" TERM; echo $$ >> "$VELTO_DESKTOP_PIDS"; while :; do sleep 0.2; done'
status=0
"$with_desktop" sh -c 'sh -c "$1" & service=$!
for _ in $(seq 300); do grep -qx "$service" "$VELTO_DESKTOP_PIDS" && break; sleep 0.1; done
cat "$VELTO_DESKTOP_PIDS" > "$0/services"' "$tmp" "$stubborn" \
  < /dev/null 2> "$tmp/log" || status=$?
[ "$status" -eq 1 ] || fail "a stubborn service gave status $status, expected 1"
expect_stopped "$tmp/services"
grep -q "ignored TERM" "$tmp/log" || fail "the stubborn service was not reported: $(cat "$tmp/log")"

# 4. The GNOME desktop on request: its services answer on a bus of their own, the Wayland socket
# and the runtime directory are where the desktop says, the portal is there; at the end its
# services and the helpers its bus started on demand (the permission store, the document portal
# with its mount) are stopped like the rest, none of them reported as left behind.
rm -f "$tmp"/services "$tmp"/helpers "$tmp"/work "$tmp"/checks
gnome='cat "$VELTO_DESKTOP_PIDS" > "$0/services"
echo "$(dirname "$VELTO_DESKTOP_PIDS")" > "$0/work"
{
  [ -S "$VELTO_TEST_GNOME_WAYLAND_DISPLAY" ] && echo socket
  [ "$(stat -c %a "$VELTO_TEST_GNOME_RUNTIME_DIR")" = 700 ] && echo runtime
  [ "$VELTO_TEST_GNOME_BUS" != "$DBUS_SESSION_BUS_ADDRESS" ] && echo own-bus
  [ -z "${WAYLAND_DISPLAY:-}" ] && echo no-wayland-display
  gdbus call --address "$VELTO_TEST_GNOME_BUS" --dest org.freedesktop.portal.Desktop \
    --object-path /org/freedesktop/portal/desktop --method org.freedesktop.DBus.Properties.Get \
    org.freedesktop.portal.ScreenCast version | grep -q uint32 && echo portal
  gdbus call --address "$VELTO_TEST_GNOME_BUS" --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner \
    org.gnome.Mutter.RemoteDesktop | grep -q true && echo mutter
  gdbus call --address "$VELTO_TEST_GNOME_BUS" --dest org.freedesktop.secrets \
    --object-path /org/freedesktop/secrets/aliases/default \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked |
    grep -q false && echo keyring
} > "$0/checks"
# The portal starts its helpers through the bus as it comes up; wait for the permission store.
starter="DBUS_STARTER_ADDRESS=$VELTO_TEST_GNOME_BUS"
for _ in $(seq 100); do
  : > "$0/helpers"
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}; pid=${pid%/environ}
    tr "\0" "\n" < "$environ" 2>/dev/null | grep -qxF "$starter" && echo "$pid" >> "$0/helpers"
  done
  for pid in $(cat "$0/helpers"); do
    [ "$(cat /proc/$pid/comm 2>/dev/null)" = xdg-permission- ] && exit 0
  done
  sleep 0.1
done'
status=0
VELTO_DESKTOP_GNOME=1 "$with_desktop" sh -c "$gnome" "$tmp" < /dev/null 2> "$tmp/log" || status=$?
[ "$status" -eq 0 ] || fail "the GNOME desktop run ended with $status: $(cat "$tmp/log")"
for check in socket runtime own-bus no-wayland-display portal mutter keyring; do
  grep -qx "$check" "$tmp/checks" || fail "GNOME desktop check '$check' failed: $(cat "$tmp/log")"
done
[ "$(wc -l < "$tmp/services")" -eq 13 ] || fail "expected 13 services: $(cat "$tmp/services")"
[ -s "$tmp/helpers" ] || fail "the GNOME bus started no helper"
expect_stopped "$tmp/services" "$tmp/helpers"
grep -q "leftover" "$tmp/log" && fail "GNOME helpers were reported as left behind: $(cat "$tmp/log")"
[ ! -e "$(cat "$tmp/work")" ] || fail "work directory $(cat "$tmp/work") was left behind"

[ "$failures" -eq 0 ] && echo "with-desktop stopped everything it started"
exit $((failures > 0))
