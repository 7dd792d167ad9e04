#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each one for
# FUZZ_SECONDS (default 20) from its seed corpus; fails when any target
# crashes, leaks, times out or breaks one of its properties.
#
#   tests/fuzz/run.sh                        # every target
#   FUZZ_SECONDS=300 tests/fuzz/run.sh sql   # one target, longer
#
# New inputs go to a scratch folder, so the committed seeds stay as they are.
# A failing input is kept as build/fuzz/artifacts/<target>-crash-<sha1>;
# replay it with build/fuzz/tests/fuzz/fuzz_<target> <file>.
source "$(dirname "$0")/../../scripts/lib.sh"

BUILD_DIR=${FUZZ_BUILD_DIR:-$ROOT/build/fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(json envelope logs router bootstrap sql wire)

install_packages clang libclang-rt-14-dev

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAVRO_BUILD_WEB=OFF \
    -DZAVRO_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
cmake --build "$BUILD_DIR" --target "${TARGETS[@]/#/fuzz_}" -- -j2

artifacts="$BUILD_DIR/artifacts"
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for t in "${TARGETS[@]}"; do
  mkdir -p "$scratch/$t"
  log="$artifacts/$t.log"
  echo "== fuzz $t (${FUZZ_SECONDS}s)" >&2
  if ! "$BUILD_DIR/tests/fuzz/fuzz_$t" -max_total_time="$FUZZ_SECONDS" -timeout=20 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
      "$scratch/$t" "$ROOT/tests/fuzz/corpus/$t" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    failed+=("$t")
  else
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" | tr '\n' ' ' >&2
    echo >&2
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failing targets: ${failed[*]} (inputs under $artifacts)" >&2
  exit 1
fi
