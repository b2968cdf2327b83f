#!/usr/bin/env bash
# The test command: installs what the build and the tests need, builds Tillhost with warnings as
# errors, and runs every test suite; then runs the unit suites again built with AddressSanitizer
# and UndefinedBehaviorSanitizer, and the fuzz targets for a bounded time.
#
# Started as root (as on a fresh machine), it installs the packages and then runs the suites as
# the unprivileged user "tillhost-test" in a copy of the tree that the user owns, because
# PostgreSQL refuses to run as root, and in a network namespace of their own with only the
# loopback device. Started as any other user, it builds and tests in place, on the machine's own
# loopback, where another program that takes a port of the tests' ranges may fail a test.
#
# Environment: TILLHOST_TEST_ROOT (where the copy and the builds go, default /tmp/tillhost-test),
# TILLHOST_FUZZ_SECONDS (per fuzz target, default 60), TILLHOST_SKIP_SANITIZE=1, TILLHOST_SKIP_FUZZ=1.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
test_user=tillhost-test

if [ "$(id -u)" -eq 0 ]; then
  bash "$here/scripts/install-deps.sh"
  id -u "$test_user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$test_user"
  root=${TILLHOST_TEST_ROOT:-/tmp/tillhost-test}
  mkdir -p "$root"
  chown "$test_user:" "$root"
  runuser -u "$test_user" -- mkdir -p "$root/src"
  # By content, and a copied file gets the time of the copy: a file changed since the last copy
  # is then newer than everything built from it, even if it was changed before that build ran.
  rsync -a --no-times --checksum --delete --exclude '/build*' --exclude '/.git' "$here/" "$root/src/"
  chown -R "$test_user:" "$root"
  as_test_user=(runuser -u "$test_user" -- env
    TILLHOST_BUILD_ROOT="$root"
    TILLHOST_FUZZ_SECONDS="${TILLHOST_FUZZ_SECONDS:-60}"
    TILLHOST_SKIP_SANITIZE="${TILLHOST_SKIP_SANITIZE:-}"
    TILLHOST_SKIP_FUZZ="${TILLHOST_SKIP_FUZZ:-}"
    CI="${CI:-}"
    bash "$root/src/scripts/test.sh")
  # In a network namespace of its own, with the loopback device alone (127.0.0.1, 127.0.0.2 and
  # the rest of 127/8), so that the ports other programs of the machine take between a test's
  # choice and its bind (another terminal's PostgreSQL or web server) never meet the tests'.
  # Everything that needs the network (the packages above) is done by now.
  if unshare --net -- ip link set lo up 2>/dev/null; then
    exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' bash "${as_test_user[@]}"
  fi
  echo "test.sh: no network namespace can be made here; the suites share the machine's ports" >&2
  exec "${as_test_user[@]}"
fi

bash "$here/scripts/install-deps.sh"  # checks only, as a plain user
build_root=${TILLHOST_BUILD_ROOT:-$here}
jobs=$(nproc)
cd "$here"

echo "== build (warnings are errors)"
cmake -S "$here" -B "$build_root/build" -DCMAKE_BUILD_TYPE=Debug -DTILLHOST_WERROR=ON >/dev/null
cmake --build "$build_root/build" -j "$jobs"

# One display and one private session bus with an unlocked keyring for the whole run.
in_session() {
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- bash "$here/scripts/with-keyring.sh" "$@"
}

echo "== tests"
in_session ctest --test-dir "$build_root/build" --output-on-failure -j 4

if [ -z "${TILLHOST_SKIP_SANITIZE:-}" ]; then
  echo "== unit tests with AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S "$here" -B "$build_root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTILLHOST_WERROR=ON \
    -DTILLHOST_SANITIZE=ON -DTILLHOST_BENCH=OFF >/dev/null
  cmake --build "$build_root/build-asan" -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    in_session ctest --test-dir "$build_root/build-asan" --output-on-failure -L unit -j 4
fi

if [ -z "${TILLHOST_SKIP_FUZZ:-}" ]; then
  echo "== fuzz targets (libFuzzer, ${TILLHOST_FUZZ_SECONDS:-60} s each)"
  # libstdc++ 12 offers std::expected only when the compiler claims C++20 concepts in full;
  # clang 16 implements them but still reports the older value.
  CC=clang-16 CXX=clang++-16 cmake -S "$here" -B "$build_root/build-fuzz" -DCMAKE_BUILD_TYPE=Debug \
    -DTILLHOST_FUZZ=ON -DTILLHOST_TESTS=OFF -DTILLHOST_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null
  cmake --build "$build_root/build-fuzz" -j "$jobs" --target fuzz_targets
  mkdir -p "$build_root/build-fuzz/corpus"
  for fuzzer in "$build_root"/build-fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    corpus="$build_root/build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seeds="$here/tests/fuzz/corpus/${name#fuzz_}"
    [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
    echo "-- $name"
    # Inputs up to 256 KiB: libFuzzer's default of 4 KiB is too small to nest a call deeply.
    "$fuzzer" -max_total_time="${TILLHOST_FUZZ_SECONDS:-60}" -max_len=262144 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$build_root/build-fuzz/$name-" "$corpus" 2>&1 | tail -n 12
    test "${PIPESTATUS[0]}" -eq 0
  done
fi

echo "== all suites passed"
