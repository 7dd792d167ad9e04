# Sourced by the reliability scripts: makes sure zavro and ferx-db are built
# and exports ZAVRO_BUILD_DIR. Without ZAVRO_BUILD_DIR set, builds both in
# build/release, configured as scripts/run.sh configures it.
# shellcheck shell=bash
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

if [ -z "${ZAVRO_BUILD_DIR:-}" ]; then
  export ZAVRO_BUILD_DIR="$ROOT/build/release"
  if [ ! -f "$ZAVRO_BUILD_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$ZAVRO_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$ZAVRO_BUILD_DIR" --target zavro ferx-db -- -j2 >&2
fi
export ZAVRO_BUILD_DIR
for exe in cmd/zavro/zavro cmd/ferx-db/ferx-db; do
  [ -x "$ZAVRO_BUILD_DIR/$exe" ] || { echo "missing $ZAVRO_BUILD_DIR/$exe" >&2; exit 1; }
done
