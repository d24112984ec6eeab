#!/usr/bin/env bash
# What the status window costs during a full-speed transfer: a Zmodem
# transfer of 16 MiB from one vennick to another over a socketpair, the
# receiver counted instruction by instruction with callgrind. Reports the
# share of the receiver's instructions spent in the status window (all its
# report calls and the screen model). The terminal renderer, which draws at
# most 20 frames a second, is not part of this run (no terminal).
# Usage: bash bench/console_bench.sh
source "$(dirname "$0")/lib.sh"
command -v valgrind >/dev/null || { echo "valgrind is needed"; exit 1; }
MIB="${CBENCH_MIB:-16}"
make_file "$WORK/big.bin" $((MIB * 1048576))
fresh; cp "$WORK/big.bin" "$WORK/snd/"
exchange "$WORK/snd" "65535\\r\\n1\\r\\nD\\r\\nZ\\r\\n$WORK/snd/big.bin\\r\\n"
exchange "$WORK/rcv" "65535\\r\\n1\\r\\nU\\r\\nZ\\r\\n$WORK/rcv/in/\\r\\n"
out="$WORK/callgrind.out"
"$BIN/vnpair" --log "$WORK/rcv.err" -- sh -c "cd '$WORK/snd' && exec '$BIN/vennick'" -- \
  sh -c "cd '$WORK/rcv' && exec valgrind --tool=callgrind --callgrind-out-file=$out '$BIN/vennick'" || true
cmp -s "$WORK/big.bin" "$(find "$WORK/rcv" -type f -iname big.bin | head -n 1)" && echo "transfer: identical" || echo "transfer: FAILED"
callgrind_annotate --inclusive=yes --threshold=100 "$out" 2>/dev/null >"$WORK/ann.txt"
total=$(awk '/PROGRAM TOTALS/{gsub(",","",$1); print $1; exit}' "$WORK/ann.txt")
share() {  # share PATTERN: inclusive instructions of the first function matching
  local n
  n=$(grep -E "$1" "$WORK/ann.txt" | head -n 1 | awk '{gsub(",","",$1); print $1}')
  awk -v n="${n:-0}" -v t="$total" -v l="$2" 'BEGIN{printf "  %-34s %6.3f%% of the receiver\n", l, 100*n/t}'
}
echo "receiver instructions: $total"
share 'StatusWindow::ShowProgress' "progress reports"
share 'StatusWindow::DrawProgress' "  of which drawing the fields"
share 'StatusWindow::ShowFileStart' "file start"
share 'StatusWindow::ShowMessage' "messages"
share 'StatusWindow::KeyWaiting' "keyboard checks"
