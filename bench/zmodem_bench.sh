#!/usr/bin/env bash
# Zmodem benchmark, side by side in one run with the same files:
#  1. 64 MiB over a socketpair: lrzsz sz->rz, vennick->vennick, vennick->rz,
#     sz->vennick: throughput and CPU seconds per GiB;
#  2. 1 MiB through vnrelay at 115200 bit/s: efficiency on a clean line, and
#     with one corrupted byte in 100,000 (fixed seed) next to lrzsz;
#  3. vennick's peak memory for a 1 MiB and a 64 MiB file.
# Usage: bash bench/zmodem_bench.sh [socketpair] [relay] [memory]
#   (all three by default; ZBENCH_MIB=16 for a smaller file, ZBENCH_REPEAT=5
#   for more runs of each socketpair pair)
source "$(dirname "$0")/lib.sh"
MIB="${ZBENCH_MIB:-64}"
REPEAT="${ZBENCH_REPEAT:-3}"
PARTS=("$@")
want() { [ ${#PARTS[@]} -eq 0 ] || [[ " ${PARTS[*]} " == *" $1 "* ]]; }
BIG=$((MIB * 1048576))
make_file "$WORK/big.bin" "$BIG"
make_file "$WORK/small.bin" 1048576

vsend() { exchange "$WORK/snd" "65535\\r\\n1\\r\\nD\\r\\nZ\\r\\n$WORK/snd/$1\\r\\n"; }
vrecv() { exchange "$WORK/rcv" "65535\\r\\n1\\r\\nU\\r\\nZ\\r\\n$WORK/rcv/in/\\r\\n"; }
check() {  # check FILE: the received copy, wherever the receiver put it (vennick stores names in shown case)
  local got
  got=$(find "$WORK/rcv" -maxdepth 2 -type f -iname "$1" | head -n 1)
  cmp -s "$WORK/snd/$1" "$got" && echo "    (identical)" || echo "    !! $1 did not arrive intact"
}
mbps() { awk -v b="$1" -v t="$2" 'BEGIN{printf "%.1f", b/t/1e6}'; }
cpugib() { awk -v c="$1" -v b="$2" 'BEGIN{printf "%.2f", c*1073741824/b}'; }

# A run over a socketpair lasts well under a second, so one run is at the
# mercy of the scheduler: each pair runs REPEAT times and the median counts.
median() { sort -g | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
if want socketpair; then
echo "== Zmodem, $MIB MiB over a socketpair (median of $REPEAT runs)"
declare -A TP CPU
for pair in "lrzsz:lrzsz" "vennick:vennick" "vennick:lrzsz" "lrzsz:vennick"; do
  s="${pair%%:*}"; r="${pair##*:}"
  walls=(); scpus=(); rcpus=()
  for _ in $(seq "$REPEAT"); do
    fresh; cp "$WORK/big.bin" "$WORK/snd/"
    if [ "$s" = vennick ]; then vsend big.bin; scmd="'$BIN/vennick'"; else scmd="sz -q big.bin"; fi
    if [ "$r" = vennick ]; then vrecv; rcmd="'$BIN/vennick'"; else rcmd="rz -q -y"; fi
    run_pair "$s -> $r" "$scmd" "$rcmd"
    check big.bin
    walls+=("$LAST_WALL"); scpus+=("$LAST_SND_CPU"); rcpus+=("$LAST_RCV_CPU")
  done
  wall=$(printf '%s\n' "${walls[@]}" | median)
  scpu=$(printf '%s\n' "${scpus[@]}" | median)
  rcpu=$(printf '%s\n' "${rcpus[@]}" | median)
  TP[$pair]=$(mbps "$BIG" "$wall")
  [ "$s" = vennick ] && CPU["snd:$s:$r"]=$(cpugib "$scpu" "$BIG")
  [ "$r" = vennick ] && CPU["rcv:$s:$r"]=$(cpugib "$rcpu" "$BIG")
  [ "$s" = lrzsz ] && [ "$r" = lrzsz ] && CPU[lrzsz]=$(cpugib "$(awk -v a="$scpu" -v b="$rcpu" 'BEGIN{print (a+b)/2}')" "$BIG")
  echo "    $s -> $r: median wall ${wall}s, throughput ${TP[$pair]} MB/s"
done
echo "    vennick -> vennick is $(awk -v a="${TP[vennick:vennick]}" -v b="${TP[lrzsz:lrzsz]}" 'BEGIN{printf "%.2f", a/b}')x lrzsz -> lrzsz"
echo "    CPU s/GiB: lrzsz (mean of sz and rz) ${CPU[lrzsz]}; vennick sending ${CPU[snd:vennick:vennick]}, receiving ${CPU[rcv:vennick:vennick]}"
fi

if want relay; then
echo
echo "== Zmodem, 1 MiB through the relay at 115200 bit/s (11520 bytes/s)"
eff() { awk -v b=1048576 -v t="$1" 'BEGIN{printf "%.1f%%", 100*b/(11520*t)}'; }
for fault in "clean:" "1e-5:--corrupt 100000 --seed 7"; do
  name="${fault%%:*}"; args="${fault#*:}"
  for pair in "vennick:vennick" "lrzsz:lrzsz"; do
    s="${pair%%:*}"; r="${pair##*:}"
    fresh; cp "$WORK/small.bin" "$WORK/snd/"
    if [ "$s" = vennick ]; then vsend small.bin; scmd="'$BIN/vennick'"; else scmd="sz -q small.bin"; fi
    if [ "$r" = vennick ]; then vrecv; rcmd="'$BIN/vennick'"; else rcmd="rz -q -y"; fi
    # shellcheck disable=SC2086
    run_pair "$name $s -> $r" "$scmd" "$rcmd" --bps 115200 $args
    check small.bin
    echo "    efficiency $(eff "$LAST_WALL")"
  done
done

fi

if want memory; then
echo
echo "== vennick peak memory, 1 MiB and $MIB MiB (vennick -> vennick)"
for f in small.bin big.bin; do
  fresh; cp "$WORK/$f" "$WORK/snd/"; vsend "$f"; vrecv
  run_pair "vennick $f" "'$BIN/vennick'" "'$BIN/vennick'"
done
fi
