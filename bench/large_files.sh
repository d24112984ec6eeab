#!/usr/bin/env bash
# Files beyond 32 bits with the real peers, one command: a 4.5 GB file by
# Ymodem (vennick -> rb and sb -> vennick) and a file of 4 GiB - 1 bytes, the
# largest Zmodem's 32-bit positions carry, by Zmodem (vennick -> rz and
# sz -> vennick). The files are sparse with data at both ends, so the disk
# needs only what the received copies take (about 4.5 + 4.3 GB at the
# peak; each copy is removed after it is compared). Each case prints
# whether the copy is identical, its date, and the result line vennick
# wrote. Not part of the tests: it moves gigabytes.
#
#   bash bench/large_files.sh [ymodem|zmodem]
source "$(dirname "$0")/lib.sh"
which="${1:-all}"

# big NAME BYTES: a sparse file with 1 MiB of data at its start and end,
# dated at an odd second.
big() {
  make_file "$WORK/head" 1048576
  truncate -s "$2" "$1"
  dd if="$WORK/head" of="$1" conv=notrunc status=none
  dd if="$WORK/head" of="$1" bs=1M oflag=seek_bytes seek=$(($2 - 1048576)) conv=notrunc status=none
  touch -d @1700000003 "$1"
}

# check LABEL SOURCE COPY: identical, same date, removed afterwards.
check() {
  local label="$1" src="$2" got="$3" verdict
  if [ -f "$got" ] && cmp -s "$src" "$got"; then verdict="identical"; else verdict="DIFFERS"; fi
  printf '%-24s %-9s date %s  %s\n' "$label" "$verdict" "$(stat -c %Y "$got" 2>/dev/null || echo -)" \
    "$(tr -d '\r' <"$WORK/rcv/QRVNFILE.\$\$\$" 2>/dev/null | head -n 1; tr -d '\r' <"$WORK/snd/QRVNFILE.\$\$\$" 2>/dev/null | head -n 1)"
  rm -f "$got"
}

run_case() {  # LETTER BYTES
  local letter="$1" bytes="$2" name="big.img"
  fresh; big "$WORK/snd/$name" "$bytes"
  exchange "$WORK/snd" "0\r\n1\r\nD\r\n$letter\r\n$WORK/snd/$name\r\n"
  local peer=rz; [ "$letter" = Y ] && peer=rb
  run_pair "$letter vennick->$peer" "$BIN/vennick" "$peer -q -y"
  check "$letter vennick -> $peer" "$WORK/snd/$name" "$WORK/rcv/$name"

  rm -f "$WORK/snd/QRVNFILE.\$\$\$"
  exchange "$WORK/rcv" "0\r\n1\r\nU\r\n$letter\r\n$WORK/rcv/in/\r\n"
  local sender=sz; [ "$letter" = Y ] && sender=sb
  run_pair "$letter $sender->vennick" "$sender -q $name" "$BIN/vennick"
  check "$letter $sender -> vennick" "$WORK/snd/$name" "$WORK/rcv/in/Big.Img"
  rm -f "$WORK/snd/$name"
}

echo "case                     result    date (source 1700000003)  result line"
if [ "$which" = all ] || [ "$which" = ymodem ]; then run_case Y 4500000000; fi
if [ "$which" = all ] || [ "$which" = zmodem ]; then run_case Z 4294967295; fi
