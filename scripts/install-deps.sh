#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Tillhost needs.
# Idempotent: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake pkg-config clang-16 libclang-rt-16-dev git rsync
  # the test command's network namespace (unshare, ip) and the session script's setsid
  util-linux iproute2
  # libraries
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libpq-dev libsecret-1-dev libssl-dev libicu-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools
  postgresql php-cli php-pgsql
  # fonts so that pages render legibly under Xvfb
  fonts-dejavu-core
)

# Areas that need more list their packages one a line in scripts/deps/*.txt.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for f in "$here"/deps/*.txt; do
  [ -f "$f" ] || continue
  while read -r line; do
    line=${line%%#*}
    for word in $line; do PACKAGES+=("$word"); done
  done < "$f"
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (run as root to install them): ${missing[*]}" >&2
  exit 1
fi
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
