#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (ASan + UBSan) and
# runs every suite: unit tests (CTest), system tests (pytest) and browser tests
# (Playwright on Debian's Chromium). Exits non-zero when any suite fails.
source "$(dirname "$0")/lib.sh"

install_deps
build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAVRO_SANITIZE=ON

export ZAVRO_BUILD_DIR="$ROOT/build/test"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()

echo "== unit tests" >&2
(cd "$ROOT/build/test" && ctest --output-on-failure -j2 --timeout 300) || failed+=(unit)

if compgen -G "$ROOT/tests/system/test_*.py" >/dev/null; then
  echo "== system tests" >&2
  (cd "$ROOT/tests/system" && /usr/bin/python3 -m pytest -q -p no:cacheprovider) || failed+=(system)
fi

if [ -x "$ROOT/tests/fuzz/run.sh" ]; then
  echo "== fuzz targets" >&2
  # Its own clang build (build/fuzz) and sanitizer settings.
  (unset ASAN_OPTIONS UBSAN_OPTIONS; "$ROOT/tests/fuzz/run.sh") || failed+=(fuzz)
fi

if [ -f "$ROOT/web/installer/package.json" ]; then
  echo "== web unit tests (installer)" >&2
  (cd "$ROOT/web/installer" && npm test --silent) || failed+=(web-installer)
fi

if [ -f "$ROOT/tests/browser/run.mjs" ]; then
  echo "== browser tests" >&2
  (cd "$ROOT/tests/browser" && node run.mjs) || failed+=(browser)
fi

if [ -f "$ROOT/web/console/package.json" ]; then
  echo "== web unit tests" >&2
  (cd "$ROOT/web/console" && npm test) || failed+=(web-unit)
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "all tests passed" >&2
