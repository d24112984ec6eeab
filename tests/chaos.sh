#!/usr/bin/env bash
# Chaos run: random sessions of vennick against itself, lrzsz and zmodem.js
# through the fault-injecting relay, each checked for lies, losses and hangs.
#
#   bash tests/chaos.sh [SESSIONS [SEED]]   a seeded run (default 40 sessions, seed 1)
#   bash tests/chaos.sh --short             the short run for the test command
#   bash tests/chaos.sh --one SESSION_SEED  replay one session, told in full
#   bash tests/chaos.sh --nodes N           N lines at once at 115200 bit/s with noise
#   (--jobs J: sessions at once; --keep: keep the session folders; -v: every session)
#
# Builds vennick and vnrelay into build/ unless VENNICK_BIN names a folder
# that has them. Exits 1 when any session broke a check.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -z "${VENNICK_BIN:-}" ]; then
  cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$here/build" --target vennick vnrelay >/dev/null
  export VENNICK_BIN="$here/build"
fi
if [ -f "$here/tests/peers/zmodemjs/package.json" ] && [ ! -d "$here/tests/peers/zmodemjs/node_modules" ] &&
  command -v npm >/dev/null; then
  (cd "$here/tests/peers/zmodemjs" && npm ci --no-audit --no-fund --loglevel=error) || true
fi
if [ "${1:-}" = --short ]; then
  shift
  # A few minutes: a fixed seed, two sessions at a time.
  set -- 24 20261213 --jobs 2 "$@"
fi
exec python3 "$here/tests/chaos/chaos.py" "$@"
