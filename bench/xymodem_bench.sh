#!/usr/bin/env bash
# Ymodem benchmark, side by side in one run with the same files:
#  1. 8 MiB over a socketpair: vennick->vennick, lrzsz sb->rb, vennick->rb,
#     sb->vennick. Wall time per session, and the data-phase throughput:
#     8 MiB over (wall of the 8 MiB session - wall of a 1-byte session), so
#     that the protocol's fixed pauses per file (the start wait, the 2 s
#     before EOT, the end of batch) count for neither side;
#  2. 1 MiB through vnrelay at 115200 bit/s on a clean line: efficiency =
#     file bytes / (11520 bytes/s * wall), whole session and data phase;
#  3. vennick's peak memory (sender and receiver) for 1 MiB and 8 MiB.
# Usage: bash bench/xymodem_bench.sh   (YBENCH_MIB=4 for a shorter run)
source "$(dirname "$0")/lib.sh"
MIB="${YBENCH_MIB:-8}"
BIG=$((MIB * 1048576))
make_file "$WORK/big.bin" "$BIG"
make_file "$WORK/small.bin" 1048576
make_file "$WORK/tiny.bin" 1

vsend() { exchange "$WORK/snd" "65535\\r\\n1\\r\\nD\\r\\nY\\r\\n$WORK/snd/$1\\r\\n"; }
vrecv() { exchange "$WORK/rcv" "65535\\r\\n1\\r\\nU\\r\\nY\\r\\n$WORK/rcv/in/\\r\\n"; }
check() {  # check FILE: the received copy (vennick stores it as ProperCase)
  local got="$WORK/rcv/in/$2"; [ -f "$got" ] || got="$WORK/rcv/$1"
  cmp -s "$WORK/snd/$1" "$got" && echo "    (identical)" || echo "    !! $1 did not arrive intact"
}
shown() { case "$1" in big.bin) echo Big.Bin ;; small.bin) echo Small.Bin ;; tiny.bin) echo Tiny.Bin ;; esac; }
mbps() { awk -v b="$1" -v t="$2" 'BEGIN{ if (t <= 0) print "n/a"; else printf "%.2f", b/t/1e6}'; }

# one PAIR FILE [relay args]: runs sender->receiver for FILE
one() {
  local pair="$1" f="$2"; shift 2
  local s="${pair%%:*}" r="${pair##*:}" scmd rcmd
  fresh; cp "$WORK/$f" "$WORK/snd/"
  if [ "$s" = vennick ]; then vsend "$f"; scmd="'$BIN/vennick'"; else scmd="sb -q $f"; fi
  if [ "$r" = vennick ]; then vrecv; rcmd="'$BIN/vennick'"; else rcmd="rb -q -y"; fi
  run_pair "$s -> $r ($f)" "$scmd" "$rcmd" "$@"
  check "$f" "$(shown "$f")"
}

echo "== Ymodem, $MIB MiB over a socketpair"
declare -A WALL FIXED
for pair in "vennick:vennick" "lrzsz:lrzsz" "vennick:lrzsz" "lrzsz:vennick"; do
  one "$pair" tiny.bin; FIXED[$pair]=$LAST_WALL
  one "$pair" big.bin; WALL[$pair]=$LAST_WALL
done

echo
echo "== Ymodem, 1 MiB through the relay at 115200 bit/s (11520 bytes/s), clean line"
eff() { awk -v b=1048576 -v t="$1" 'BEGIN{ if (t <= 0) print "n/a"; else printf "%.1f%%", 100*b/(11520*t)}'; }
declare -A RWALL RFIXED
for pair in "vennick:vennick" "lrzsz:lrzsz"; do
  one "$pair" tiny.bin --bps 115200; RFIXED[$pair]=$LAST_WALL
  one "$pair" small.bin --bps 115200; RWALL[$pair]=$LAST_WALL
done

echo
echo "== vennick peak memory (vennick -> vennick)"
declare -A RSS
for f in small.bin big.bin; do
  one "vennick:vennick" "$f"; RSS[$f]="$LAST_SND_RSS/$LAST_RCV_RSS"
done

echo
echo "== Summary"
printf '%-22s %12s %14s %18s\n' "Ymodem ${MIB} MiB" "wall (s)" "MB/s (wall)" "MB/s (data phase)"
for pair in "vennick:vennick" "lrzsz:lrzsz" "vennick:lrzsz" "lrzsz:vennick"; do
  s="${pair%%:*}"; r="${pair##*:}"
  [ "$s" = lrzsz ] && s=sb; [ "$r" = lrzsz ] && r=rb
  data=$(awk -v a="${WALL[$pair]}" -v b="${FIXED[$pair]}" 'BEGIN{printf "%.3f", a-b}')
  printf '%-22s %12s %14s %18s\n' "$s -> $r" "${WALL[$pair]}" "$(mbps "$BIG" "${WALL[$pair]}")" "$(mbps "$BIG" "$data")"
done
printf '\n%-22s %12s %14s %18s\n' "1 MiB @115200" "wall (s)" "efficiency" "eff. (data phase)"
for pair in "vennick:vennick" "lrzsz:lrzsz"; do
  s="${pair%%:*}"; r="${pair##*:}"
  [ "$s" = lrzsz ] && s=sb; [ "$r" = lrzsz ] && r=rb
  data=$(awk -v a="${RWALL[$pair]}" -v b="${RFIXED[$pair]}" 'BEGIN{printf "%.3f", a-b}')
  printf '%-22s %12s %14s %18s\n' "$s -> $r" "${RWALL[$pair]}" "$(eff "${RWALL[$pair]}")" "$(eff "$data")"
done
printf '\npeak RSS of vennick (KiB, sender/receiver): 1 MiB %s   %s MiB %s\n' "${RSS[small.bin]}" "$MIB" "${RSS[big.bin]}"
