#!/usr/bin/env bash
# Telnet line benchmark: Zmodem vennick -> vennick, a random file over a
# socketpair, once on plain lines and once with both lines in telnet form
# (VENNICK_COM1=telnet: on each side, so each doubles the FFh it sends and
# removes the other's), alternating rounds in one run with the same file.
# Prints each run and the telnet form's throughput as a share of the plain
# line's (median of the rounds). The goal is at least 90%.
# Usage: bash bench/telnet_bench.sh   (TBENCH_MIB=16 for a shorter run,
#                                      TBENCH_ROUNDS=3 rounds by default)
source "$(dirname "$0")/lib.sh"
MIB="${TBENCH_MIB:-64}"
ROUNDS="${TBENCH_ROUNDS:-3}"
BIG=$((MIB * 1048576))
make_file "$WORK/big.bin" "$BIG"

vsend() { exchange "$WORK/snd" "65535\\r\\n1\\r\\nD\\r\\nZ\\r\\n$WORK/snd/big.bin\\r\\n"; }
vrecv() { exchange "$WORK/rcv" "65535\\r\\n1\\r\\nU\\r\\nZ\\r\\n$WORK/rcv/in/\\r\\n"; }
check() {
  local got
  got=$(find "$WORK/rcv" -maxdepth 2 -type f -iname big.bin | head -n 1)
  cmp -s "$WORK/snd/big.bin" "$got" && echo "    (identical)" || echo "    !! big.bin did not arrive intact"
}
mbps() { awk -v b="$1" -v t="$2" 'BEGIN{printf "%.1f", b/t/1e6}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END{print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

echo "== Zmodem vennick -> vennick, $MIB MiB random over a socketpair, plain vs telnet form"
plain=()
telnet=()
for round in $(seq 1 "$ROUNDS"); do
  for form in plain telnet; do
    fresh; cp "$WORK/big.bin" "$WORK/snd/"; vsend; vrecv
    if [ "$form" = telnet ]; then
      cmd="env VENNICK_COM1=telnet: '$BIN/vennick'"
    else
      cmd="env -u VENNICK_COM1 '$BIN/vennick'"
    fi
    run_pair "round $round $form" "$cmd" "$cmd"
    check
    tp=$(mbps "$BIG" "$LAST_WALL")
    echo "    throughput $tp MB/s"
    if [ "$form" = telnet ]; then telnet+=("$tp"); else plain+=("$tp"); fi
  done
done
mp=$(median "${plain[@]}")
mt=$(median "${telnet[@]}")
echo
echo "median throughput: plain $mp MB/s, telnet $mt MB/s"
awk -v p="$mp" -v t="$mt" 'BEGIN{r=100*t/p; printf "telnet form: %.1f%% of the plain line (goal: at least 90%%)\n", r}'
