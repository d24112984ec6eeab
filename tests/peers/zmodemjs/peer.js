#!/usr/bin/env node
// zmodem.js as a Zmodem peer on standard input/output, for Vennick's
// end-to-end tests and benchmarks.
//
//   node peer.js receive <dir>         receive a batch into <dir>
//   node peer.js send <file>...        send the files as one batch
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
const args = process.argv.slice(3);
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

process.stdin.on('data', (buf) => {
  try {
    if (!session) {
      for (let i = 0; i < buf.length && !session; i++) sentry.consume([buf[i]]);
      return;
    }
    sentry.consume(Array.from(buf));
  } catch (e) {
    log('dropped input: ' + (e && e.message || e));
  }
});
process.stdin.on('end', () => { log('line closed'); finish(session && finished ? exitCode : 1); });
