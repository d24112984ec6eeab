#!/usr/bin/env bash
# Installs what the project needs from Debian's packages (and npm for the
# zmodem.js test peer). Safe to run again.
#
#   install-deps.sh demo   what building the program and the demo need:
#                          a compiler, CMake, Ninja and lrzsz
#   install-deps.sh        (or "test") that, plus what the tests, the
#                          sanitizer run, fuzzing and the benchmarks need
#   install-deps.sh bench  what bench/side_by_side.sh needs: the demo's
#                          list, GNU time, openssl and gnuplot for its plot
#
# Package names follow the distribution's default compiler (clang,
# libclang-rt-dev) rather than a numbered release, so the list still
# installs on the next Debian.
set -euo pipefail
what="${1:-test}"
case "$what" in
  demo | test | bench) ;;
  *) echo "usage: install-deps.sh [demo|test|bench]" >&2; exit 2 ;;
esac

pkgs=(g++ cmake ninja-build lrzsz)
if [ "$what" = test ]; then
  pkgs+=(libgtest-dev googletest tmux clang libclang-rt-dev time openssl python3)
  # Node.js may come from another packaging that bundles npm (and conflicts
  # with Debian's npm package): take Debian's only when the commands are missing.
  command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
  command -v npm >/dev/null 2>&1 || pkgs+=(npm)
fi
# gnuplot without X: its png terminals are all the benchmark's plot needs.
[ "$what" = bench ] && pkgs+=(time openssl gnuplot-nox)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

[ "$what" = test ] || exit 0
# The zmodem.js peer: installed again whenever its lockfile changed since the
# last install, so a changed pin never runs against stale modules.
here="$(cd "$(dirname "$0")/.." && pwd)"
peer="$here/tests/peers/zmodemjs"
if [ -f "$peer/package-lock.json" ]; then
  want="$(sha256sum "$peer/package-lock.json" | cut -d' ' -f1)"
  have="$(cat "$peer/node_modules/.vennick-lock" 2>/dev/null || true)"
  if [ "$want" != "$have" ]; then
    (cd "$peer" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" >"$peer/node_modules/.vennick-lock"
  fi
fi
