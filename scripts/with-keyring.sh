#!/usr/bin/env bash
# Runs a command inside the current session bus with a Secret Service (gnome-keyring) whose
# default collection is unlocked, so that credential-store tests meet a real store.
set -euo pipefail
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v gnome-keyring-daemon >/dev/null 2>&1; then
  export XDG_DATA_HOME=${XDG_DATA_HOME:-$(mktemp -d)}
  # The keyring keeps its files under the data home; a throw-away password unlocks it.
  eval "$(printf 'tillhost-test\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL
fi
exec "$@"
