#!/usr/bin/env python3
"""Chaos run: many random sessions of vennick through the fault-injecting
relay, each checked against what a host must be able to trust afterwards.

  chaos.py [--jobs J] [--keep] [SESSIONS [SEED]]   a seeded run
  chaos.py --one SESSION_SEED [--keep]             one session again, told in full
  chaos.py --nodes N [--seed S]                    N lines at once at 115200 bit/s with noise

Each session is drawn from its own seed: protocol (X 1 Q Y G Z), direction
(vennick sends or receives), peer (a second vennick, lrzsz, zmodem.js), line
(socketpair, or vennick on a pty it controls), speed, delay each way, noise,
dropped bytes, small buffers, and at most one event (the caller stops
reading for a while or for good, the line drops, the host sends SIGTERM),
files (empty, small, block-sized, large, colliding and unusable names) and,
for uploads, files already in the upload directory.

The checks are about never lying, never losing and never hanging, not about
completing: a session the line or the event legitimately defeats passes as
long as every check holds. Every failure prints its session seed and the
command that replays it.

Environment: VENNICK_BIN (folder with vennick and vnrelay; default build/),
VENNICK_CHAOS_BOUND (seconds a session may take beyond its expected
transfer time; default 180: a stop-and-wait sender facing a receiver that answers only now and then may legitimately take its ten tries of ten seconds more than once).
"""
import argparse
import collections
import hashlib
import os
import random
import shutil
import signal
import socket
import sys
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BIN = os.environ.get("VENNICK_BIN", os.path.join(ROOT, "build"))
VENNICK = os.path.join(BIN, "vennick")
VNRELAY = os.path.join(BIN, "vnrelay")
JS_DIR = os.path.join(ROOT, "tests", "peers", "zmodemjs")
HAVE_JS = os.path.isdir(os.path.join(JS_DIR, "node_modules", "zmodem.js")) and shutil.which("node")
HAVE_LRZSZ = all(shutil.which(p) for p in ("sz", "rz", "sb", "rb", "sx", "rx"))
XF = "QRVNFILE.$$$"
BOUND = float(os.environ.get("VENNICK_CHAOS_BOUND", "180"))
# After SIGTERM the results must be in within a few seconds; after the
# line is gone, the same.
SIGTERM_BOUND = 10.0
HANGUP_BOUND = 15.0
NEVER = None

SINGLE = "X1Q"
NAMES = ["report.doc", "data.bin", "notes.txt", "photo.jpg", "archive.zip", "UPPER.TXT", "Mixed.Case.Dat",
         "with space.txt", "x" * 60 + ".bin", "readme"]
UNUSABLE = ["drive:", "folder\\", "c:\\"]


def replay_cmd(seed):
    return "bash tests/chaos.sh --one %d" % seed


# ------------------------------------------------------------------ plan


def pick(rng, weighted):
    total = sum(w for _, w in weighted)
    x = rng.uniform(0, total)
    for v, w in weighted:
        x -= w
        if x <= 0:
            return v
    return weighted[-1][0]


def peers_for(letter, sends):
    """Peer choices when vennick sends (the peer receives) or receives."""
    out = [("vennick", 3)]
    if HAVE_LRZSZ:
        if sends:
            out += {"X": [("rx", 1), ("rx-c", 1)], "1": [("rx-c", 2)], "Q": [("rx-c", 2)],
                    "Y": [("rb", 3)], "G": [("rb", 3)], "Z": [("rz", 3)]}[letter]
        else:
            out += {"X": [("sx", 2)], "1": [("sx-k", 2)], "Q": [], "Y": [("sb", 3)], "G": [("sb", 3)],
                    "Z": [("sz", 3)]}[letter]
    if HAVE_JS and letter == "Z":
        out.append(("zmodemjs", 2))
    return out


def plan_session(seed):
    rng = random.Random(seed)
    p = {"seed": seed}
    p["letter"] = pick(rng, [("X", 1), ("1", 1), ("Q", 1), ("Y", 1.3), ("G", 1.3), ("Z", 2.5)])
    p["sends"] = rng.random() < 0.5  # vennick sends (a download)
    p["peer"] = pick(rng, peers_for(p["letter"], p["sends"]))
    p["pty"] = rng.random() < 0.3
    p["bps"] = pick(rng, [(0, 5), (115200, 2), (38400, 0.5), (1000000, 1.5)])
    sym = rng.random() < 0.5
    d1 = pick(rng, [(0, 4), (20, 1), (50, 1), (150, 1), (300, 0.7)])
    d2 = d1 if sym else pick(rng, [(0, 4), (20, 1), (50, 1), (150, 1), (300, 0.7)])
    p["delay_to"], p["delay_from"] = d1, d2  # to the peer, from the peer
    p["corrupt"] = pick(rng, [(0, 5), (100000, 1), (20000, 1), (10000, 1), (1000, 0.7)])
    p["drop"] = pick(rng, [(0, 8), (50000, 1), (10000, 0.6)])
    p["buffer"] = pick(rng, [(0, 5), (512, 1), (4096, 1)])
    if p["peer"] == "zmodemjs":
        # zmodem.js does no error recovery of its own.
        p["corrupt"] = p["drop"] = 0
    single = p["letter"] in SINGLE
    # Files.
    nfiles = 1 if single else pick(rng, [(1, 3), (2, 2), (3, 2)])
    slow = p["bps"] and p["bps"] < 1000000
    files = []
    used = set()
    for i in range(nfiles):
        kind = pick(rng, [("empty", 1), ("small", 3), ("blocks", 1.5), ("medium", 3), ("large", 0 if slow else 1.2),
                          ("huge", 0.25 if (not p["bps"] and not single and not p["delay_to"] and not p["corrupt"]
                                            and not p["drop"]) else 0)])
        size = {"empty": 0, "small": rng.randint(1, 3000), "blocks": 128 * rng.randint(1, 64),
                "medium": rng.randint(3001, 60000 if slow else 250000), "large": rng.randint(1000000, 3000000),
                "huge": 100000000 + rng.randint(0, 99999)}[kind]
        size = min(size, size_cap(p)) if kind != "huge" else size
        if kind == "empty" and single:
            size = rng.randint(1, 500)  # an empty Xmodem file says nothing
        name = rng.choice(NAMES)
        sub = ""
        if files and rng.random() < 0.3:
            # A name that lands on an earlier one once stored (case, or both unusable).
            prev = rng.choice(files)["name"]
            name = prev.swapcase() if rng.random() < 0.7 or prev not in UNUSABLE else rng.choice(UNUSABLE)
        elif not single and rng.random() < 0.1:
            name = rng.choice(UNUSABLE)
        while (sub + name).lower() in used:
            sub = "d%d/" % (len(used) + 1)
        if name.lower() in {f["name"].lower() for f in files} and not sub:
            sub = "d%d/" % (i + 1)
        used.add((sub + name).lower())
        files.append({"name": name, "sub": sub, "size": size, "fill": rng.getrandbits(32)})
    p["files"] = files
    # Sources go by base name: lrzsz sends the base name, so put each in its
    # own folder when names collide.
    # Files already in the receiving side's upload folder (only when that is vennick).
    p["existing"] = []
    receiver_is_vennick = (not p["sends"]) or p["peer"] == "vennick"
    if receiver_is_vennick and rng.random() < 0.45:
        for f in files:
            r = rng.random()
            if r < 0.35:
                continue
            if single:
                name = f["name"]
            else:
                name = rng.choice([f["name"], f["name"].swapcase(), f["name"].lower(), f["name"].title()])
            how = rng.choice(["other", "prefix", "same"])
            p["existing"].append({"name": name, "how": how, "of": f["name"], "fill": rng.getrandbits(32),
                                  "size": rng.randint(0, 5000)})
        if rng.random() < 0.5:
            p["existing"].append({"name": "unrelated.dat", "how": "other", "of": None, "fill": rng.getrandbits(32),
                                  "size": rng.randint(1, 3000)})
    # Sender names sent with their folder (sz -f): the receiver must keep
    # them inside its folder.
    p["fullpath"] = (not p["sends"]) and p["peer"] in ("sz", "sb") and rng.random() < 0.15
    # One event at most.
    total = sum(f["size"] for f in files)
    p["event"] = pick(rng, [(None, 6), ("stall", 0.8), ("stall-forever", 0.5), ("hangup", 1.2), ("sigterm", 1.2)])
    data_to_peer = p["sends"]
    p["event_way"] = "to" if data_to_peer else "from"
    if p["event"] in ("stall", "stall-forever"):
        p["event_way"] = "to"  # the caller stops reading
        p["event_at"] = rng.randint(0, total + 2000) if data_to_peer else rng.randint(0, 300)
        p["stall_ms"] = rng.randint(500, 20000) if p["event"] == "stall" else 0
    elif p["event"] == "hangup":
        p["event_way"] = rng.choice(["to", "from"])
        main = (p["event_way"] == "to") == data_to_peer
        p["event_at"] = rng.randint(0, total + 3000) if main else rng.randint(0, 400)
    elif p["event"] == "sigterm":
        p["event_at"] = round(rng.uniform(0.05, max(0.1, min(6.0, estimate(p) * 0.8))), 3)
    return p


def acknowledged(p):
    """Whether every block waits for its answer: the Xmodem and Ymodem
    letters, and the streaming ones when vennick sends to lrzsz's rx or rb,
    which ask with 'C', not 'G', so the sender acknowledges block by block."""
    return p["letter"] in "X1Y" or (p["letter"] in "QG" and p["sends"] and p["peer"] in ("rx", "rx-c", "rb"))


def size_cap(p):
    """The most a file may hold for about 40 seconds of transfer on this
    line: a stop-and-wait protocol pays a round trip a block."""
    rate = p["bps"] / 10.0 if p["bps"] else 5e6
    rtt = (p["delay_to"] + p["delay_from"]) / 1000.0
    block = 128 if p["letter"] == "X" else 1024
    if acknowledged(p) and rtt:
        rate = min(rate, block / rtt)
    if p["corrupt"] == 1000:
        rate = min(rate, 4000)
    return max(3000, int(rate * 40))


def estimate(p):
    """Seconds the transfer may take on this line, generously."""
    total = sum(f["size"] for f in p["files"])
    t = total * 10.0 / p["bps"] * 1.3 if p["bps"] else total / 2.0e6
    rtt = (p["delay_to"] + p["delay_from"]) / 1000.0
    if acknowledged(p):
        block = 128 if p["letter"] == "X" else 1024
        t += sum(f["size"] // block + 2 for f in p["files"]) * rtt
    if p["corrupt"] and p["corrupt"] <= 10000:
        t *= 3
    return t + 3 * len(p["files"]) + 10 * rtt


def bound_estimate(p):
    """The expected time the bound allows for: as estimate(), and on a
    damaging line a stop-and-wait sender may fall back to 128-byte blocks
    (lrzsz does, for good) and every lost byte may cost a ten-second
    timeout."""
    t = estimate(p)
    total = sum(f["size"] for f in p["files"])
    if acknowledged(p) and (p["corrupt"] or p["drop"]):
        t += sum(f["size"] // 128 + 2 for f in p["files"]) * (p["delay_to"] + p["delay_from"]) / 1000.0
    if p["drop"]:
        t += 10.0 * total / p["drop"]
    if p["corrupt"]:
        t += 2.0 * total / p["corrupt"]
    return t


def describe(p):
    ev = p["event"] or "none"
    if p["event"] in ("stall", "stall-forever", "hangup"):
        ev += "@%s:%d" % (p["event_way"], p["event_at"]) + (" %dms" % p["stall_ms"] if p.get("stall_ms") else "")
    elif p["event"] == "sigterm":
        ev += "@%.2fs" % p["event_at"]
    files = ",".join("%s%s=%d" % (f["sub"], f["name"], f["size"]) for f in p["files"])
    return ("%s %s peer=%s line=%s bps=%s delay=%d/%d corrupt=1/%s drop=1/%s buffer=%s event=%s files=[%s]%s%s" % (
        p["letter"], "vennick-sends" if p["sends"] else "vennick-receives", p["peer"], "pty" if p["pty"] else "socket",
        p["bps"] or "max", p["delay_to"], p["delay_from"], p["corrupt"] or "-", p["drop"] or "-", p["buffer"] or "-",
        ev, files, " existing=%d" % len(p["existing"]) if p["existing"] else "", " full-paths" if p["fullpath"] else ""))


# ------------------------------------------------------------------ files


def content(size, fill):
    return random.Random(fill).randbytes(size) if size < 10000000 else big_content(size, fill)


def big_content(size, fill):
    block = random.Random(fill).randbytes(1 << 20)
    reps = size // len(block) + 1
    return (block * reps)[:size]


# Every source file's date: fixed, with an odd second, so that dates are
# compared to the second and never by the moment the files were written.
SOURCE_DATE = 1765000001


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def snapshot(top, skip=()):
    """{relative path: sha1} of every file under top (except the skipped)."""
    out = {}
    for d, dirs, names in os.walk(top):
        for n in names + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
            full = os.path.join(d, n)
            rel = os.path.relpath(full, top)
            if any(rel == s or rel.startswith(s + "/") for s in skip):
                continue
            try:
                with open(full, "rb") as f:
                    out[rel] = hashlib.sha1(f.read()).hexdigest()
            except OSError:
                out[rel] = "?"
    return out


def xmodem_copy(got, src):
    """A single-file Xmodem copy: the source, then padding up to a block
    (Ctrl-Z; anything else is noted by the caller through pad_junk)."""
    if got == src:
        return True
    if len(got) < len(src) or got[:len(src)] != src:
        return False
    tail = got[len(src):]
    return len(tail) < 1024 and len(got) % 128 == 0


def pad_junk(got, src):
    return len(got) > len(src) and got[len(src):].strip(b"\x1a") != b""


def same_copy(got, src, letter):
    return xmodem_copy(got, src) if letter in SINGLE else got == src


# ------------------------------------------------------------------ session


class Session:
    def __init__(self, plan, keep=False):
        self.p = plan
        self.keep = keep
        self.problems = []  # (class, text)
        self.notes = []

    def bad(self, cls, text):
        self.problems.append((cls, text))

    # Layout: <root>/host is vennick's folder (exchange file, up/ for
    # uploads, files/ for downloads); <root>/caller is the peer's.
    def setup(self):
        p = self.p
        self.root = tempfile.mkdtemp(prefix="vn-chaos-%d-" % p["seed"])
        self.host = os.path.join(self.root, "host")
        self.caller = os.path.join(self.root, "caller")
        os.makedirs(self.host)
        os.makedirs(self.caller)
        self.sources = []  # (name, path, bytes)
        src_dir = os.path.join(self.host, "files") if p["sends"] else os.path.join(self.caller, "src")
        for f in p["files"]:
            data = content(f["size"], f["fill"])
            path = os.path.join(src_dir, f["sub"], f["name"])
            write(path, data)
            os.utime(path, (SOURCE_DATE, SOURCE_DATE))
            self.sources.append((f["name"], path, data))
        self.letter = p["letter"]
        single = self.letter in SINGLE
        # The receiving side.
        recv_root = self.caller if p["sends"] else self.host
        self.updir = os.path.join(recv_root, "up")
        os.makedirs(self.updir)
        self.target = os.path.join(self.updir, p["files"][0]["name"]) if single else self.updir + "/"
        for e in p["existing"]:
            of = next((s for s in self.sources if s[0] == e["of"]), None)
            if e["how"] == "prefix" and of:
                data = of[2][:min(len(of[2]), e["size"])]
            elif e["how"] == "same" and of:
                data = of[2]
            else:
                data = content(e["size"], e["fill"])
            write(os.path.join(self.updir, e["name"]), data)
            # A partial or a copy carries its source's date, as one left by
            # an earlier transfer does, and may be resumed or skipped. An
            # unrelated file of the same name shares that date only when it
            # is longer (a Zmodem receiver then writes the file anew beside
            # it); a shorter one with that date would be a partial by every
            # Zmodem receiver's rule and be resumed, so it gets a date of
            # its own (and is skipped).
            shares = of and (e["how"] in ("prefix", "same") or len(data) > len(of[2]))
            date = SOURCE_DATE if shares else SOURCE_DATE - 86400
            os.utime(os.path.join(self.updir, e["name"]), (date, date))
        self.existing_before = {n: read(os.path.join(self.updir, n)) for n in os.listdir(self.updir)}
        speed = str(p["bps"] or 115200)
        recv_xf = "%s\r\n1\r\nU\r\n%s\r\n%s\r\n" % (speed, self.letter, self.target)
        send_xf = "%s\r\n1\r\nD\r\n%s\r\n" % (speed, self.letter) + "".join(s[1] + "\r\n" for s in self.sources)
        self.send_list = [s[1] for s in self.sources]
        write(os.path.join(self.host, XF), (send_xf if p["sends"] else recv_xf).encode("latin-1"))
        self.peer_argv = self.peer_command()
        if p["peer"] == "vennick":
            write(os.path.join(self.caller, XF), (recv_xf if p["sends"] else send_xf).encode("latin-1"))
        self.host_before = snapshot(self.host, skip=(XF, "up"))
        self.caller_before = snapshot(self.caller, skip=(XF, "up"))

    def peer_command(self):
        p = self.p
        peer = p["peer"]
        if peer == "vennick":
            if p.get("time_peer") and shutil.which("time") and os.path.exists("/usr/bin/time"):
                return ["/usr/bin/time", "-q", "-o", os.path.join(self.root, "peer.time"), "-f", "%U %S", VENNICK]
            return [VENNICK]
        if p["sends"]:
            # rx takes no path with folders: it writes in its own folder.
            got = p["files"][0]["name"].replace("'", "")
            return {"rx": ["sh", "-c", "cd up && exec rx -q '%s'" % got],
                    "rx-c": ["sh", "-c", "cd up && exec rx -q -c '%s'" % got], "rb": ["sh", "-c", "cd up && exec rb -q"],
                    "rz": ["sh", "-c", "cd up && exec rz -q"],
                    "zmodemjs": ["node", os.path.join(JS_DIR, "peer.js"), "receive", self.updir]}[peer]
        if p["fullpath"]:
            # Names sent with their folders (sz -f), every one leading out of
            # the receiver's folder.
            cwd = os.path.join(self.caller, "src", "sub")
            os.makedirs(cwd, exist_ok=True)
            paths = [os.path.relpath(s[1], cwd) for s in self.sources]
            return ["sh", "-c", 'cd src/sub && exec %s -q -f "$@"' % peer, "sh"] + paths
        base = {"sx": ["sx", "-q"], "sx-k": ["sx", "-q", "-k"], "sb": ["sb", "-q"], "sz": ["sz", "-q"],
                "zmodemjs": ["node", os.path.join(JS_DIR, "peer.js"), "send"]}[peer]
        return base + [s[1] for s in self.sources]

    def relay_argv(self):
        p = self.p
        a = [VNRELAY, "--seed", str(p["seed"] % 1000000007)]
        if p["bps"]:
            a += ["--bps", str(p["bps"])]
        if p["corrupt"]:
            a += ["--corrupt", str(p["corrupt"])]
        if p["drop"]:
            a += ["--drop", str(p["drop"])]
        if p["delay_to"]:
            a += ["--delay-to", str(p["delay_to"])]
        if p["delay_from"]:
            a += ["--delay-from", str(p["delay_from"])]
        if p["buffer"]:
            a += ["--buffer", str(p["buffer"])]
        ev = p["event"]
        if ev in ("stall", "stall-forever"):
            a += ["--stall-" + p["event_way"], "%d%s" % (p["event_at"], ":%d" % p["stall_ms"] if p["stall_ms"] else "")]
        elif ev == "hangup":
            a += ["--hangup-" + p["event_way"], str(p["event_at"])]
        return a + ["--"] + self.peer_argv

    def run(self):
        p = self.p
        env = dict(os.environ, TZ="UTC")
        env.pop("VENNICK_COM1", None)
        env["NODE_PATH"] = os.path.join(JS_DIR, "node_modules")
        self.vn_err = open(os.path.join(self.root, "vennick.err"), "wb")
        self.relay_err = open(os.path.join(self.root, "relay.err"), "wb")
        slave = None
        master_hold = None
        if p["pty"]:
            master, slave = os.openpty()
            mode = termios.tcgetattr(slave)
            # Raw, but with settings vennick does not choose itself, so that
            # a line left unrestored shows.
            mode[0] = termios.IGNBRK  # iflag
            mode[1] = 0  # oflag
            mode[2] = (mode[2] & ~(termios.CSIZE | termios.PARENB)) | termios.CS8 | termios.CREAD
            mode[3] = termios.ECHOKE | termios.ECHOCTL  # lflag
            mode[6][termios.VMIN] = 0
            mode[6][termios.VTIME] = 7
            termios.tcsetattr(slave, termios.TCSANOW, mode)
            self.mode_before = termios.tcgetattr(slave)
            vn_end, relay_end = slave, master
            # Held until the relay ends: the modes stay readable from the
            # slave after vennick ends, and vennick still sees the line drop
            # (within a poll period) when the relay goes.
            master_hold = os.dup(master)
            vn_argv = ["setsid", "-c", VENNICK]
        else:
            a, b = socket.socketpair()
            if p["buffer"]:
                for s in (a, b):
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, p["buffer"])
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, p["buffer"])
            vn_end, relay_end = a.detach(), b.detach()
            vn_argv = [VENNICK]
        import subprocess
        t0 = time.monotonic()
        self.t0 = t0
        vn = subprocess.Popen(vn_argv, cwd=self.host, stdin=vn_end, stdout=vn_end, stderr=self.vn_err, env=env,
                              start_new_session=not p["pty"], close_fds=True)
        relay = subprocess.Popen(self.relay_argv(), cwd=self.caller, stdin=relay_end, stdout=subprocess.DEVNULL,
                                 stderr=self.relay_err, env=env, start_new_session=True, close_fds=True)
        os.close(relay_end)
        if not p["pty"]:
            os.close(vn_end)
        deadline = t0 + BOUND + 3 * estimate(p) + (bound_estimate(p) - estimate(p))
        self.bound = deadline - t0
        vn_exit = relay_exit = term_at = None
        vn_status = relay_status = None
        killed_vn = killed_relay = False
        self.mode_after = None
        while True:
            now = time.monotonic()
            if vn_exit is None:
                pid, status, ru = os.wait4(vn.pid, os.WNOHANG)
                if pid:
                    vn_exit, vn_status, self.vn_ru = now, status, ru
                    if slave is not None:
                        try:
                            self.mode_after = termios.tcgetattr(slave)
                        except termios.error:
                            self.mode_after = None
                        os.close(slave)
                        slave = None
            if relay_exit is None:
                pid, status, ru = os.wait4(relay.pid, os.WNOHANG)
                if pid:
                    relay_exit, relay_status, self.relay_ru = now, status, ru
                    if master_hold is not None:
                        os.close(master_hold)
                        master_hold = None
            if vn_exit is not None and relay_exit is not None:
                break
            if vn_exit is None:
                if p["event"] == "sigterm" and term_at is None and now - t0 >= p["event_at"]:
                    os.kill(vn.pid, signal.SIGTERM)
                    term_at = now
                limit = deadline
                if term_at is not None:
                    limit = min(limit, term_at + SIGTERM_BOUND + 20)
                if relay_exit is not None:
                    limit = min(limit, relay_exit + HANGUP_BOUND + 20)
                if now >= limit:
                    os.killpg(vn.pid, signal.SIGKILL)
                    killed_vn = True
                    vn.pid and os.waitpid(vn.pid, 0)
                    vn_exit, vn_status = now, -9
                    if slave is not None:
                        os.close(slave)
                        slave = None
                    continue
            elif relay_exit is None:
                # The peer gets a while after vennick ended; a second vennick
                # must notice the line gone like the first.
                grace = HANGUP_BOUND + 5
                if now >= vn_exit + grace:
                    os.killpg(relay.pid, signal.SIGKILL)
                    killed_relay = True
                    os.waitpid(relay.pid, 0)
                    relay_exit, relay_status = now, -9
                    if master_hold is not None:
                        os.close(master_hold)
                        master_hold = None
                    continue
            time.sleep(0.02)
        self.vn_err.close()
        self.relay_err.close()
        self.elapsed = vn_exit - t0
        self.killed_vn, self.killed_relay = killed_vn, killed_relay
        self.vn_status, self.relay_status = vn_status, relay_status
        self.term_at = term_at and term_at - t0
        self.relay_exit = relay_exit - t0
        self.vn_exit = vn_exit - t0
        self.relay_text = (read(os.path.join(self.root, "relay.err")) or b"").decode("latin-1")

    # ---------------------------------------------------------- checks

    def check(self):
        p = self.p
        # Never hang.
        if self.killed_vn:
            if self.term_at is not None and self.vn_exit >= self.term_at + SIGTERM_BOUND:
                self.bad("hang-after-sigterm", "vennick did not end within %.0f s of SIGTERM (killed at %.0f s)" % (
                    SIGTERM_BOUND, self.vn_exit))
            elif self.relay_exit < self.vn_exit - HANGUP_BOUND:
                self.bad("hang-after-hangup", "vennick ran on %.0f s after the line was gone (killed)" % (
                    self.vn_exit - self.relay_exit))
            else:
                self.bad("hang", "vennick did not end within %.0f s (killed)" % self.bound)
        else:
            if self.term_at is not None and self.vn_exit > self.term_at + SIGTERM_BOUND:
                self.bad("slow-sigterm", "vennick ended %.1f s after SIGTERM" % (self.vn_exit - self.term_at))
            if self.relay_exit < self.vn_exit - HANGUP_BOUND:
                self.bad("slow-hangup", "vennick ended %.1f s after the line was gone" % (self.vn_exit - self.relay_exit))
            st = self.vn_status
            if os.WIFSIGNALED(st):
                self.bad("crash", "vennick ended by signal %d" % os.WTERMSIG(st))
            elif os.WEXITSTATUS(st) != 0:
                self.bad("exit-status", "vennick exit status %d" % os.WEXITSTATUS(st))
        if p["peer"] == "vennick" and self.killed_relay:
            self.bad("peer-hang", "the peer vennick ran on %.0f s after the first ended (killed)" % (HANGUP_BOUND + 5))
        if p["peer"] == "vennick" and not self.killed_relay and "vnrelay" in self.relay_text:
            pass
        # The line restored.
        # (A line that was gone before vennick ended cannot be set any more.)
        if p["pty"] and not self.killed_vn and self.relay_exit >= self.vn_exit:
            if self.mode_after is None:
                self.bad("terminal", "the line's modes could not be read after the session")
            elif self.mode_after[:4] != self.mode_before[:4] or self.mode_after[6] != self.mode_before[6]:
                self.bad("terminal", "line modes not restored: before %s after %s" % (
                    self.mode_before[:4], self.mode_after[:4]))
        # Both vennicks' exchange files and folders.
        host_xf = read(os.path.join(self.host, XF))
        if p["sends"]:
            self.check_sender(host_xf, "vennick", self.host, self.host_before)
            if p["peer"] == "vennick":
                self.check_receiver(read(os.path.join(self.caller, XF)), "peer vennick", self.caller,
                                    self.caller_before)
        else:
            self.check_receiver(host_xf, "vennick", self.host, self.host_before)
            if p["peer"] == "vennick":
                self.check_sender(read(os.path.join(self.caller, XF)), "peer vennick", self.caller,
                                  self.caller_before)

        self.check_complete(host_xf)

    def clean(self):
        """No fault that may legitimately defeat a transfer: no noise, no
        event, no names that collide or cannot be used, nothing there before."""
        p = self.p
        names = [f["name"].lower() for f in p["files"]]
        return (not p["corrupt"] and not p["drop"] and not p["event"] and not p["existing"] and not p["fullpath"]
                and len(set(names)) == len(names) and not any(f["name"] in UNUSABLE for f in p["files"]))

    def check_complete(self, host_xf):
        # Beyond the invariants: on a line that only delays, slows or
        # buffers, every file must arrive and be reported.
        if not self.clean() or self.problems:
            return
        missing = [os.path.basename(s[1]) for s in self.sources if not self.arrived(s[2])]
        text = (host_xf or b"").decode("latin-1")
        unlisted = [os.path.basename(s[1]) for s in self.sources
                    if not any(os.path.basename(ln.rpartition(",")[0]).lower() == s[0].lower()
                               for ln in text.split("\r\n"))]
        if missing or unlisted:
            self.bad("incomplete-clean", "on a line without noise or events: %s%s" % (
                "not arrived: %s" % ", ".join(missing) if missing else "",
                ("; " if missing else "") + "not reported by vennick: %s" % ", ".join(unlisted) if unlisted else ""))

    def lines(self, xf, who):
        if xf is None:
            self.bad("exchange-file", "%s: %s is missing" % (who, XF))
            return None
        text = xf.decode("latin-1")
        if text and not text.endswith("\r\n"):
            self.bad("exchange-file", "%s: %s does not end with CR LF: %r" % (who, XF, text[-40:]))
        body = text[:-2] if text.endswith("\r\n") else text
        out = body.split("\r\n") if body else []
        if any("\n" in x or "\r" in x for x in out):
            self.bad("exchange-file", "%s: %s has bare line ends: %r" % (who, XF, text[:200]))
        return out

    def check_sender(self, xf, who, top, before):
        p = self.p
        lines = self.lines(xf, who)
        if lines is None:
            if not self.killed_vn:
                pass
            return
        seen = []
        for ln in lines:
            path, sep, size = ln.rpartition(",")
            if not sep or not size.lstrip("-").isdigit() or path not in self.send_list:
                self.bad("exchange-file", "%s: malformed send result line %r" % (who, ln))
                continue
            if path in seen:
                self.bad("exchange-file", "%s: %s reported twice" % (who, path))
            seen.append(path)
            data = read(path)
            if data is None or int(size) != len(data):
                self.bad("size-mismatch", "%s: line %r, file on disk %s bytes" % (who, ln, None if data is None else len(data)))
            # Whatever vennick says it sent must be at the other side,
            # unless a later file of the batch with the same name (once
            # stored) took its place there.
            later = [x for x in self.send_list[self.send_list.index(path) + 1:]
                     if os.path.basename(x).lower() == os.path.basename(path).lower()]
            if later:
                self.notes.append("%s: %s may be replaced by a later file of its name" % (who, path))
            elif data is not None and not self.arrived(data):
                self.bad("false-success", "%s: reported %s sent (%d bytes), no intact copy arrived" % (
                    who, os.path.basename(path), len(data)))
        order = [x for x in self.send_list if x in seen]
        if order != seen:
            self.bad("exchange-file", "%s: result lines out of list order" % who)
        if self.letter in "X1" and len(seen) > 1:
            self.bad("exchange-file", "%s: more than one line for a single-file protocol" % who)
        # The sources untouched, nothing else written.
        after = snapshot(top, skip=(XF, "up"))
        for rel in set(before) | set(after):
            if before.get(rel) != after.get(rel):
                self.bad("wrote-outside", "%s: %s %s" % (who, rel, "changed" if rel in before and rel in after else
                                                          "appeared" if rel in after else "vanished"))

    def arrived(self, data):
        for d, _, names in os.walk(self.updir):
            for n in names:
                got = read(os.path.join(d, n))
                if got is not None and same_copy(got, data, self.letter):
                    return True
        return False

    def check_receiver(self, xf, who, top, before):
        p = self.p
        lines = self.lines(xf, who)
        single = self.letter in SINGLE
        srcs = [s[2] for s in self.sources]
        reported = {}
        if lines is not None:
            if not lines or not lines[-1].startswith("TIME: ") or not lines[-1][6:].isdigit():
                self.bad("exchange-file", "%s: no TIME line last: %r" % (who, lines[-3:]))
            for ln in lines[:-1] if lines and lines[-1].startswith("TIME: ") else lines:
                path, sep, size = ln.rpartition(",")
                if not sep or not size.lstrip("-").isdigit():
                    self.bad("exchange-file", "%s: malformed receive result line %r" % (who, ln))
                    continue
                if os.path.dirname(os.path.abspath(path)) != self.updir:
                    self.bad("wrote-outside", "%s: result line outside the upload folder: %r" % (who, ln))
                    continue
                if path in reported:
                    self.bad("duplicate-line", "%s: %s reported twice" % (who, path))
                if single and path != self.target:
                    self.bad("exchange-file", "%s: single-file line names %s" % (who, path))
                reported[path] = int(size)
                data = read(path)
                if data is None:
                    self.bad("reported-missing", "%s: line %r names no file" % (who, ln))
                    continue
                if len(data) != int(size):
                    self.bad("size-mismatch", "%s: line %r, file on disk %d bytes" % (who, ln, len(data)))
                if single and any(xmodem_copy(data, s) and pad_junk(data, s) for s in srcs):
                    self.bad("xmodem-pad-junk", "%s: %s (%d bytes) ends its last block with stale bytes, not Ctrl-Z" % (
                        who, os.path.basename(path), len(data)))
                if not any(same_copy(data, s, self.letter) for s in srcs):
                    near = max(srcs, key=lambda s: len(os.path.commonprefix([s, data])))
                    self.bad("corrupt-complete", "%s: %s reported complete (%d bytes) is no copy of a source "
                             "(closest: %d bytes, %d in common)" % (
                                 who, os.path.basename(path), len(data), len(near),
                                 len(os.path.commonprefix([near, data]))))
        # Files that were there before.
        for name, old in self.existing_before.items():
            path = os.path.join(self.updir, name)
            now = read(path)
            if now == old:
                continue
            if now is None:
                self.bad("destroyed-existing", "%s: %s (%d bytes, there before) is gone" % (who, name, len(old)))
                continue
            complete = path in reported and any(same_copy(now, s, self.letter) for s in srcs)
            resumed = self.letter == "Z" and now.startswith(old) and any(s.startswith(now) for s in srcs)
            if not complete and not resumed:
                self.bad("changed-existing", "%s: %s (%d bytes, there before) now %d bytes, not a complete "
                         "transfer" % (who, name, len(old), len(now)))
        # New files in the upload folder.
        finals = {s[0].lower() for s in self.sources}
        for d, _, names in os.walk(self.updir):
            for n in names:
                path = os.path.join(d, n)
                if d != self.updir:
                    self.bad("wrote-outside", "%s: %s made below the upload folder" % (who, os.path.relpath(path, top)))
                if n in self.existing_before or path in reported:
                    continue
                data = read(path) or b""
                final = (path == self.target) if single else (n.lower() in finals or n.lower() == "badzfile.$$$")
                if any(same_copy(data, s, self.letter) for s in srcs):
                    self.notes.append("%s: %s complete but has no result line" % (who, n))
                elif self.letter == "Z":
                    if not any(s.startswith(data) for s in srcs):
                        self.bad("corrupt-partial", "%s: Zmodem partial %s (%d bytes) is not a prefix of its source" % (
                            who, n, len(data)))
                elif final:
                    self.bad("partial-under-final-name", "%s: %s (%d bytes) is an incomplete %s file under its final "
                             "name" % (who, n, len(data), self.letter))
                else:
                    self.notes.append("%s: leftover %s (%d bytes)" % (who, n, len(data)))
        # Nothing outside the upload folder.
        after = snapshot(top, skip=(XF, "up"))
        for rel in set(before) | set(after):
            if before.get(rel) != after.get(rel):
                self.bad("wrote-outside", "%s: %s %s" % (who, rel, "changed" if rel in before and rel in after else
                                                          "appeared" if rel in after else "vanished"))
        parent = os.path.dirname(self.root)
        for n in os.listdir(self.root):
            if n not in ("host", "caller", "vennick.err", "relay.err", "peer.time"):
                self.bad("wrote-outside", "%s: %s appeared beside the session folders" % (who, n))

    def cleanup(self):
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)


def run_session(seed, keep=False):
    plan = plan_session(seed)
    s = Session(plan, keep)
    s.setup()
    try:
        s.run()
        s.check()
    finally:
        s.cleanup()
    return s


# ------------------------------------------------------------------ runs


def session_seeds(count, seed):
    rng = random.Random(seed)
    return [rng.getrandbits(40) for _ in range(count)]


def report_failure(i, s, out):
    p = s.p
    out.write("FAIL #%d seed %d: %s\n" % (i, p["seed"], describe(p)))
    for cls, text in s.problems:
        out.write("  [%s] %s\n" % (cls, text))
    out.write("  replay: %s\n" % replay_cmd(p["seed"]))
    out.flush()


def main_run(count, seed, jobs, keep, verbose):
    seeds = session_seeds(count, seed)
    lock = threading.Lock()
    results = [None] * count
    nexti = [0]
    t0 = time.monotonic()
    out = sys.stdout
    out.write("chaos: %d sessions, seed %d, %d at a time (bound %.0f s beyond the expected time)\n" % (
        count, seed, jobs, BOUND))

    def worker():
        while True:
            with lock:
                i = nexti[0]
                if i >= count:
                    return
                nexti[0] += 1
            try:
                s = run_session(seeds[i], keep)
            except Exception as e:  # the harness itself: say so, go on
                s = Session(plan_session(seeds[i]))
                s.bad("harness", "%s: %s" % (type(e).__name__, e))
                s.elapsed = 0
            results[i] = s
            with lock:
                if s.problems:
                    report_failure(i, s, out)
                elif verbose:
                    out.write("ok   #%d seed %d %.1fs: %s\n" % (i, s.p["seed"], s.elapsed, describe(s.p)))
                    out.flush()

    threads = [threading.Thread(target=worker) for _ in range(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    summarize(results, time.monotonic() - t0, seed)
    return 1 if any(r.problems for r in results) else 0


def summarize(results, wall, seed):
    faults = collections.Counter()
    classes = collections.defaultdict(list)
    for s in results:
        p = s.p
        for k in ("corrupt", "drop", "delay_to", "delay_from", "buffer", "pty", "existing", "fullpath"):
            if p[k]:
                faults[k] += 1
        if p["event"]:
            faults[p["event"]] += 1
        for cls, text in s.problems:
            # Told from the side of the vennick whose check failed.
            other = text.startswith("peer vennick:")
            sends = p["sends"] != other
            key = (cls, p["letter"], "sends" if sends else "receives", "vennick" if other else p["peer"])
            if p["seed"] not in [x.p["seed"] for x in classes[key]]:
                classes[key].append(s)
    notes = collections.Counter()
    for s in results:
        for n in s.notes:
            notes[n.split(": ", 1)[1].split(" ", 1)[1] if ": " in n else n] += 1
    failed = sum(1 for s in results if s.problems)
    print("\nchaos: %d sessions in %.0f s (seed %d), %d failed" % (len(results), wall, seed, failed))
    print("faults injected: " + ", ".join("%s %d" % kv for kv in sorted(faults.items())))
    if notes:
        print("observations (not failures): " + "; ".join("%s x%d" % kv for kv in notes.most_common(6)))
    if classes:
        print("failure classes (check, protocol, role of the vennick that broke it, its peer: sessions, one replay):")
        for key in sorted(classes, key=lambda k: (-len(classes[k]), k)):
            print("  %-26s %s %-8s %-9s %3d  %s" % (key[0], key[1], key[2], key[3], len(classes[key]),
                                                     replay_cmd(classes[key][0].p["seed"])))


def main_one(seed, keep):
    plan = plan_session(seed)
    print("session seed %d: %s" % (seed, describe(plan)))
    s = Session(plan, keep)
    s.setup()
    print("vennick folder %s; relay: %s" % (s.root, " ".join(s.relay_argv())))
    try:
        s.run()
        s.check()
        print("vennick ended after %.1f s (status %s)%s; line gone at %.1f s; %s" % (
            s.vn_exit, s.vn_status, ", SIGTERM at %.2f s" % s.term_at if s.term_at is not None else "",
            s.relay_exit, s.relay_text.strip().splitlines()[-1] if s.relay_text.strip() else ""))
        for who, d in (("vennick", s.host), ("peer", s.caller)):
            x = read(os.path.join(d, XF))
            if x is not None:
                print("%s's %s: %r" % (who, XF, x.decode("latin-1")))
        err = (read(os.path.join(s.root, "vennick.err")) or b"").decode("latin-1").strip()
        if err:
            print("vennick's standard error:\n  " + "\n  ".join(err.splitlines()[-15:]))
        for n in s.notes:
            print("note: " + n)
    finally:
        s.cleanup()
        if keep:
            print("kept: " + s.root)
    if s.problems:
        for cls, text in s.problems:
            print("  [%s] %s" % (cls, text))
        return 1
    print("ok")
    return 0


# ------------------------------------------------------------------ nodes


def main_nodes(n, seed):
    """n lines at once, as a host with many lines: Zmodem at 115200 bit/s,
    one bad byte in 20,000 each way, vennick with vennick and with lrzsz,
    both directions."""
    rng = random.Random(seed)
    plans = []
    for i in range(n):
        sends = i % 2 == 0
        peer = ["vennick", "rz" if sends else "sz"][(i // 2) % 2] if HAVE_LRZSZ else "vennick"
        p = {"seed": rng.getrandbits(40), "letter": "Z", "sends": sends, "peer": peer, "pty": False,
             "bps": 115200, "delay_to": 0, "delay_from": 0, "corrupt": 20000, "drop": 0, "buffer": 0,
             "existing": [], "fullpath": False, "event": None, "time_peer": True,
             "files": [{"name": "node%d.bin" % i, "sub": "", "size": 200000, "fill": rng.getrandbits(32)}]}
        plans.append(p)
    sessions = [Session(p) for p in plans]
    for s in sessions:
        s.setup()
    print("nodes: %d sessions at once, Zmodem, 200,000 bytes each at 115200 bit/s, 1 bad byte in 20,000 each way" % n)
    t0 = time.monotonic()
    threads = [threading.Thread(target=lambda s=s: (s.run(), s.check())) for s in sessions]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - t0
    cpu = 0.0
    intact = 0
    for i, s in enumerate(sessions):
        ru = getattr(s, "vn_ru", None)
        c = ru.ru_utime + ru.ru_stime if ru else 0.0
        try:
            c += sum(float(x) for x in open(os.path.join(s.root, "peer.time")).read().split()[-2:])
        except (OSError, ValueError):
            pass
        cpu += c
        ok = not s.problems and s.arrived(s.sources[0][2]) if s.p["sends"] else not s.problems and any(
            read(os.path.join(s.updir, n)) == s.sources[0][2] for n in os.listdir(s.updir))
        intact += ok
        print("  node %d: vennick %s %s, %.1f s, vennick CPU %.2f s, %s" % (
            i + 1, "sends to" if s.p["sends"] else "receives from", s.p["peer"], s.elapsed, c,
            "arrived intact" if ok else "NOT intact: " + ("; ".join(t for _, t in s.problems) or
                                                              "the transfer failed, no copy")))
        s.cleanup()
    nv = n + sum(1 for s in sessions if s.p["peer"] == "vennick")
    print("nodes: %d of %d arrived intact in %.1f s; the %d vennick processes (both ends where both are vennick) "
          "used %.2f s of CPU together (%.1f%% of one core over the run)" % (intact, n, wall, nv, cpu,
                                                                           100.0 * cpu / wall))
    return 0 if intact == n else 1


def main():
    ap = argparse.ArgumentParser(description="vennick chaos run")
    ap.add_argument("sessions", nargs="?", type=int, default=40)
    ap.add_argument("seed", nargs="?", type=int, default=1)
    ap.add_argument("--one", type=int, help="replay one session from its seed")
    ap.add_argument("--nodes", type=int, help="run this many sessions at once")
    ap.add_argument("--seed", dest="seed_opt", type=int)
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("--keep", action="store_true", help="keep the session folders")
    ap.add_argument("-v", "--verbose", action="store_true")
    a = ap.parse_args()
    for prog in (VENNICK, VNRELAY):
        if not os.access(prog, os.X_OK):
            sys.exit("chaos: %s is not built (set VENNICK_BIN)" % prog)
    seed = a.seed_opt if a.seed_opt is not None else a.seed
    if a.one is not None:
        return main_one(a.one, a.keep)
    if a.nodes:
        return main_nodes(a.nodes, seed)
    return main_run(a.sessions, seed, a.jobs, a.keep, a.verbose)


if __name__ == "__main__":
    sys.exit(main())
