#!/usr/bin/env bash
# Runs a command with what a desktop session gives a terminal's shell: a display, a session bus
# and a Secret Service with an unlocked default keyring. What the caller's session has already is
# used as it is; only what is missing is provided:
#
#   no display (DISPLAY and WAYLAND_DISPLAY unset)  a virtual one, Xvfb (xvfb-run)
#   no session bus                                  a private one for the command (dbus-run-session)
#   no Secret Service on the bus                    gnome-keyring with the user's own "login" keyring
#
# The keyring lives where gnome-keyring keeps it for this user ($XDG_DATA_HOME/keyrings, by
# default ~/.local/share/keyrings) and persists across runs: the shell keeps its database password
# there, and a keyring thrown away at exit would lock the next run out of its own cluster. With no
# login to unlock it, the keyring is unlocked with a random secret made on the first run and kept
# readable by the user alone in ${XDG_CONFIG_HOME:-~/.config}/tillhost/keyring-unlock.
#
# Usage: scripts/desktop-session.sh COMMAND [ARGS...]; answers the command's exit status.
set -uo pipefail

note() { echo "desktop-session: $*" >&2; }
self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")

if [ "$#" -eq 0 ]; then
  echo "usage: desktop-session.sh COMMAND [ARGS...]" >&2
  exit 2
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  note "no display: starting Xvfb"
  exec xvfb-run -a -s "-screen 0 1920x1080x24" bash "$self" "$@"
fi

bus_present() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && return 0
  [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ] && return 0
  return 1
}
if ! bus_present; then
  note "no session bus: starting a private one"
  exec dbus-run-session -- bash "$self" "$@"
fi

bus_call() {
  dbus-send --session --print-reply=literal --reply-timeout=5000 --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus "$@" 2>/dev/null
}
secrets_owned() { bus_call org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true; }

keyring_pid=""
runtime_dir=""
stop_keyring() {
  if [ -n "$keyring_pid" ] && [ "$keyring_pid" -gt 1 ] 2>/dev/null; then kill "$keyring_pid" 2>/dev/null || true; fi
  [ -n "$runtime_dir" ] && rm -rf "$runtime_dir"
}

unlock_secret() {
  local dir=${XDG_CONFIG_HOME:-$HOME/.config}/tillhost
  local file=$dir/keyring-unlock
  if [ ! -s "$file" ]; then
    (umask 077 && mkdir -p "$dir" && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$file.tmp" &&
      sync "$file.tmp" && mv "$file.tmp" "$file") || return 1
  fi
  cat "$file"
}

start_keyring() {
  command -v gnome-keyring-daemon >/dev/null 2>&1 || { note "gnome-keyring-daemon is not installed"; return 1; }
  if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    runtime_dir=$(mktemp -d "${TMPDIR:-/tmp}/tillhost-runtime.XXXXXX") || return 1
    chmod 700 "$runtime_dir"
    export XDG_RUNTIME_DIR=$runtime_dir
  fi
  local secret out
  secret=$(unlock_secret) || { note "cannot keep the keyring's unlock secret"; return 1; }
  # With a secret on standard input, --unlock creates the "login" keyring when there is none,
  # unlocks it, and makes it the default collection.
  out=$(printf '%s' "$secret" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null) || return 1
  eval "$out"
  export GNOME_KEYRING_CONTROL
  local i
  for i in $(seq 1 50); do
    secrets_owned && break
    sleep 0.1
  done
  secrets_owned || { note "gnome-keyring did not take the Secret Service name"; return 1; }
  keyring_pid=$(bus_call org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '{print $NF}')
}

if ! secrets_owned; then
  start_keyring || note "no Secret Service: the shell will report that it cannot reach secure storage"
fi

"$@"
status=$?
stop_keyring
exit "$status"
