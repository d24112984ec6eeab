#!/usr/bin/env bash
# The program's main job, end to end on this machine: installs what is
# missing, builds, then runs a real Zmodem upload (lrzsz `sz` -> vennick) and
# a real download (vennick -> lrzsz `rz`) with sample files it creates, the
# way a BBS host would: write QRVNFILE.$$$, start vennick, read the results.
# The status window shows on this terminal while each transfer runs.
set -euo pipefail
failed=0
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh demo
# Its own build folder, without the tests: the demo needs no test framework.
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" --target vennick vnpair vnrelay
bin="$here/build-demo"

work="$(mktemp -d /tmp/vennick-demo.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/caller" "$work/host/uploads" "$work/caller/downloads"
head -c 3000000 /dev/urandom >"$work/caller/photo.jpg"
seq 1 20000 >"$work/caller/numbers.txt"
: >"$work/caller/empty.dat"
head -c 200000 /dev/urandom >"$work/host/release.zip"
printf 'Welcome to the board.\r\n' >"$work/host/readme.txt"

# Slow the line to about 1 Mbit/s so the window can be seen while it runs;
# VENNICK_DEMO_RATE=0 runs at full speed.
rate="${VENNICK_DEMO_RATE:-1000000}"
relay=()
if [ -x "$bin/vnrelay" ] && [ "$rate" != 0 ]; then relay=("$bin/vnrelay" --bps "$rate" --); fi

echo "== Upload: the caller's sz sends three files; vennick receives with Zmodem"
cd "$work/host"
printf '115200\r\n1\r\nU\r\nZ\r\n%s/\r\n' "$work/host/uploads" >'QRVNFILE.$$$'
"$bin/vnpair" --fd 3 --log "$work/sz.log" -- env VENNICK_COM1=fd:3 "$bin/vennick" -- \
  sh -c "cd '$work/caller' && exec ${relay[*]:-} sz photo.jpg numbers.txt empty.dat" || true
echo "-- QRVNFILE.\$\$\$ after the upload:"
cat 'QRVNFILE.$$$'
# Names that come from the caller are stored in their shown form (Photo.Jpg).
for f in photo.jpg numbers.txt empty.dat; do
  got="$(find "$work/host/uploads" -maxdepth 1 -type f -iname "$f" | head -n 1)"
  if [ -n "$got" ] && cmp -s "$work/caller/$f" "$got"; then echo "   $f arrived intact as $(basename "$got")"; else echo "   $f DIFFERS"; failed=1; fi
done

echo
echo "== Download: vennick sends two files with Zmodem; the caller's rz receives"
printf '115200\r\n1\r\nD\r\nZ\r\n%s\r\n%s\r\n' "$work/host/release.zip" "$work/host/readme.txt" >'QRVNFILE.$$$'
"$bin/vnpair" --fd 3 --log "$work/rz.log" -- env VENNICK_COM1=fd:3 "$bin/vennick" -- \
  sh -c "cd '$work/caller/downloads' && exec ${relay[*]:-} rz" || true
echo "-- QRVNFILE.\$\$\$ after the download:"
cat 'QRVNFILE.$$$'
for f in release.zip readme.txt; do
  if cmp -s "$work/host/$f" "$work/caller/downloads/$f"; then echo "   $f arrived intact"; else echo "   $f DIFFERS"; failed=1; fi
done

if [ "$failed" -ne 0 ]; then
  echo "== Some files did not arrive intact." >&2
  exit 1
fi
echo "== Every file arrived intact."
