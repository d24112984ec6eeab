# Shared pieces of the benchmarks: build, sample files, and running a sender
# and a receiver joined by one socketpair line (optionally through vnrelay),
# each timed on its own (wall, user+system CPU, peak RSS).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# A benchmark may ask for a smaller list (BENCH_DEPS=bench: no test toolchain).
bash "$here/scripts/install-deps.sh" "${BENCH_DEPS:-test}"
cmake -S "$here" -B "$here/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$here/build-bench" -j "$(nproc)" >/dev/null
BIN="$here/build-bench"
WORK="$(mktemp -d /tmp/vennick-bench.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

# make_file NAME BYTES: random contents, fixed seed so runs compare.
make_file() {
  openssl enc -aes-128-ctr -pass pass:vennick -nosalt -pbkdf2 </dev/zero 2>/dev/null | head -c "$2" >"$1" ||
    head -c "$2" /dev/urandom >"$1"
}

# exchange DIR CONTENT: writes DIR/QRVNFILE.$$$
exchange() { printf '%b' "$2" >"$1/QRVNFILE.\$\$\$"; }

# run_pair LABEL "SENDER" "RECEIVER" [relay args...]
# SENDER and RECEIVER are shell commands run with the line on stdin/stdout in
# $WORK/snd and $WORK/rcv. Prints: label wall_s snd_cpu rcv_cpu snd_rss_kb rcv_rss_kb
run_pair() {
  local label="$1" snd="$2" rcv="$3"; shift 3
  local relay=() pairopts=()
  # Through the relay the line is slow: no big kernel queue in front of it.
  if [ $# -gt 0 ]; then relay=("$BIN/vnrelay" "$@" --); pairopts=(--sndbuf 4096); fi
  local t0 t1 su ss sm ru rs rm
  t0=$(date +%s.%N)
  "$BIN/vnpair" ${pairopts[@]+"${pairopts[@]}"} --log "$WORK/rcv.err" -- \
    /usr/bin/time -f '%U %S %M' -o "$WORK/snd.time" sh -c "cd '$WORK/snd' && exec $snd 2>'$WORK/snd.err'" -- \
    ${relay[@]+"${relay[@]}"} /usr/bin/time -f '%U %S %M' -o "$WORK/rcv.time" sh -c "cd '$WORK/rcv' && exec $rcv" || true
  t1=$(date +%s.%N)
  read -r su ss sm <"$WORK/snd.time"
  read -r ru rs rm <"$WORK/rcv.time"
  LAST_WALL=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", b-a}')
  LAST_SND_CPU=$(awk -v a="$su" -v b="$ss" 'BEGIN{printf "%.2f", a+b}')
  LAST_RCV_CPU=$(awk -v a="$ru" -v b="$rs" 'BEGIN{printf "%.2f", a+b}')
  LAST_SND_RSS=$sm; LAST_RCV_RSS=$rm
  printf '%-36s wall %8.2fs  cpu snd %6.2fs rcv %6.2fs  peak rss snd %7d KiB rcv %7d KiB\n' \
    "$label" "$LAST_WALL" "$LAST_SND_CPU" "$LAST_RCV_CPU" "$sm" "$rm"
}

# fresh: empties the two working folders
fresh() { rm -rf "$WORK/snd" "$WORK/rcv"; mkdir -p "$WORK/snd" "$WORK/rcv/in"; }
