#!/usr/bin/env bash
# vennick beside lrzsz, every case in one run: the same files, the same line,
# the same fault seeds, rounds interleaved (round 1 runs every pairing of
# every case, then round 2 ...), and the median of the rounds counts.
#
#  - Zmodem 64 MiB, Ymodem 8 MiB, Xmodem/1K 4 MiB over a socketpair, each
#    pairing (lrzsz -> lrzsz, vennick -> vennick, vennick -> lrzsz,
#    lrzsz -> vennick): throughput, CPU seconds per GiB, peak RSS;
#  - the declared speed (line 1 of the exchange file) swept over 0, 300,
#    2400, 38400 and 115200 with vennick sending Zmodem and Ymodem 8 MiB to
#    rz / rb over a socketpair; lrzsz has no such setting, its figure is the
#    reference;
#  - a batch of 20 small files, 15 of them already on the receiving side
#    (same name, size and date) and so skipped: sz -> vennick, sz -> rz -p;
#  - Zmodem and Ymodem 1 MiB through vnrelay at 115200 bit/s, clean and
#    with one corrupted byte in 100,000 and in 10,000 (seed = round number):
#    efficiency = file bytes / (wall time x 11520 bytes/s), each pairing.
#    A line at 115200 bit/s is idle for the CPU, so these runs go side by
#    side (--jobs) instead of one after the other: 24 of them one after the
#    other would take over half an hour a round.
#
# Every run is checked: each file that should have arrived is compared with
# the original, and each file that should have been skipped must still be the
# very file it was (same inode, untouched). A run that fails or hits the time
# cap is never counted: its row says FAILED or timeout, and its bar is empty.
# A case that hit the cap in one round is not run again in the next ones.
#
# Writes bench/results/NAME.md (the table, also printed), NAME.png (the
# plot) and NAME.tsv (the raw figures of every run). Never part of the tests.
#
# Usage: bash bench/side_by_side.sh [--quick] [--rounds N] [--jobs N]
#          [--timeout S] [--line-timeout S] [--speed BPS] [--name NAME]
#          [--report-only]
#   --quick          1 round, smaller files (a try-out, not for figures)
#   --rounds N       rounds (default 3; the median of them is shown)
#   --jobs N         slow-line runs at once (default 24: a whole round)
#   --timeout S      cap of one socketpair run (default 120 s)
#   --line-timeout S cap of one 115200 bit/s run (default 400 s)
#   --speed BPS      speed vennick is told outside the sweep (default 115200,
#                    what hosts commonly write for a telnet caller)
#   --name NAME      output names in bench/results (default side_by_side)
#   --report-only    no runs: the table and the plot again from the raw
#                    figures a run kept in bench/results/NAME.tsv (give the
#                    same --quick / --rounds / caps as that run)
set -euo pipefail
ROUNDS=3 JOBS=24 TMO=120 LINE_TMO=400 SPEED=115200 NAME=side_by_side QUICK=0 REPORT_ONLY=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1; ROUNDS=1; TMO=30; LINE_TMO=120 ;;
    --rounds) ROUNDS="$2"; shift ;;
    --jobs) JOBS="$2"; shift ;;
    --timeout) TMO="$2"; shift ;;
    --line-timeout) LINE_TMO="$2"; shift ;;
    --speed) SPEED="$2"; shift ;;
    --name) NAME="$2"; shift ;;
    --report-only) REPORT_ONLY=1 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "side_by_side.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
for n in "$ROUNDS" "$JOBS" "$TMO" "$LINE_TMO" "$SPEED"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "side_by_side.sh: not a number: $n" >&2; exit 2; }
done
[ "$ROUNDS" -ge 1 ] && [ "$JOBS" -ge 1 ] || { echo "side_by_side.sh: --rounds and --jobs need 1 or more" >&2; exit 2; }

if [ "$REPORT_ONLY" = 1 ]; then
  here="$(cd "$(dirname "$0")/.." && pwd)"
  WORK="$(mktemp -d /tmp/vennick-bench.XXXXXX)"
  [ -f "$here/bench/results/$NAME.tsv" ] || { echo "side_by_side.sh: no $here/bench/results/$NAME.tsv" >&2; exit 2; }
else
  BENCH_DEPS=bench source "$(dirname "$0")/lib.sh"
fi
stop_all() { local p; for p in $(jobs -p); do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"; }
trap stop_all EXIT
OUT="$here/bench/results"
mkdir -p "$OUT"

MiB=1048576
if [ "$QUICK" = 1 ]; then
  Z_BYTES=$((8 * MiB)) Y_BYTES=$((1 * MiB)) X_BYTES=$((1 * MiB)) SWEEP_BYTES=$((1 * MiB)) LINE_BYTES=$((128 * 1024))
else
  Z_BYTES=$((64 * MiB)) Y_BYTES=$((8 * MiB)) X_BYTES=$((4 * MiB)) SWEEP_BYTES=$((8 * MiB)) LINE_BYTES=$MiB
fi
BATCH_N=20 BATCH_KEPT=15 BATCH_SIZE=16384
LINE_BPS=115200
SWEEP_SPEEDS=(0 300 2400 38400 115200)
# A date in even seconds: a DOS-style date keeps seconds in steps of two.
BATCH_DATE=1700000000

size_name() { awk -v b="$1" 'BEGIN{ if (b % 1048576 == 0) printf "%d MiB", b/1048576; else printf "%d KiB", b/1024 }'; }

mkdir -p "$WORK/pool" "$WORK/runs" "$WORK/res" "$WORK/capped"
if [ "$REPORT_ONLY" = 0 ]; then
echo "== making the sample files" >&2
for b in "$Z_BYTES" "$Y_BYTES" "$X_BYTES" "$SWEEP_BYTES" "$LINE_BYTES"; do
  [ -f "$WORK/pool/$b.bin" ] || make_file "$WORK/pool/$b.bin" "$b"
done
mkdir -p "$WORK/pool/batch"
for i in $(seq -w 1 "$BATCH_N"); do
  head -c "$BATCH_SIZE" /dev/urandom >"$WORK/pool/batch/File$i.Dat"
  touch -d "@$BATCH_DATE" "$WORK/pool/batch/File$i.Dat"
done
fi

# ---- cases -----------------------------------------------------------------
# A case: id, label, kind (tp = throughput, eff = efficiency on the slow line,
# batch), protocol letter, bytes, the speed vennick is told, pairings.
declare -A C_LABEL C_KIND C_PROTO C_BYTES C_SPEED C_PAIRS C_NOISE
CASES=()
add_case() {  # id label kind proto bytes speed noise pairs...
  local id="$1"; CASES+=("$id")
  C_LABEL[$id]="$2" C_KIND[$id]="$3" C_PROTO[$id]="$4" C_BYTES[$id]="$5" C_SPEED[$id]="$6" C_NOISE[$id]="$7"
  shift 7; C_PAIRS[$id]="$*"
}
ALL4="L:L V:V V:L L:V"
add_case z_sock "Zmodem $(size_name "$Z_BYTES"), socketpair" tp Z "$Z_BYTES" "$SPEED" 0 $ALL4
add_case y_sock "Ymodem $(size_name "$Y_BYTES"), socketpair" tp Y "$Y_BYTES" "$SPEED" 0 $ALL4
add_case x_sock "Xmodem/1K $(size_name "$X_BYTES"), socketpair" tp 1 "$X_BYTES" "$SPEED" 0 $ALL4
for p in Z Y; do
  n=Zmodem; [ $p = Y ] && n=Ymodem
  add_case "sw_${p}_ref" "$n $(size_name "$SWEEP_BYTES"), socketpair, lrzsz (no speed setting)" tp $p "$SWEEP_BYTES" 0 0 L:L
  for s in "${SWEEP_SPEEDS[@]}"; do
    add_case "sw_${p}_$s" "$n $(size_name "$SWEEP_BYTES"), socketpair, declared $s" tp $p "$SWEEP_BYTES" "$s" 0 V:L
  done
done
add_case batch "Zmodem batch of $BATCH_N x $((BATCH_SIZE / 1024)) KiB, $BATCH_KEPT skipped" batch Z $((BATCH_N * BATCH_SIZE)) "$SPEED" 0 L:V L:L
for p in Z Y; do
  n=Zmodem; [ $p = Y ] && n=Ymodem
  for noise in 0 100000 10000; do
    case "$noise" in 0) what="clean" ;; 100000) what="1 bad byte in 100,000" ;; 10000) what="1 bad byte in 10,000" ;; esac
    add_case "line_${p}_$noise" "$n $(size_name "$LINE_BYTES") at $LINE_BPS bit/s, $what" eff $p "$LINE_BYTES" "$LINE_BPS" "$noise" $ALL4
  done
done

# Program names as a caller would see them.
prog() {  # prog SIDE(L/V) ROLE(s/r) PROTO
  [ "$1" = V ] && { echo vennick; return; }
  case "$3$2" in Zs) echo sz ;; Zr) echo rz ;; Ys) echo sb ;; Yr) echo rb ;; 1s) echo sx ;; 1r) echo rx ;; esac
}
pair_name() {  # pair_name PAIR PROTO
  echo "$(prog "${1%%:*}" s "$2") → $(prog "${1##*:}" r "$2")"
}

# ---- one run -----------------------------------------------------------------
# run_one CASE PAIR ROUND: runs it, checks it, writes one result line
#   case pair round status wall snd_cpu rcv_cpu snd_rss rcv_rss
# to $WORK/res/CASE.PAIR.ROUND (status: ok, FAILED or timeout).
run_one() {
  local id="$1" pair="$2" round="$3"
  local s="${pair%%:*}" r="${pair##*:}" proto="${C_PROTO[$id]}" bytes="${C_BYTES[$id]}" speed="${C_SPEED[$id]}"
  local kind="${C_KIND[$id]}" noise="${C_NOISE[$id]}"
  local d="$WORK/runs/$id.${pair/:/}.$round"
  rm -rf "$d"; mkdir -p "$d/snd" "$d/rcv/in"
  local files=() f
  if [ "$kind" = batch ]; then
    for f in "$WORK/pool/batch/"*; do ln "$f" "$d/snd/"; files+=("$(basename "$f")"); done
    # The receiver already has the first BATCH_KEPT: same name, size, date.
    for f in "${files[@]:0:$BATCH_KEPT}"; do cp -p "$d/snd/$f" "$d/rcv/in/"; done
    stat -c '%n %i %Y %.9Z' "$d/rcv/in/"* >"$d/kept.before"
  else
    ln "$WORK/pool/$bytes.bin" "$d/snd/data.bin"; files=(data.bin)
  fi
  # Sender.
  local scmd rcmd rdir="$d/rcv/in"
  if [ "$s" = V ]; then
    { printf '%s\r\n1\r\nD\r\n%s\r\n' "$speed" "$proto"; for f in "${files[@]}"; do printf '%s\r\n' "$d/snd/$f"; done; } >"$d/snd/QRVNFILE.\$\$\$"
    scmd="'$BIN/vennick'"
  else
    case "$proto" in Z) scmd="sz -q" ;; Y) scmd="sb -q" ;; 1) scmd="sx -q -k" ;; esac
    scmd="$scmd ${files[*]}"
  fi
  # Receiver.
  if [ "$r" = V ]; then
    local target="$d/rcv/in/"; [ "$proto" = 1 ] && target="$d/rcv/in/data.bin"
    printf '%s\r\n1\r\nU\r\n%s\r\n%s\r\n' "$speed" "$proto" "$target" >"$d/rcv/QRVNFILE.\$\$\$"
    rcmd="'$BIN/vennick'"; rdir="$d/rcv"
  else
    case "$proto" in
      Z) if [ "$kind" = batch ]; then rcmd="rz -q -p"; else rcmd="rz -q -y"; fi ;;
      Y) rcmd="rb -q -y" ;;
      1) rcmd="rx -q -c data.bin" ;;
    esac
  fi
  local relay=() pairopts=() cap="$TMO"
  if [ "$kind" = eff ]; then
    # A slow line: no big kernel queue in front of it, as a UART has none.
    relay=("$BIN/vnrelay" --bps "$LINE_BPS" --seed "$round")
    [ "$noise" != 0 ] && relay+=(--corrupt "$noise")
    relay+=(--); pairopts=(--sndbuf 4096); cap="$LINE_TMO"
  fi
  local t0 t1 st=0
  t0=$(date +%s.%N)
  timeout -k 5 "$cap" "$BIN/vnpair" ${pairopts[@]+"${pairopts[@]}"} --log "$d/rcv.err" -- \
    /usr/bin/time -f '%U %S %M' -o "$d/snd.time" sh -c "cd '$d/snd' && exec $scmd 2>'$d/snd.err'" -- \
    ${relay[@]+"${relay[@]}"} /usr/bin/time -f '%U %S %M' -o "$d/rcv.time" sh -c "cd '$rdir' && exec $rcmd" \
    >/dev/null 2>"$d/pair.err" || st=$?
  t1=$(date +%s.%N)
  local wall status=ok su=0 ss=0 sm=0 ru=0 rs=0 rm=0
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.3f", b-a}')
  [ -s "$d/snd.time" ] && read -r su ss sm < <(tail -n 1 "$d/snd.time")
  [ -s "$d/rcv.time" ] && read -r ru rs rm < <(tail -n 1 "$d/rcv.time")
  if [ "$st" = 124 ] || [ "$st" = 137 ]; then
    status=timeout; : >"$WORK/capped/$id.${pair/:/}"
  else
    # Every file meant to arrive is there and the same (vennick stores a
    # name in its shown case: File01.Dat, Data.Bin).
    local want=("${files[@]}") got
    [ "$kind" = batch ] && want=("${files[@]:$BATCH_KEPT}")
    for f in "${want[@]}"; do
      got=$(find "$d/rcv/in" -maxdepth 1 -type f -iname "$f" | head -n 1)
      if [ -z "$got" ] || ! cmp -s "$d/snd/$f" "$got"; then status=FAILED; echo "$id $pair round $round: $f did not arrive intact" >&2; fi
    done
    # And every file meant to be skipped was left as it was.
    if [ "$kind" = batch ] && ! stat -c '%n %i %Y %.9Z' "${files[@]/#/$d/rcv/in/}" 2>/dev/null | head -n "$BATCH_KEPT" | cmp -s - "$d/kept.before"; then
      status=FAILED; echo "$id $pair round $round: a file that was already there was received again or changed" >&2
    fi
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$id" "$pair" "$round" "$status" "$wall" \
    "$(awk -v a="$su" -v b="$ss" 'BEGIN{printf "%.2f", a+b}')" "$(awk -v a="$ru" -v b="$rs" 'BEGIN{printf "%.2f", a+b}')" \
    "$sm" "$rm" >"$WORK/res/$id.${pair/:/}.$round"
  printf '   round %s  %-58s %-20s %-8s %8ss\n' "$round" "${C_LABEL[$id]}" "$(pair_name "$pair" "$proto")" "$status" "$wall" >&2
  rm -rf "$d"
}

capped() { [ -e "$WORK/capped/$1.${2/:/}" ]; }

# ---- the rounds ----------------------------------------------------------------
if [ "$REPORT_ONLY" = 0 ]; then
started=$(date +%s)
for round in $(seq "$ROUNDS"); do
  echo "== round $round of $ROUNDS" >&2
  for id in "${CASES[@]}"; do
    [ "${C_KIND[$id]}" = eff ] && continue
    for pair in ${C_PAIRS[$id]}; do
      if capped "$id" "$pair"; then continue; fi
      run_one "$id" "$pair" "$round"
    done
  done
  # The slow-line runs of this round, side by side.
  for id in "${CASES[@]}"; do
    [ "${C_KIND[$id]}" = eff ] || continue
    for pair in ${C_PAIRS[$id]}; do
      if capped "$id" "$pair"; then continue; fi
      while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
      run_one "$id" "$pair" "$round" &
    done
  done
  wait
done
elapsed=$(($(date +%s) - started))
# The raw figures of every run, kept for --report-only.
{
  echo "# elapsed $elapsed"
  echo "# when $(date -u -d "@$started" '+%Y-%m-%d %H:%M UTC')"
  echo "# commit $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$here" diff --quiet HEAD -- src 2>/dev/null || echo ' (with changes to src/)')"
  cat "$WORK/res/"*
} >"$OUT/$NAME.tsv"
fi
elapsed=$(awk '$1 == "#" && $2 == "elapsed" {print $3}' "$OUT/$NAME.tsv")
when=$(sed -n 's/^# when //p' "$OUT/$NAME.tsv")
commit=$(sed -n 's/^# commit //p' "$OUT/$NAME.tsv")
grep -v '^#' "$OUT/$NAME.tsv" >"$WORK/all.tsv" || true

# ---- medians and the table ----------------------------------------------------
# summary: case pair runs ok status wall scpu rcpu srss rrss figure
summary() {
  local id="$1" pair="$2"
  awk -F'\t' -v id="$id" -v pair="$pair" -v bytes="${C_BYTES[$id]}" -v kind="${C_KIND[$id]}" -v bps="$LINE_BPS" '
    function med(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
      return n % 2 ? a[(n+1)/2] : (a[n/2] + a[n/2+1]) / 2
    }
    $1 == id && $2 == pair {
      runs++
      if ($4 == "timeout") to++
      else if ($4 != "ok") bad++
      else { ok++; w[ok] = $5; sc[ok] = $6; rc[ok] = $7; sr[ok] = $8; rr[ok] = $9 }
    }
    END {
      status = "ok"
      if (to) status = "timeout"; else if (bad || !ok) status = "FAILED"
      if (!ok) { printf "%d\t0\t%s\t\t\t\t\t\t\n", runs, status; exit }
      W = med(w, ok); S = med(sc, ok); R = med(rc, ok); SR = med(sr, ok); RR = med(rr, ok)
      if (kind == "eff") fig = sprintf("%.1f", 100 * bytes / (W * bps / 10))
      else if (kind == "batch") fig = sprintf("%.2f", W)
      else { mb = bytes / W / 1e6; fig = sprintf(mb >= 100 ? "%.0f" : mb >= 10 ? "%.1f" : "%.2f", mb) }
      printf "%d\t%d\t%s\t%.2f\t%.2f\t%.2f\t%d\t%d\t%s\n", runs, ok, status, W, S, R, SR, RR, fig
    }' "$WORK/all.tsv"
}
declare -A S_FIG S_STATUS S_SGIB S_RGIB
table="$WORK/table.md"
{
  echo "| Case | Pairing | Runs ok | Median wall (s) | Throughput / efficiency | CPU s (snd / rcv) | CPU s per GiB (snd / rcv) | Peak RSS KiB (snd / rcv) |"
  echo "|---|---|---|---|---|---|---|---|"
  for id in "${CASES[@]}"; do
    for pair in ${C_PAIRS[$id]}; do
      IFS=$'\t' read -r runs ok status wall scpu rcpu srss rrss fig < <(summary "$id" "$pair")
      S_STATUS[$id.$pair]=$status; S_FIG[$id.$pair]=$fig
      name=$(pair_name "$pair" "${C_PROTO[$id]}")
      if [ "$ok" = 0 ]; then
        what="FAILED"; [ "$status" = timeout ] && what="timeout (> ${TMO} s)" && [ "${C_KIND[$id]}" = eff ] && what="timeout (> ${LINE_TMO} s)"
        echo "| ${C_LABEL[$id]} | $name | 0 of $runs | — | **$what** | — | — | — |"
        continue
      fi
      case "${C_KIND[$id]}" in
        tp) result="$fig MB/s"
            S_SGIB[$id.$pair]=$(awk -v c="$scpu" -v b="${C_BYTES[$id]}" 'BEGIN{printf "%.2f", c*1073741824/b}')
            S_RGIB[$id.$pair]=$(awk -v c="$rcpu" -v b="${C_BYTES[$id]}" 'BEGIN{printf "%.2f", c*1073741824/b}')
            pergib="${S_SGIB[$id.$pair]} / ${S_RGIB[$id.$pair]}" ;;
        eff) result="$fig %"; pergib="—" ;;
        batch) result="batch in $fig s"; pergib="—" ;;
      esac
      if [ "$status" != ok ]; then result="**$status in $((runs - ok)) of $runs** (rest: $result)"; fi
      echo "| ${C_LABEL[$id]} | $name | $ok of $runs | $wall | $result | $scpu / $rcpu | $pergib | $srss / $rrss |"
    done
  done
} >"$table"

cpu_model=$(awk -F': *' '/^model name/{print $2; exit}' /proc/cpuinfo)
cores=$(nproc)
machine="$(uname -m), ${cpu_model:-unknown CPU}, $cores cores"
{
  echo "# vennick beside lrzsz"
  echo
  echo "Made $when on $machine; vennick at commit $commit (Release build), $(sz --version 2>&1 | head -n 1)."
  echo "Median of $ROUNDS round(s), rounds interleaved$([ "$QUICK" = 1 ] && echo ", **quick mode: smaller files**"); whole run $((elapsed / 60)) min $((elapsed % 60)) s."
  echo
  echo "- Socketpair cases: one AF_UNIX socketpair between sender and receiver; throughput = file bytes / wall time (MB = 10^6 bytes)."
  echo "  vennick is told a speed of $SPEED bit/s in its exchange file, except in the declared-speed sweep."
  echo "- 115200 bit/s cases: through vnrelay (10 bits a byte, 4 KiB kernel buffers each side), fault seed = round number, the same for every pairing;"
  echo "  efficiency = file bytes / (wall × 11520 bytes/s); up to $JOBS of these run at once (an idle line costs no CPU)."
  echo "- Batch: $BATCH_N files of $BATCH_SIZE bytes, the first $BATCH_KEPT already on the receiving side with the same name, size and date (rz runs with -p)."
  echo "- A run counts only when every file arrived identical (cmp) and every skipped file was left untouched; caps: $TMO s a socketpair run, $LINE_TMO s a 115200 bit/s run."
  echo
  cat "$table"
} >"$OUT/$NAME.md"
cat "$OUT/$NAME.md"

# ---- the plot ------------------------------------------------------------------
# Bars are placed by hand: group g, bar p of P at x = g*(P+1) + p.
pd="$WORK/plot"; mkdir -p "$pd"
panel() {  # panel FILE PAIRS "id|ARRAY|label" ...: writes FILE.dat (x value text bar) and FILE.tics
  local file="$1" pairs="$2"; shift 2
  local g=0 p x v t np group id arr lab
  np=$(wc -w <<<"$pairs")
  : >"$pd/$file.dat"; : >"$pd/$file.tics"
  for group in "$@"; do
    IFS='|' read -r id arr lab <<<"$group"
    local -n val="$arr"
    p=0
    for pair in $pairs; do
      x=$((g * (np + 1) + p))
      if [[ " ${C_PAIRS[$id]} " == *" $pair "* ]]; then
        v="${val[$id.$pair]:-}"; t="$v"
        # A run that failed or hit the cap gets no bar, only its word.
        case "${S_STATUS[$id.$pair]:-FAILED}" in timeout) v=""; t="timeout" ;; FAILED) v=""; t="FAILED" ;; esac
        printf '%s\t%s\t"%s"\t%s\n' "$x" "${v:--1}" "$t" "$p" >>"$pd/$file.dat"
      fi
      p=$((p + 1))
    done
    unset -n val
    printf '"%s" %s\n' "$lab" "$(awk -v g="$g" -v n="$np" 'BEGIN{print g*(n+1) + (n-1)/2}')" >>"$pd/$file.tics"
    g=$((g + 1))
  done
}
panel zsock "$ALL4" "z_sock|S_FIG|Zmodem $(size_name "$Z_BYTES")"
panel yxsock "$ALL4" "y_sock|S_FIG|Ymodem $(size_name "$Y_BYTES")" "x_sock|S_FIG|Xmodem/1K $(size_name "$X_BYTES")"
panel linez "$ALL4" "line_Z_0|S_FIG|clean" "line_Z_100000|S_FIG|1 bad byte in 100,000" "line_Z_10000|S_FIG|1 bad byte in 10,000"
panel liney "$ALL4" "line_Y_0|S_FIG|clean" "line_Y_100000|S_FIG|1 bad byte in 100,000" "line_Y_10000|S_FIG|1 bad byte in 10,000"
for p in Z Y; do
  specs=()
  for s in "${SWEEP_SPEEDS[@]}"; do specs+=("sw_${p}_$s|S_FIG|$s"); done
  panel "sweep$p" "V:L" "${specs[@]}"
done
panel batch "L:L L:V" "batch|S_FIG|$BATCH_N files, $BATCH_KEPT of them skipped"
panel zcpu "$ALL4" "z_sock|S_SGIB|sender" "z_sock|S_RGIB|receiver"
ref_z="${S_FIG[sw_Z_ref.L:L]:-}"; ref_y="${S_FIG[sw_Y_ref.L:L]:-}"
[ "${S_STATUS[sw_Z_ref.L:L]:-}" = ok ] || ref_z=""; [ "${S_STATUS[sw_Y_ref.L:L]:-}" = ok ] || ref_y=""

tics() { local t; t=$(paste -sd, "$pd/$1.tics"); echo "set xtics ($t) nomirror"; }
bars() {  # bars FILE "title0" "title1" ...: one plot clause per bar colour, then the figures
  local f="$pd/$1.dat" i=0 title; shift
  local out="" colours=("#4d4d4d" "#1f77b4" "#6baed6" "#aaaaaa")
  for title in "$@"; do
    out+="'$f' using 1:(\$4==$i && \$2>=0 ? \$2 : 1/0) with boxes lc rgb '${colours[$i]}' title '$title', "
    i=$((i + 1))
  done
  out+="'$f' using 1:(\$2>=0 ? \$2 : LBL):3 with labels offset 0,0.6 font ',8' notitle"
  echo "$out"
}
sock_titles=("lrzsz → lrzsz" "vennick → vennick" "vennick → lrzsz" "lrzsz → vennick")
{
  echo "set terminal pngcairo size 1500,1800 font 'DejaVu Sans,10'"
  echo "set output '$OUT/$NAME.png'"
  echo "set encoding utf8"
  echo "set termoption noenhanced"
  echo "set multiplot layout 4,2 title \"vennick beside lrzsz — $when — $machine\\nmedian of $ROUNDS round(s)$([ "$QUICK" = 1 ] && echo ', quick mode (smaller files)')\" font ',13'"
  echo "set style fill solid 0.9 border -1"
  echo "set boxwidth 0.85"
  echo "set grid ytics"
  echo "set key below horizontal font ',9'"
  echo "set offsets 0.7, 0.7, 0, 0"
  echo "set title 'Zmodem over a socketpair: throughput (MB/s, higher is better)'"
  echo "set ylabel 'MB/s'; set yrange [0:*]; LBL = 0"
  tics zsock
  echo "plot $(bars zsock "${sock_titles[@]}")"
  echo "set title 'Ymodem and Xmodem/1K over a socketpair: throughput (MB/s, higher is better)'"
  tics yxsock
  echo "plot $(bars yxsock "${sock_titles[@]}")"
  echo "set title 'Zmodem $(size_name "$LINE_BYTES") at 115200 bit/s: efficiency (% of the line, higher is better)'"
  echo "set ylabel '%'; set yrange [0:110]; LBL = 0"
  tics linez
  echo "plot $(bars linez 'sz → rz' 'vennick → vennick' 'vennick → rz' 'sz → vennick')"
  echo "set title 'Ymodem $(size_name "$LINE_BYTES") at 115200 bit/s: efficiency (% of the line, higher is better)'"
  tics liney
  echo "plot $(bars liney 'sb → rb' 'vennick → vennick' 'vennick → rb' 'sb → vennick')"
  for p in Z Y; do
    if [ $p = Z ]; then n=Zmodem; r=rz; ref="$ref_z"; lr="sz → rz"; else n=Ymodem; r=rb; ref="$ref_y"; lr="sb → rb"; fi
    echo "set title '$n $(size_name "$SWEEP_BYTES") over a socketpair by the speed vennick is told (MB/s, log scale)'"
    echo "set logscale y; set ylabel 'MB/s'; set yrange [0.01:*]; LBL = 0.015; set xlabel 'line 1 of the exchange file (bit/s)'"
    tics "sweep$p"
    line=""; [ -n "$ref" ] && line=", $ref with lines lw 2 dt 2 lc rgb '#4d4d4d' title '$lr (no such setting): $ref MB/s'"
    echo "plot $(bars "sweep$p" "vennick → $r")$line"
    echo "unset logscale y; unset xlabel"
  done
  echo "set title 'Zmodem batch of $BATCH_N files of $((BATCH_SIZE / 1024)) KiB, $BATCH_KEPT already there (seconds, lower is better)'"
  echo "set ylabel 's'; set yrange [0:*]; LBL = 0"
  tics batch
  echo "plot $(bars batch 'sz → rz -p' 'sz → vennick')"
  echo "set title 'Zmodem $(size_name "$Z_BYTES") over a socketpair: CPU seconds per GiB (lower is better)'"
  echo "set ylabel 's / GiB'"
  tics zcpu
  echo "plot $(bars zcpu "${sock_titles[@]}")"
  echo "unset multiplot"
} >"$pd/plot.gp"
if gnuplot "$pd/plot.gp" 2>"$pd/gnuplot.err"; then
  echo >&2; echo "table: $OUT/$NAME.md  plot: $OUT/$NAME.png  ($((elapsed / 60)) min $((elapsed % 60)) s)" >&2
else
  cat "$pd/gnuplot.err" >&2; echo "side_by_side.sh: the plot failed (table: $OUT/$NAME.md)" >&2; exit 1
fi
