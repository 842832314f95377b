#!/usr/bin/env node
// Soak for exactly-once typing: starts a copy of Tallowin on a new data folder, pairs phones
// with it, and lets them send scans with unique IDs at a steady total rate, each phone
// resending a scan until it gets an answer, as the phone app does, while the program is
// killed with SIGKILL at random moments and started again on the same folder. At the end it
// counts, from what reached the typer, how each scan fared, and prints the counts with the
// number of kills. The phone side is the one of tools/phone.mjs.
//
//   node tools/soak.mjs --start PROGRAM [--phones N] [--rate R] [--minutes M | --seconds S]
//       [--kill-every MIN-MAX | --kills K] [--seed SEED] [--keep] [--json]
//
//   --start PROGRAM    a tallowin built with the instant typer: the test build's
//                      tallowin_instant, or a build with -DTALLOWIN_INSTANT_TYPER=ON; it
//                      appends every scan it types to the file named by TALLOWIN_TYPED_FILE
//   --phones N         phones, 1..10 (default 10)
//   --rate R           scans per second over all phones, 0.1..200 (default 10)
//   --minutes M        how long the phones send, 0.1..1440 (default 60); or --seconds S
//   --kill-every A-B   seconds between kills, a random time from A to B, 1..86400 (default
//                      120-300)
//   --kills K          instead: exactly K kills, 0..1000, spread over the run at random
//                      moments, one in each of K+1 equal parts of it
//   --seed SEED        the random generator's seed, to repeat a run's kill times
//   --keep             keep the data folder and the typed-scans file, and print where
//   --json             print the figures as one JSON line as well
//
// Loopback only: the program's phone port 8790 and page port 8791 on 127.0.0.1, so run it
// where nothing else uses them (for example in `unshare -n sh -c 'ip link set lo up && ...'`).
// Bounded: at most --rate x --seconds scans, each resent at most every 100 ms, and after the
// sending time the last scans get 30 s to be answered. Exit status 0 when no scan was typed
// twice, none answered as typed went untyped, none was lost and no other failure came back;
// 1 otherwise or when the run failed; 2 for wrong usage.

import { spawn } from 'node:child_process';
import { createECDH, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

import { deriveShared, fingerprintOf, parseLink, pcIDOf, send as phoneSend, sign } from './phone.mjs';

const HOST = '127.0.0.1';
const PHONE_PORT = 8790;
const LOCAL_PORT = 8791;
const STOPPED = 'Tallowin stopped while typing this scan: check the last line before scanning again';
const GRACE_MS = 30000;
const REQUEST_MS = 10000;
const MAX_PHONES = 10;

class Usage extends Error {}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const b64url = (buf) => Buffer.from(buf).toString('base64url');

function parseArgs(argv) {
  const o = { phones: 10, rate: 10, seconds: 3600, killMin: 120, killMax: 300 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--json' || a === '--keep') {
      o[a.slice(2)] = true;
      continue;
    }
    let [name, value] = a.startsWith('--') ? a.slice(2).split(/=(.*)/s) : [undefined];
    if (!['start', 'phones', 'rate', 'minutes', 'seconds', 'kill-every', 'kills', 'seed'].includes(name)) throw new Usage(`unknown flag ${a}`);
    if (value === undefined) {
      if (i + 1 >= argv.length) throw new Usage(`${a} needs a value`);
      value = argv[++i];
    }
    const num = (lo, hi, int) => {
      const v = Number(value);
      if (!Number.isFinite(v) || v < lo || v > hi || (int && !Number.isInteger(v))) throw new Usage(`--${name} must be ${lo}..${hi}`);
      return v;
    };
    if (name === 'start') o.start = value;
    else if (name === 'phones') o.phones = num(1, MAX_PHONES, true);
    else if (name === 'rate') o.rate = num(0.1, 200, false);
    else if (name === 'minutes') o.seconds = num(0.1, 1440, false) * 60;
    else if (name === 'seconds') o.seconds = num(1, 86400, false);
    else if (name === 'kills') o.kills = num(0, 1000, true);
    else if (name === 'seed') o.seed = num(1, 2 ** 31 - 1, true);
    else {
      const m = /^(\d+(?:\.\d+)?)-(\d+(?:\.\d+)?)$/.exec(value);
      if (!m) throw new Usage('--kill-every is MIN-MAX in seconds');
      [o.killMin, o.killMax] = [Number(m[1]), Number(m[2])];
      if (o.killMin < 1 || o.killMax > 86400 || o.killMin > o.killMax) throw new Usage('--kill-every must lie within 1-86400, MIN not above MAX');
    }
  }
  if (!o.start) throw new Usage('give --start PROGRAM (a build with the instant typer)');
  o.seed ??= 1 + Math.floor(Math.random() * (2 ** 31 - 2));
  return o;
}

// A small seeded generator (xorshift), so a run's kill times can be repeated.
function generator(seed) {
  let x = seed;
  return () => {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    return (x >>> 0) / 2 ** 32;
  };
}

function send(opts) {
  return phoneSend({ ...opts, host: HOST, timeoutMs: REQUEST_MS });
}

// ---- the program ----

class Program {
  constructor(o, root) {
    this.o = o;
    this.data = join(root, 'data');
    this.typedFile = join(root, 'typed.txt');
    const home = join(root, 'home');
    mkdirSync(home, { recursive: true, mode: 0o700 });
    this.env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), TALLOWIN_NO_PING: '1', TALLOWIN_TYPED_FILE: this.typedFile };
    // Never a real keyboard, whatever the build.
    delete this.env.DISPLAY;
    delete this.env.WAYLAND_DISPLAY;
    delete this.env.TALLOWIN_DATA;
    this.child = null;
    this.output = '';
    this.restartsMs = [];
  }

  async start() {
    const t0 = performance.now();
    const child = spawn(this.o.start, ['--data', this.data, '--background', '--no-tray'], { env: this.env, stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr.on('data', (c) => {
      this.output = (this.output + c).slice(-4000);
    });
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    this.child = child;
    this.killed = false;
    this.exited.then(({ code, signal }) => {
      if (!this.killed && !this.stopping) this.died = `the program ended by itself (status ${code}, signal ${signal}): ${this.output.trim()}`;
    });
    for (;;) {
      if (this.died) throw new Error(this.died);
      if (performance.now() - t0 > 20000) throw new Error(`the program did not answer within 20 s: ${this.output.trim()}`);
      try {
        const res = await send({ port: PHONE_PORT, method: 'GET', path: '/api/hello' });
        if (res.status === 200) break;
      } catch {
        // not listening yet
      }
      await sleep(5);
    }
    this.restartsMs.push(performance.now() - t0);
    // The page's address is written just after the listeners open.
    for (let i = 0; i < 1000 && !existsSync(join(this.data, 'instance.json')); i++) await sleep(5);
  }

  async kill() {
    this.killed = true;
    this.child.kill('SIGKILL');
    const end = await this.exited;
    if (end.signal !== 'SIGKILL') throw new Error(`the program ended with ${JSON.stringify(end)} before the kill: ${this.output.trim()}`);
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.stopping = true;
    this.child.kill('SIGINT');
    const t = setTimeout(() => this.child.kill('SIGKILL'), 10000);
    await this.exited;
    clearTimeout(t);
  }
}

// The control page's access key from instance.json, loopback only.
function pageKey(data) {
  const rec = JSON.parse(readFileSync(join(data, 'instance.json'), 'utf8'));
  const url = new URL(rec.URL ?? rec.url);
  if (url.hostname !== HOST) throw new Error(`the page address ${url.host} is not on ${HOST}`);
  const key = new URLSearchParams(url.hash.slice(1)).get('k');
  if (!key) throw new Error('instance.json holds no access key');
  return key;
}

// Pairs phone `index` with the code of the page's current pairing link, from an address of
// its own (127.0.0.x), as tools/load.mjs does.
async function pairPhone(data, index) {
  const key = pageKey(data);
  const st = await send({ port: LOCAL_PORT, method: 'GET', path: '/local/state', headers: { 'X-TL-Local': key } });
  if (st.status !== 200) throw new Error(`the control page answered ${st.status}`);
  const link = parseLink(st.body.pairLink);
  const bind = `127.0.0.${20 + index}`;
  const hello = await send({ port: PHONE_PORT, method: 'GET', path: '/api/hello', bind });
  const pcKey = Buffer.from(hello.body.key, 'base64url');
  if (pcIDOf(pcKey) !== hello.body.pc || fingerprintOf(pcKey) !== link.fingerprint) throw new Error('the computer is not the one of its pairing link');
  const ecdh = createECDH('prime256v1');
  ecdh.generateKeys();
  const phoneId = randomBytes(16).toString('hex');
  const body = JSON.stringify({ phone: phoneId, name: `Soak phone ${index + 1}`, key: b64url(ecdh.getPublicKey()), code: link.code });
  const res = await send({ port: PHONE_PORT, method: 'POST', path: '/api/pair', headers: { 'Content-Type': 'application/json' }, body, bind });
  if (res.status !== 200 || res.body.status !== 'approved') throw new Error(`pairing phone ${index + 1} refused (${res.status}): ${JSON.stringify(res.body)}`);
  return { tag: `P${index + 1}`, phoneId, shared: deriveShared(ecdh.getPrivateKey(), pcKey, phoneId, hello.body.pc), lastTime: 0, bind };
}

async function postScan(phone, body) {
  const path = '/api/scan';
  // Request times rise strictly per phone; a resend is a new request with the same body.
  const time = Math.max(Date.now(), phone.lastTime + 1);
  phone.lastTime = time;
  return send({
    port: PHONE_PORT,
    method: 'POST',
    path,
    bind: phone.bind,
    headers: { 'Content-Type': 'application/json', 'X-TL-Phone': phone.phoneId, 'X-TL-Time': String(time), 'X-TL-Sig': sign(phone.shared, 'POST', path, time, body) },
    body,
  });
}

// ---- the run ----

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

export async function soak(o, log = (s) => process.stdout.write(s + '\n')) {
  const root = mkdtempSync(join(tmpdir(), 'tallowin-soak-'));
  try {
    return await run(o, root, log);
  } finally {
    if (o.keep) log(`kept: ${root}`);
    else rmSync(root, { recursive: true, force: true });
  }
}

async function run(o, root, log) {
  const random = generator(o.seed);
  const prog = new Program(o, root);
  const scans = []; // { code, answer: 'ok' | 'stopped' | 'failed' | undefined, tries }
  const statuses = {};
  const latencies = [];
  let resends = 0;
  let kills = 0;
  let sending = true;
  let hardEnd = Infinity;
  try {
    if (await send({ port: LOCAL_PORT, method: 'GET', path: '/' }).then(() => true, () => false)) {
      throw new Error(`port ${LOCAL_PORT} is in use: another Tallowin runs here`);
    }
    await prog.start();
    const phones = [];
    for (let i = 0; i < o.phones; i++) phones.push(await pairPhone(prog.data, i));
    log(`soak: ${o.phones} phones, ${o.rate} scans/s, ${(o.seconds / 60).toFixed(1)} min, ` +
      (o.kills !== undefined ? `${o.kills} kills` : `a kill every ${o.killMin}-${o.killMax} s`) + `, seed ${o.seed}`);

    const t0 = performance.now();
    const endAt = t0 + o.seconds * 1000;
    const interval = (1000 * o.phones) / o.rate;

    async function drive(phone, offset) {
      let next = t0 + offset;
      for (let n = 0; sending; n++) {
        const wait = next - performance.now();
        if (wait > 0) await sleep(wait);
        if (!sending || performance.now() >= endAt) break;
        next += interval;
        const scan = { code: `${phone.tag}-${n}`, answer: undefined, tries: 0 };
        scans.push(scan);
        const body = JSON.stringify({ id: `soak-${phone.tag}-${n}`, code: scan.code });
        // The phone keeps the scan until an answer comes, and then sends the next one.
        while (performance.now() < hardEnd) {
          if (scan.tries++ > 0) resends++;
          const sent = performance.now();
          let res;
          try {
            res = await postScan(phone, body);
          } catch {
            await sleep(100); // no answer: the program is down, or was killed while answering
            continue;
          }
          statuses[res.status] = (statuses[res.status] ?? 0) + 1;
          if (res.status !== 200) {
            await sleep(100);
            continue;
          }
          latencies.push(performance.now() - sent);
          scan.answer = res.body.ok === true ? 'ok' : res.body.message === STOPPED ? 'stopped' : 'failed';
          if (scan.answer === 'failed') scan.why = res.body.message ?? JSON.stringify(res.body);
          break;
        }
      }
    }
    const drivers = phones.map((p, i) => drive(p, (interval * i) / phones.length));

    // The kill times, from the start of sending.
    const killAt = [];
    if (o.kills !== undefined) {
      const part = (o.seconds * 1000) / (o.kills + 1);
      for (let i = 1; i <= o.kills; i++) killAt.push(part * (i + (random() - 0.5) * 0.8));
    } else {
      for (let t = 0; ; ) {
        t += 1000 * (o.killMin + random() * (o.killMax - o.killMin));
        if (t >= o.seconds * 1000) break;
        killAt.push(t);
      }
    }
    for (const at of killAt) {
      const wait = t0 + at - performance.now();
      if (wait > 0) await sleep(wait);
      if (prog.died) throw new Error(prog.died);
      await prog.kill();
      kills++;
      await prog.start();
    }
    const rest = endAt - performance.now();
    if (rest > 0) await sleep(rest);
    sending = false;
    hardEnd = performance.now() + GRACE_MS;
    await Promise.all(drivers);
    if (prog.died) throw new Error(prog.died);
  } finally {
    await prog.stop();
  }

  // What reached the typer: one line per typed scan.
  const typed = new Map();
  const text = existsSync(prog.typedFile) ? readFileSync(prog.typedFile, 'utf8') : '';
  for (const line of text.split('\n')) if (line) typed.set(line, (typed.get(line) ?? 0) + 1);
  const c = { sent: scans.length, typedOnce: 0, typedTwice: 0, okNeverTyped: 0, stopped: 0, stoppedTyped: 0, lost: 0, otherFailures: 0, unknownTyped: 0, kills, resends };
  const known = new Set();
  for (const s of scans) {
    known.add(s.code);
    const n = typed.get(s.code) ?? 0;
    if (n === 1) c.typedOnce++;
    if (n >= 2) c.typedTwice++;
    if (s.answer === 'ok' && n === 0) c.okNeverTyped++;
    if (s.answer === 'stopped') {
      c.stopped++;
      if (n > 0) c.stoppedTyped++;
    }
    if (s.answer === 'failed') {
      c.otherFailures++;
      c.firstFailure ??= `${s.code}: ${s.why}`;
    }
    if (s.answer === undefined && n === 0) c.lost++;
    if (s.answer === undefined && n > 0) c.unansweredTyped = (c.unansweredTyped ?? 0) + 1;
  }
  for (const [line, n] of typed) if (!known.has(line)) c.unknownTyped += n;
  latencies.sort((a, b) => a - b);
  c.answerP50 = percentile(latencies, 50);
  c.answerP99 = percentile(latencies, 99);
  c.statuses = statuses;
  const starts = [...prog.restartsMs].sort((a, b) => a - b);
  c.startMedianMs = percentile(starts, 50);

  log(`kills                         ${c.kills}`);
  log(`scans sent                    ${c.sent} (${c.resends} resends)`);
  log(`typed once                    ${c.typedOnce}`);
  log(`typed twice or more           ${c.typedTwice}`);
  log(`answered ok, never typed      ${c.okNeverTyped}`);
  log(`refused "stopped while typing" ${c.stopped} (of them typed once: ${c.stoppedTyped})`);
  log(`lost (never typed, no answer) ${c.lost}`);
  log(`other failures answered       ${c.otherFailures}${c.firstFailure ? ` (first: ${c.firstFailure.slice(0, 120)})` : ''}`);
  if (c.unknownTyped) log(`typed but never sent          ${c.unknownTyped}`);
  log(`answers: p50 ${c.answerP50.toFixed(2)} ms, p99 ${c.answerP99.toFixed(2)} ms; statuses ${JSON.stringify(statuses)}; start to ready, median ${c.startMedianMs.toFixed(0)} ms`);
  if (o.json) log(JSON.stringify(c));
  c.pass = c.typedTwice === 0 && c.okNeverTyped === 0 && c.lost === 0 && c.otherFailures === 0 && c.unknownTyped === 0;
  return c;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`soak: ${err.message}\n`);
    process.exit(2);
  }
  soak(o).then(
    (c) => process.exit(c.pass ? 0 : 1),
    (err) => {
      process.stderr.write(`soak: ${err.message}\n`);
      process.exit(1);
    },
  );
}

export { parseArgs };
