# Shared by the scripts: paths, package installation and the build.
# shellcheck shell=bash
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Builds from any checkout share ccache hits: paths are hashed relative to it.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

# Debian packages the build, the node and the tests need. Add to this list;
# install_deps only installs what is missing.
DEBIAN_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libboost1.81-dev libsimdjson-dev libpq-dev libre2-dev zlib1g-dev libssl-dev
  libcrypt-dev libcurl4-openssl-dev libfmt-dev libsqlite3-dev libgtest-dev
  openssl ca-certificates iproute2 curl
  nodejs
  python3 python3-pytest python3-psycopg2 python3-requests python3-sentry-sdk python3-aiosmtpd
  postgresql-client chromium
  clang libclang-rt-14-dev
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages in "$@" that are not installed yet; silent when
# nothing is missing.
install_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# npm comes with nodejs from some sources and separately from Debian.
ensure_npm() {
  command -v npm >/dev/null 2>&1 || install_packages npm
}

# Installs the npm dependencies of every browser app and test suite that has
# a package.json, when its node_modules is missing or older than the lock.
install_npm_deps() {
  local dir
  for dir in "$ROOT"/web/*/ "$ROOT"/tests/browser/ "$ROOT"/tests/system/node/; do
    [ -f "$dir/package.json" ] || continue
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package.json" -nt "$dir/node_modules" ] ||
       { [ -f "$dir/package-lock.json" ] && [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; }; then
      ensure_npm
      echo "npm install in ${dir#"$ROOT"/}" >&2
      if [ -f "$dir/package-lock.json" ]; then
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      else
        (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
      fi
      touch "$dir/node_modules"
    fi
  done
}

install_deps() {
  install_packages "${DEBIAN_PACKAGES[@]}"
  install_npm_deps
}

# build DIR [cmake options...]: configures (once) and builds into $ROOT/DIR.
build() {
  local dir="$ROOT/$1"
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$dir" -- -k 0
}
