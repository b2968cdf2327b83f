#!/usr/bin/env bash
# The run command: installs what is needed, builds Tillhost and starts the shell.
#
# Started as root (as on a fresh machine), it installs the Debian packages (scripts/install-deps.sh),
# then builds and runs the shell as the unprivileged user "tillhost" in a copy of the tree that the
# user owns: the local PostgreSQL cluster the shell brings up refuses to run as root, so the shell
# never runs as root. Started as any other user, it builds in place and runs as that user.
# Without a packaged runtime it assembles the development stand-ins (devkit/) as the runtime. What a
# desktop session would give is provided where missing (scripts/desktop-session.sh): a display
# (Xvfb), a session bus and a Secret Service whose keyring persists for the user across runs.
#
# Environment: TILLHOST_RUN_ROOT (where the root run keeps its copy and build, default
# /var/tmp/tillhost-run), TILLHOST_RUN_USER (default tillhost). Arguments go to the shell.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

if [ "$(id -u)" -eq 0 ]; then
  bash "$here/scripts/install-deps.sh"
  user=${TILLHOST_RUN_USER:-tillhost}
  id -u "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"
  root=${TILLHOST_RUN_ROOT:-/var/tmp/tillhost-run}
  mkdir -p "$root/src"
  # By content, and a copied file gets the time of the copy: a file changed since the last copy
  # is then newer than everything built from it, even if it was changed before that build ran.
  rsync -a --no-times --checksum --delete --exclude '/build*' --exclude '/.git' "$here/" "$root/src/"
  chown -R "$user:" "$root"
  env_args=(TILLHOST_BUILD_DIR="$root/build")
  if [ -n "${DISPLAY:-}" ]; then
    # Let the user reach the display this root session has.
    env_args+=(DISPLAY="$DISPLAY")
    cookie=${XAUTHORITY:-$HOME/.Xauthority}
    if [ -r "$cookie" ]; then
      home=$(getent passwd "$user" | cut -d: -f6)
      install -o "$user" -m 0600 "$cookie" "$home/.Xauthority"
      env_args+=(XAUTHORITY="$home/.Xauthority")
    fi
  fi
  for var in SPDLOG_LEVEL CENTRAL_SYNC_BASE_URL POS_HW_MODE POS_PRINTER_HOST POS_SCALE_WEIGHT POS_SCALE_UNIT WAYLAND_DISPLAY; do
    [ -n "${!var:-}" ] && env_args+=("$var=${!var}")
  done
  exec runuser -u "$user" -- env "${env_args[@]}" bash "$root/src/scripts/run.sh" "$@"
fi

bash "$here/scripts/install-deps.sh"  # checks only, as a plain user
build=${TILLHOST_BUILD_DIR:-$here/build}
echo "== build ($build)" >&2
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTILLHOST_TESTS=OFF -DTILLHOST_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tillhost >&2

# The shell looks for its runtime beside the executable, in its "resources" folder and in the
# source tree's "resources" folder. A packaged runtime found there is used as it is; otherwise the
# development stand-ins are assembled into the build's resources folder (again on every run, so
# that they follow the devkit).
has_runtime() { [ -e "$1/bin/frankenphp.exe" ] && { [ -e "$1/postgres/bin/pg_ctl.exe" ] || [ -e "$1/postgres/bin/postgres.exe" ]; }; }
is_standin() { grep -q '"standin":true' "$1/laravel/public/build/manifest.json" 2>/dev/null; }
runtime=""
for candidate in "$build" "$build/resources" "$here/resources"; do
  if has_runtime "$candidate"; then runtime=$candidate; break; fi
done
if [ -z "$runtime" ] || { [ "$runtime" = "$build/resources" ] && is_standin "$runtime"; }; then
  echo "== no packaged runtime: assembling the development stand-ins into $build/resources" >&2
  bash "$here/devkit/assemble-runtime.sh" "$build/resources" >&2
else
  echo "== packaged runtime: $runtime" >&2
fi

echo "== starting Tillhost" >&2
exec bash "$here/scripts/desktop-session.sh" "$build/tillhost" "$@"
