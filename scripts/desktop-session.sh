#!/usr/bin/env bash
# Runs a command with what a desktop session gives a terminal's shell: a display, a session bus
# and a Secret Service with an unlocked default keyring. What the caller's session has already is
# used as it is; only what is missing is provided:
#
#   no display (DISPLAY and WAYLAND_DISPLAY unset)  a virtual one, Xvfb, reached with a cookie
#   no session bus                                  a private one for the command (dbus-daemon)
#   no Secret Service on the bus                    gnome-keyring with the user's own "login" keyring
#
# The display and the bus run in sessions (and so process groups) of their own: a terminal's
# Ctrl-C or hang-up, or a signal sent to the group this script runs in (timeout(1), a service
# manager's stop), reaches the command and this script alone, and the command closes its window
# on it while its display and bus are still there. The script waits for the command whatever
# signal comes, then ends what it started (the keyring, the bus and what the bus started, the
# display) and removes the runtime folder it made. A watcher in a session of its own does the same
# if the script itself is killed outright.
#
# The keyring lives where gnome-keyring keeps it for this user ($XDG_DATA_HOME/keyrings, by
# default ~/.local/share/keyrings) and persists across runs: the shell keeps its database password
# there, and a keyring thrown away at exit would lock the next run out of its own cluster. With no
# login to unlock it, the keyring is unlocked with a random secret made on the first run and kept
# readable by the user alone in ${XDG_CONFIG_HOME:-~/.config}/tillhost/keyring-unlock.
#
# The command's standard output is the one this script was given, and nothing else writes there:
# the display, the bus, the services the bus starts on request (the accessibility registry, say),
# the keyring and this script write on standard error. A standard output given closed reaches the
# command closed.
#
# Usage: scripts/desktop-session.sh COMMAND [ARGS...]; answers the command's exit status.
set -uo pipefail

note() { echo "desktop-session: $*" >&2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "$#" -eq 0 ]; then
  echo "usage: desktop-session.sh COMMAND [ARGS...]" >&2
  exit 2
fi

# The given standard output, kept for the command alone. (A copy made onto another descriptor
# tells whether it is open: bash takes ">&1" for nothing to do.)
if { true 3>&1; } 2>/dev/null; then
  exec {given}>&1
else
  given=closed
fi
exec >&2

# The end signals wait for the command: it closes its window on them, and what it needs for that
# must still be there. Set before anything starts, so that no moment is left uncovered.
signalled=""
for name in TERM INT HUP; do
  # shellcheck disable=SC2064
  trap "signalled=\${signalled:-$name}" "$name"
done

session_dir=""
display_pid=""
bus_pid=""
watcher_pid=""

# The process groups of the display and the bus, and everything in them.
end_group() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  for i in $(seq 1 50); do
    kill -0 -- "-$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
}

end_session() {
  stop_gnome_keyring
  end_group "$bus_pid"
  end_group "$display_pid"
  [ -n "$session_dir" ] && rm -rf "$session_dir"
  if [ -n "$watcher_pid" ]; then kill -KILL "$watcher_pid" 2>/dev/null || true; fi
}

# A private folder for the session's runtime files: the display's cookie, and the runtime folder
# that the keyring and the bus keep their sockets in where the caller's session has none.
make_session_dir() {
  [ -n "$session_dir" ] && return 0
  session_dir=$(mktemp -d "${TMPDIR:-/tmp}/tillhost-runtime.XXXXXX") || return 1
  chmod 700 "$session_dir"
  if [ -z "${XDG_RUNTIME_DIR:-}" ]; then export XDG_RUNTIME_DIR=$session_dir; fi
}

# Waits up to 20 s for a file that a server writes once it is ready; fails when the server ends
# first.
wait_for_line() {
  local file=$1 pid=$2 i
  for i in $(seq 1 200); do
    [ -s "$file" ] && [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" = '\n' ] && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

start_display() {
  command -v Xvfb >/dev/null 2>&1 || { note "Xvfb is not installed"; return 1; }
  command -v xauth >/dev/null 2>&1 || { note "xauth is not installed"; return 1; }
  make_session_dir || return 1
  local auth=$session_dir/Xauthority cookie number
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  # The server takes every cookie of its file, whatever display it names; a client looks for its
  # own display's, which is added once the server has said which display it took.
  (umask 077 && : >"$auth") || return 1
  xauth -q -f "$auth" add :0 . "$cookie" || return 1
  setsid Xvfb -displayfd 3 -auth "$auth" -nolisten tcp -screen 0 1920x1080x24 3>"$session_dir/display" </dev/null &
  display_pid=$!
  wait_for_line "$session_dir/display" "$display_pid" || { note "Xvfb did not start"; return 1; }
  number=$(tr -dc 0-9 <"$session_dir/display")
  xauth -q -f "$auth" add ":$number" . "$cookie" || return 1
  export DISPLAY=":$number" XAUTHORITY=$auth
}

start_bus() {
  command -v dbus-daemon >/dev/null 2>&1 || { note "dbus-daemon is not installed"; return 1; }
  make_session_dir || return 1
  setsid dbus-daemon --session --nofork --nopidfile --address="unix:path=$session_dir/bus" \
    --print-address=3 3>"$session_dir/bus-address" </dev/null &
  bus_pid=$!
  wait_for_line "$session_dir/bus-address" "$bus_pid" || { note "the session bus did not start"; return 1; }
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$session_dir/bus-address")
  export DBUS_SESSION_BUS_ADDRESS
}

# Ends the display and the bus, and removes the session folder, once this script is gone however
# it went; in a session of its own, so that the signals that reach the script miss it.
start_watcher() {
  [ -n "$display_pid$bus_pid$session_dir" ] || return 0
  setsid bash -c '
    while kill -0 "$0" 2>/dev/null; do sleep 1; done
    for pid in "$1" "$2"; do [ -n "$pid" ] && kill -KILL -- "-$pid" 2>/dev/null; done
    [ -n "$3" ] && rm -rf "$3"
    exit 0' "$$" "$bus_pid" "$display_pid" "$session_dir" </dev/null >/dev/null 2>&1 &
  watcher_pid=$!
  # Ended by this script at the end, as it should be: no job report of that in the log.
  disown "$watcher_pid"
}

# shellcheck source=lib/secret-service.sh
. "$here/lib/secret-service.sh"

bus_present() {
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && return 0
  [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/bus" ] && return 0
  return 1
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
  local secret
  secret=$(unlock_secret) || { note "cannot keep the keyring's unlock secret"; return 1; }
  start_gnome_keyring "$secret"
}

# What is missing is provided in order; a session that cannot be provided ends the script before
# the command runs.
provided=0
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  note "no display: starting Xvfb"
  start_display || provided=1
fi
if [ "$provided" -eq 0 ] && ! bus_present; then
  note "no session bus: starting a private one"
  start_bus || provided=1
fi
start_watcher
if [ "$provided" -ne 0 ]; then
  end_session
  exit 1
fi

if ! secrets_owned; then
  start_keyring || note "no Secret Service: the shell will report that it cannot reach secure storage"
fi

if [ -n "$signalled" ]; then
  note "SIG$signalled before the command started: not starting it"
  end_session
  exit $((128 + $(kill -l "$signalled")))
fi

# The command in the foreground: an end signal that reaches the script is taken by the trap once
# the command has ended, and the session ends after it.
if [ "$given" = closed ]; then
  "$@" >&-
else
  "$@" >&"$given" {given}>&-
fi
status=$?
[ -n "$signalled" ] && note "SIG$signalled: the command has ended; ending the session"
end_session
exit "$status"
