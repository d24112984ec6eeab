#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus (fuzz/corpus/<target>/) from the same
golden frames the unit tests check byte for byte, so a bounded fuzz run
starts from real headers, subpackets, header blocks and exchange files
instead of having to find them first. Run it again after a golden frame
changes; its output is kept in the repository."""
import binascii
import os
import shutil
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")

ZPAD, ZDLE, ZBIN, ZHEX, ZBIN32 = 0x2A, 0x18, 0x41, 0x42, 0x43
ZRQINIT, ZRINIT, ZSINIT, ZACK, ZFILE, ZSKIP, ZNAK, ZABORT, ZFIN, ZRPOS, ZDATA, ZEOF = range(12)
ZCRCE, ZCRCG, ZCRCQ, ZCRCW = 0x68, 0x69, 0x6A, 0x6B
CAN = 0x18


def crc16(data):
    return binascii.crc_hqx(bytes(data), 0)


def escape(data):
    out = bytearray()
    for b in data:
        if b in (ZDLE, 0x10, 0x90, 0x11, 0x91, 0x13, 0x93) or (b & 0x7F) == 0x0D:
            out += bytes([ZDLE, b ^ 0x40])
        else:
            out.append(b)
    return bytes(out)


def hex_header(kind, pos=(0, 0, 0, 0)):
    body = bytes([kind, *pos])
    c = crc16(body)
    text = (body + bytes([c >> 8, c & 0xFF])).hex().encode()
    tail = b"\r\n" + (b"" if kind in (ZACK, ZFIN) else b"\x11")
    return b"**\x18B" + text + tail


def bin_header(kind, pos=(0, 0, 0, 0), crc32=False):
    body = bytes([kind, *pos])
    if crc32:
        c = zlib.crc32(body)
        return bytes([ZPAD, ZDLE, ZBIN32]) + escape(body + c.to_bytes(4, "little"))
    c = crc16(body)
    return bytes([ZPAD, ZDLE, ZBIN]) + escape(body + bytes([c >> 8, c & 0xFF]))


def subpacket(data, end, crc32=False):
    if crc32:
        c = zlib.crc32(bytes(data) + bytes([end]))
        check = c.to_bytes(4, "little")
    else:
        c = crc16(bytes(data) + bytes([end]))
        check = bytes([c >> 8, c & 0xFF])
    return escape(data) + bytes([ZDLE, end]) + escape(check)


def pos(n):
    return tuple(n.to_bytes(4, "little"))


def write(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def zwire():
    info = b"readme.txt\x00" + b"1234 14327262241 100644\x00"
    payload = bytes(range(256)) * 2
    # Two set-up bytes lead each input: chunk size, CRC mode, carrier at the
    # end (first), answer limit, stray budget, side (second).
    for setup, crc32 in ((b"\x07\x41", False), (b"\x87\x41", True), (b"\x00\xff", True)):
        tag = "32" if crc32 else "16"
        write("fuzz_zwire", f"hex_rinit_{tag}", setup + hex_header(ZRINIT, (0, 0, 0, 0x23)))
        write("fuzz_zwire", f"hex_rpos_{tag}", setup + hex_header(ZRPOS, pos(4096)))
        write("fuzz_zwire", f"file_offer_{tag}",
              setup + bin_header(ZFILE, crc32=crc32) + subpacket(info, ZCRCW, crc32))
        write("fuzz_zwire", f"data_frame_{tag}",
              setup + bin_header(ZDATA, pos(0), crc32) + subpacket(payload, ZCRCG, crc32)
              + subpacket(payload[:100], ZCRCE, crc32) + bin_header(ZEOF, pos(612), crc32))
        write("fuzz_zwire", f"noise_then_header_{tag}",
              setup + b"\x98\x6b rz\r" + b"*" * 5 + bin_header(ZRPOS, pos(1024), crc32))
        write("fuzz_zwire", f"cancel_{tag}", setup + bytes([CAN] * 8 + [0x08] * 8))
        write("fuzz_zwire", f"fin_{tag}", setup + hex_header(ZFIN) + b"OO")


def zfileinfo():
    seeds = {
        "plain": b"README.TXT\x00100 17 100400\x00",
        "space": b"my file.txt\x005 17\x00",
        "dotdot": b"../../etc/passwd\x001 1\x00",
        "backslashes": b"..\\..\\win\\x.zip\x00",
        "full": b"photo.jpg\x003000000 14327262241 100644 0 3 3000000\x00",
        "no_nul": b"abc.def",
        "utf8": "bär.txt".encode() + b"\x0042 14327262241 100644\x00",
        "big": b"big.iso\x004294967295 14327262241 100644\x00",
    }
    for name, data in seeds.items():
        write("fuzz_zfileinfo", name, data)


def headerblock():
    def block(body):
        return (body + bytes(128))[:128]
    write("fuzz_headerblock", "plain", block(b"readme.txt\x001234 14327262241 100644\x00"))
    write("fuzz_headerblock", "length_only", block(b"a.bin\x00123456789\x00"))
    write("fuzz_headerblock", "end_of_batch", block(b""))
    write("fuzz_headerblock", "path", block(b"dir/sub/file.txt\x0099 0\x00"))
    write("fuzz_headerblock", "long_name", block(b"n" * 120 + b"\x001\x00"))


def exchange_file():
    write("fuzz_exchange_file", "upload_z", b"115200\r\n1\r\nU\r\nZ\r\n/srv/up/\r\n")
    write("fuzz_exchange_file", "download_y", b"38400\n2\nD\nY\n/srv/a.zip\n/srv/b.txt\n")
    write("fuzz_exchange_file", "upload_x", b"0\r\n1\r\nU\r\nX\r\n/srv/up/file.bin\r\n\x1a")
    write("fuzz_exchange_file", "speed_huge", b"4000000000\r\n1\r\nD\r\nG\r\n/x\r\n")


def telnet():
    write("fuzz_telnet", "data_ff", b"ab\xff\xffcd")
    write("fuzz_telnet", "commands", b"x\xff\xf1y\xff\xfb\x01z\xff\xfd\x18")
    write("fuzz_telnet", "subneg", b"\xff\xfa\x18\x00xterm\xff\xf0data")
    write("fuzz_telnet", "naws_ff", b"\xff\xfa\x1f\x00\xff\xff\x00\x18\xff\xf0q")


if __name__ == "__main__":
    shutil.rmtree(OUT, ignore_errors=True)
    zwire()
    zfileinfo()
    headerblock()
    exchange_file()
    telnet()
