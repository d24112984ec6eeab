#!/usr/bin/env node
// zmodem.js as a Zmodem peer on standard input/output, for Vennick's
// end-to-end tests and benchmarks.
//
//   node peer.js receive <dir>         receive a batch into <dir>
//   node peer.js send [--escctl] <file>...
//                                      send the files as one batch
//
// --escctl: the receiver's ZRINIT is read as if it asked for every control
// byte escaped (ZF0 bit 40h), so zmodem.js goes straight to ZFILE instead
// of first sending a ZSINIT (a hex header, its XON, then a subpacket) to
// ask for that itself. It escapes every control byte either way; only the
// ZSINIT exchange is left out.
//
// The line is stdin/stdout; everything else goes to stderr. zmodem.js 0.1.10
// needs some smoothing as a peer:
//  - its debug output goes to stdout (the line!) unless redirected;
//  - its Sentry only notices a session when the ZRQINIT or ZRINIT is the
//    last header in what it was fed, so until a session is detected input
//    is fed one byte at a time;
//  - it throws on a repeated ZRQINIT/ZRINIT and on some unexpected headers;
//    those are logged and the input that caused them dropped, so a peer
//    that repeats a header (a retry after a timeout) does not kill it.
// It is a clean-line peer only: it does no error recovery of its own.
'use strict';

const realStdoutWrite = process.stdout.write.bind(process.stdout);
console.log = (...a) => process.stderr.write(a.join(' ') + '\n');
console.info = console.log;
console.debug = console.log;
console.warn = console.log;

const fs = require('fs');
const path = require('path');
const Zmodem = require('zmodem.js');

const mode = process.argv[2];
let args = process.argv.slice(3);
const askEscctl = mode === 'send' && args[0] === '--escctl';
if (askEscctl) args = args.slice(1);
if (mode !== 'send' && mode !== 'receive') {
  process.stderr.write('usage: peer.js receive <dir> | send <file>...\n');
  process.exit(2);
}

let session = null;
let finished = false;
let exitCode = 1;

process.stdout.on('error', (e) => { log('line write failed: ' + e.code); finish(finished ? exitCode : 1); });

function log(msg) { process.stderr.write('zmodemjs: ' + msg + '\n'); }

function finish(code) {
  if (finished) return;
  finished = true;
  exitCode = code;
  // Let the last bytes ("OO", the final ZFIN) reach the line first.
  process.stdout.write('', () => setTimeout(() => process.exit(exitCode), 50));
}

const sentry = new Zmodem.Sentry({
  to_terminal() {},
  sender(octets) { realStdoutWrite(Buffer.from(octets)); },
  on_retract() { log('session retracted'); },
  on_detect(detection) {
    if (session) { log('ignoring a second detection'); return; }
    session = detection.confirm();
    session.on('session_end', () => { log('session end'); finish(0); });
    if (session.type === 'receive') {
      if (mode !== 'receive') { log('peer wants to send, but we are a sender'); finish(1); return; }
      startReceive(session);
    } else {
      if (mode !== 'send') { log('peer wants to receive, but we are a receiver'); finish(1); return; }
      startSend(session).catch((e) => { log('send failed: ' + (e && e.stack || e)); finish(1); });
    }
  },
});

function startReceive(zs) {
  const dir = args[0] || '.';
  zs.on('offer', (offer) => {
    const d = offer.get_details();
    const name = path.basename(String(d.name));
    const chunks = [];
    offer.on('input', (octets) => { chunks.push(Buffer.from(octets)); });
    offer.accept().then(() => {
      const target = path.join(dir, name);
      fs.writeFileSync(target, Buffer.concat(chunks));
      if (d.mtime) {
        const t = d.mtime instanceof Date ? d.mtime.getTime() / 1000 : Number(d.mtime);
        if (Number.isFinite(t) && t > 0) fs.utimesSync(target, t, t);
      }
      log('received ' + name + ' (' + Buffer.concat(chunks).length + ' bytes)');
    }).catch((e) => log('offer failed: ' + e));
  });
  zs.start();
}

async function startSend(zs) {
  for (const file of args) {
    const st = fs.statSync(file);
    const data = fs.readFileSync(file);
    const xfer = await zs.send_offer({
      name: path.basename(file),
      size: data.length,
      mtime: new Date(st.mtimeMs),
      files_remaining: 1,
      bytes_remaining: data.length,
    });
    if (!xfer) { log('skipped ' + file); continue; }
    const step = 8192;
    let off = 0;
    for (; off + step < data.length; off += step) xfer.send(new Uint8Array(data.subarray(off, off + step)));
    await xfer.end(new Uint8Array(data.subarray(off)));
    log('sent ' + file);
  }
  await zs.close();
  finish(0);
}

// CRC-16 (XMODEM) as a hex header carries it.
function crc16(bytes) {
  let crc = 0;
  for (const b of bytes) {
    crc ^= b << 8;
    for (let k = 0; k < 8; k++) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return crc;
}

// Sets ESCCTL in every hex ZRINIT of the buffer (same length, new CRC). A
// header split across two reads is left as it is: the receiver's first
// ZRINIT comes in one piece, and that is the one that counts.
function withEscctl(buf) {
  const text = buf.toString('latin1');
  const re = /\*\*\x18B01([0-9a-f]{8})[0-9a-f]{4}/g;
  let out = text;
  let m;
  while ((m = re.exec(text)) !== null) {
    const hdr = [1];
    for (let i = 0; i < 4; i++) hdr.push(parseInt(m[1].substr(i * 2, 2), 16));
    hdr[4] |= 0x40;
    const hex = (b) => b.toString(16).padStart(2, '0');
    const body = hdr.map(hex).join('') + crc16(hdr).toString(16).padStart(4, '0');
    out = out.substring(0, m.index + 4) + body + out.substring(m.index + 4 + body.length);
  }
  return Buffer.from(out, 'latin1');
}

process.stdin.on('data', (buf) => {
  try {
    if (askEscctl) buf = withEscctl(buf);
    let i = 0;
    if (!session) {
      for (; i < buf.length && !session; i++) sentry.consume([buf[i]]);
      if (!session) return;
    }
    // What followed the detecting header in the same read.
    if (i < buf.length) sentry.consume(Array.from(buf.subarray(i)));
  } catch (e) {
    log('dropped input: ' + (e && e.message || e));
  }
});
process.stdin.on('end', () => { log('line closed'); finish(session && finished ? exitCode : 1); });
// A pty whose other side has closed reads as EIO: the line is gone.
process.stdin.on('error', (e) => { log('line read failed: ' + e.code); finish(session && finished ? exitCode : 1); });
