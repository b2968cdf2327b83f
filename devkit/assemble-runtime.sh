#!/usr/bin/env bash
# Assembles a complete runtime folder out of the DEVELOPMENT STAND-INS, in the layout of the
# packaged runtime that the shell looks for:
#
#   DEST/bin/frankenphp.exe           the FrankenPHP stand-in (devkit/frankenphp-standin)
#   DEST/bin/ext                      link to Debian's PHP extension folder
#   DEST/postgres/bin/initdb.exe      links to Debian's PostgreSQL server programs
#   DEST/postgres/bin/pg_ctl.exe
#   DEST/postgres/bin/postgres.exe
#   DEST/laravel/                     the stand-in web application (devkit/laravel)
#   DEST/laravel/public/build/manifest.json
#
# Usage: devkit/assemble-runtime.sh DEST
# DEST is created when missing; what the script puts there is replaced, nothing else is touched.
# Environment: TILLHOST_PG_BINDIR (default: pg_config --bindir, else /usr/lib/postgresql/15/bin).
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DEST" >&2
  exit 2
fi
dest=$1
devkit=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

command -v php >/dev/null || { echo "assemble-runtime: php is not installed (scripts/install-deps.sh)" >&2; exit 1; }
php_ext=$(php -n -r 'echo PHP_EXTENSION_DIR;')
[ -d "$php_ext" ] || { echo "assemble-runtime: PHP extension folder $php_ext missing" >&2; exit 1; }

pg_bindir=${TILLHOST_PG_BINDIR:-}
if [ -z "$pg_bindir" ]; then
  if command -v pg_config >/dev/null && [ -x "$(pg_config --bindir)/postgres" ]; then
    pg_bindir=$(pg_config --bindir)
  else
    pg_bindir=/usr/lib/postgresql/15/bin
  fi
fi
for program in initdb pg_ctl postgres; do
  [ -x "$pg_bindir/$program" ] || { echo "assemble-runtime: $pg_bindir/$program missing (install postgresql)" >&2; exit 1; }
done

mkdir -p "$dest/bin" "$dest/postgres/bin"
install -m 0755 "$devkit/frankenphp-standin" "$dest/bin/frankenphp.exe"
ln -sfn "$php_ext" "$dest/bin/ext"
for program in initdb pg_ctl postgres; do
  ln -sfn "$pg_bindir/$program" "$dest/postgres/bin/$program.exe"
done

rm -rf "$dest/laravel"
cp -R "$devkit/laravel" "$dest/laravel"
chmod 0755 "$dest/laravel/artisan"
mkdir -p "$dest/laravel/public/build"
# A build is identified by its manifest; the stand-in's names the files it was made from.
fingerprint=$(cd "$devkit/laravel" && find . -type f ! -path './public/build/*' -print0 | LC_ALL=C sort -z \
  | xargs -0 sha256sum | sha256sum | cut -c1-16)
printf '{"standin":true,"fingerprint":"%s","resources/app.js":{"file":"assets/app-%s.js","isEntry":true}}\n' \
  "$fingerprint" "$fingerprint" > "$dest/laravel/public/build/manifest.json"

echo "assembled development runtime in $dest"
