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
# The command's standard output is the one this script was given, and nothing else writes there:
# the display, the bus, the services the bus starts on request (the accessibility registry, say),
# the keyring and this script write on standard error. The given output is kept on a descriptor of
# its own through the script's own restarts (TILLHOST_SESSION_STDOUT names it) and handed to the
# command alone.
#
# Usage: scripts/desktop-session.sh COMMAND [ARGS...]; answers the command's exit status.
set -uo pipefail

note() { echo "desktop-session: $*" >&2; }
self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")

if [ "$#" -eq 0 ]; then
  echo "usage: desktop-session.sh COMMAND [ARGS...]" >&2
  exit 2
fi

# Kept by an earlier run of this script that restarted itself inside the display or the bus; a
# value that names no open descriptor above 2 was not, and the output given now is kept instead.
# "closed" stands for a standard output that was given closed: the command gets it closed too,
# never the error output that stands in for it while the script runs.
given_is_kept() {
  [ "${TILLHOST_SESSION_STDOUT:-}" = closed ] && return 0
  [[ ${TILLHOST_SESSION_STDOUT:-} =~ ^[0-9]+$ ]] && [ "$TILLHOST_SESSION_STDOUT" -gt 2 ] &&
    { : >&"$TILLHOST_SESSION_STDOUT"; } 2>/dev/null
}
if ! given_is_kept; then
  # (A copy made onto another descriptor tells: bash takes ">&1" for nothing to do.)
  if { true 3>&1; } 2>/dev/null; then
    exec {TILLHOST_SESSION_STDOUT}>&1
  else
    TILLHOST_SESSION_STDOUT=closed
  fi
  export TILLHOST_SESSION_STDOUT
fi
exec >&2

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

# shellcheck source=lib/secret-service.sh
. "$(dirname "$self")/lib/secret-service.sh"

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
  local secret
  secret=$(unlock_secret) || { note "cannot keep the keyring's unlock secret"; return 1; }
  start_gnome_keyring "$secret"
}

if ! secrets_owned; then
  start_keyring || note "no Secret Service: the shell will report that it cannot reach secure storage"
fi

given=$TILLHOST_SESSION_STDOUT
unset TILLHOST_SESSION_STDOUT
if [ "$given" = closed ]; then
  "$@" >&-
else
  "$@" >&"$given" {given}>&-
fi
status=$?
stop_gnome_keyring
exit "$status"
