#!/usr/bin/env bash
# Runs a command with a Secret Service (gnome-keyring) of its own on the current session bus: a
# throw-away "login" keyring, unlocked and the default collection, kept in a temporary folder, so
# that credential-store tests meet a real store and never a desktop's keyring.
#
# Meant to run inside a private bus: `dbus-run-session -- bash scripts/with-keyring.sh CMD...`.
# When the bus already has a Secret Service (a desktop session), the keyring is left alone and
# the command runs without TILLHOST_TEST_KEYRING, so suites that would change real entries skip.
# On success the command runs with TILLHOST_TEST_KEYRING=1; the keyring daemon is stopped and its
# folder removed when the command ends, and the script answers the command's exit status.
set -uo pipefail

note() { echo "with-keyring: $*" >&2; }

# shellcheck source=lib/secret-service.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lib/secret-service.sh"

keyring_home=""

start_keyring() {
  keyring_home=$(mktemp -d "${TMPDIR:-/tmp}/tillhost-keyring.XXXXXX") || return 1
  start_gnome_keyring tillhost-test "$keyring_home" || return 1

  # Prove that the default collection takes, gives back and deletes an item without a prompt.
  local probe="tillhost-keyring-probe-$$"
  printf 'probe' | timeout 10 secret-tool store --label="$probe" tillhost-probe "$probe" 2>/dev/null || {
    note "the default keyring refused an item"
    return 1
  }
  [ "$(timeout 10 secret-tool lookup tillhost-probe "$probe" 2>/dev/null)" = "probe" ] || {
    note "the default keyring did not give an item back"
    return 1
  }
  timeout 10 secret-tool clear tillhost-probe "$probe" 2>/dev/null || {
    note "the default keyring did not delete an item"
    return 1
  }
}

stop_keyring() {
  stop_gnome_keyring
  [ -n "$keyring_home" ] && rm -rf "$keyring_home"
  [ -n "${data_home:-}" ] && rm -rf "$data_home"
}

if [ "$#" -eq 0 ]; then
  echo "usage: with-keyring.sh COMMAND [ARGS...]" >&2
  exit 2
fi

# The suites' own data folders go to a temporary data home unless the caller chose one.
if [ -z "${XDG_DATA_HOME:-}" ]; then
  data_home=$(mktemp -d "${TMPDIR:-/tmp}/tillhost-data.XXXXXX")
  export XDG_DATA_HOME=$data_home
fi

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  note "no session bus; running without a Secret Service (start under dbus-run-session)"
elif ! command -v gnome-keyring-daemon >/dev/null 2>&1 || ! command -v secret-tool >/dev/null 2>&1; then
  note "gnome-keyring-daemon or secret-tool is missing; running without a test keyring"
elif secrets_owned; then
  note "this bus already has a Secret Service; leaving it alone (start under dbus-run-session)"
elif start_keyring; then
  export TILLHOST_TEST_KEYRING=1
else
  note "could not set up the test keyring; the credential-store suites will fail"
fi

"$@"
status=$?
stop_keyring
exit "$status"
