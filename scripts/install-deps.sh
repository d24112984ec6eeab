#!/usr/bin/env bash
# Installs what building, testing and benchmarking need, from Debian's
# packages (and npm for the zmodem.js test peer). Safe to run again.
set -euo pipefail
pkgs=(g++ cmake ninja-build libgtest-dev googletest lrzsz tmux clang libclang-rt-14-dev time openssl)
# Node.js may come from another packaging that bundles npm (and conflicts
# with Debian's npm package): take Debian's only when the commands are missing.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/tests/peers/zmodemjs/package.json" ] && [ ! -d "$here/tests/peers/zmodemjs/node_modules" ]; then
  (cd "$here/tests/peers/zmodemjs" && npm ci --no-audit --no-fund --loglevel=error)
fi
