#!/usr/bin/env bash
# Idle CPU: vennick as a Zmodem receiver on a socketpair whose far end never
# says a word, for 60 seconds (IDLE_SECONDS to change). The receiver waits
# for a file offer the whole time; every wait must sleep in poll(), so the
# CPU time it uses should stay under 0.1 s.
# Usage: bash bench/idle_cpu.sh
# Needs only what the build needs plus GNU time; builds vennick and vnpair
# in build-bench (Release).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
SECS="${IDLE_SECONDS:-60}"
BIN="$here/build-bench"
cmake -S "$here" -B "$BIN" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$BIN" --target vennick vnpair -j "$(nproc)" >/dev/null
WORK="$(mktemp -d /tmp/vennick-idle.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/rcv/in"
printf '65535\r\n1\r\nU\r\nZ\r\n%s/rcv/in/\r\n' "$WORK" >"$WORK/rcv/QRVNFILE.\$\$\$"

# The silent side reads what comes and never answers; it ends when vennick
# closes the line. SIGINT at the end is the operator's Escape, in case the
# receiver is still waiting then.
"$BIN/vnpair" --log "$WORK/rcv.err" -- sh -c 'exec cat >/dev/null' -- \
  /usr/bin/time -f '%e %U %S' -o "$WORK/idle.time" \
  sh -c "cd '$WORK/rcv' && exec timeout -s INT '$SECS' '$BIN/vennick'" >/dev/null 2>&1 || true
read -r wall user sys < <(tail -n 1 "$WORK/idle.time")
cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u+s}')
verdict=$(awk -v c="$cpu" 'BEGIN{print (c < 0.1) ? "ok (< 0.1 s)" : "TOO HIGH (>= 0.1 s)"}')
printf 'vennick waiting on a silent line: wall %ss, CPU %ss (user %s, system %s): %s\n' \
  "$wall" "$cpu" "$user" "$sys" "$verdict"
