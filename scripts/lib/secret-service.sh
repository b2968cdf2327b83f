# Sourced by scripts/desktop-session.sh and scripts/with-keyring.sh: the Secret Service on the
# current session bus, and a gnome-keyring daemon that provides one.

bus_call() {
  dbus-send --session --print-reply=literal --reply-timeout=5000 --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus "$@" 2>/dev/null
}
secrets_owned() { bus_call org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true; }

keyring_pid=""
keyring_runtime_dir=""

# start_gnome_keyring SECRET [DATA_HOME]: starts gnome-keyring's Secret Service on the bus. With
# the secret on standard input, --unlock creates the "login" keyring (under DATA_HOME/keyrings, else
# the user's own data folder) when there is none, unlocks it and makes it the default collection.
# The daemon forks and keeps the bus name; its id goes to keyring_pid.
start_gnome_keyring() {
  local secret=$1 data_home=${2:-${XDG_DATA_HOME:-$HOME/.local/share}} out i
  # gnome-keyring keeps its control socket in the runtime folder; give it a private one rather
  # than the fall-back under the home folder.
  if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    keyring_runtime_dir=$(mktemp -d "${TMPDIR:-/tmp}/tillhost-runtime.XXXXXX") || return 1
    chmod 700 "$keyring_runtime_dir"
    export XDG_RUNTIME_DIR=$keyring_runtime_dir
  fi
  out=$(printf '%s' "$secret" | XDG_DATA_HOME=$data_home gnome-keyring-daemon --unlock --components=secrets 2>/dev/null) ||
    return 1
  eval "$out"
  export GNOME_KEYRING_CONTROL
  for i in $(seq 1 50); do
    secrets_owned && break
    sleep 0.1
  done
  secrets_owned || { echo "gnome-keyring did not take the Secret Service name" >&2; return 1; }
  keyring_pid=$(bus_call org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '{print $NF}')
}

stop_gnome_keyring() {
  if [ -n "$keyring_pid" ] && [ "$keyring_pid" -gt 1 ] 2>/dev/null; then kill "$keyring_pid" 2>/dev/null || true; fi
  [ -n "$keyring_runtime_dir" ] && rm -rf "$keyring_runtime_dir"
  return 0
}
