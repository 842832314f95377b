#!/usr/bin/env node
// Load for a running Tallowin on this computer: pairs a few phones with it by the pairing
// code of its control page, then drives hello, signed status and scans over keep-alive
// connections for a set time, and prints requests per second and latency percentiles per
// route, with the program's resident memory before and after. The phone side is the one
// of tools/phone.mjs, so the load speaks the protocol the way the phone client does.
// Before each signed route it measures the disk of the data folder itself (durable replaces and
// flushed appends, one after another) and prints each signed route's rate beside them, so
// a figure reads as "saves per disk flush" on whatever disk the run had.
//
//   node tools/load.mjs [--data DIR] [--port PORT] [--local-port PORT] [--pid PID]
//       [--phones N] [--connections C] [--seconds S] [--requests M] [--rounds R]
//       [--routes hello,status,scan] [--compare-port PORT] [--json]
//
//   --data DIR          the program's data folder (its instance.json holds the page's access
//                       key); default $TALLOWIN_DATA, else ~/.config/Tallowin
//   --port PORT         the phone port (default: the port the program reports, else 8790)
//   --local-port PORT   the control page's port when instance.json does not name it
//   --pid PID           the program's process for memory figures (default: the process
//                       that listens on the phone port)
//   --phones N          phones to pair, 1..10 (default 4); each signed route uses them all,
//                       one connection per phone, one request in flight per phone
//   --connections C     keep-alive connections for hello, 1..64 (default 8)
//   --seconds S         time per route, 0.1..300 (default 5)
//   --requests M        at most this many requests per route, 1..10,000,000 (default 1e6)
//   --rounds R          run the routes R times, 1..20 (default 1), memory after each round
//   --routes LIST       which routes, in order (default hello,status,scan1,scan); scan1 is
//                       the scan route from the first phone alone; ROUTE:COUNT sets that
//                       route's request count instead of --requests
//   --compare-port P    also run the hello load against another server on 127.0.0.1:P in
//                       the same run (a reference server answering GET /api/hello)
//   --nginx PORT        start nginx on 127.0.0.1:PORT answering hello with this program's
//                       answer (tools/load-setup.sh), compare hello against it, and stop it
//                       at the end; without an installed nginx (Debian: nginx-light) the
//                       comparison is left out and the run says so
//   --disk-seconds S    time for each of the two disk measurements made before each signed
//                       route, 0.1..60 (default 1)
//   --start PROGRAM     start PROGRAM (a tallowin build) with the data folder (a new one
//                       under $TMPDIR unless --data names one), time how long until both of
//                       its ports answer, run the load, then end it with SIGINT
//   --attack starve     instead of the routes: hold --attack-connections kept-alive
//                       connections from --attack-addresses loopback addresses (127.0.0.2
//                       upwards), each sending hello every --attack-every seconds and
//                       reconnecting at once when closed, while a fresh phone (a new
//                       connection from 127.0.0.100) asks hello and a paired phone asks signed
//                       status; prints both phones' latencies and the memory throughout
//   --attack bodies     the same, but each attack connection posts a body of --attack-body
//                       bytes slowly (16 KiB every 50 ms, the last byte held back for
//                       --attack-every seconds), then starts the next one
//   --attack-connections N   1..512 (default 128)
//   --attack-addresses N     1..64 (default 4)
//   --attack-every S         0.1..60 (default 2)
//   --attack-body BYTES      1..16 MiB (default 1048000)
//   --json              print the figures as one JSON line as well
//
// Loopback only: the program is reached on 127.0.0.1 and nothing else is accepted. The
// phones are unpaired again at the end. Scans type their text, so run the program with a
// typer that does not reach a real keyboard (the instant typer build, or no display).

import { spawn, spawnSync } from 'node:child_process';
import { createECDH, randomBytes } from 'node:crypto';
import { closeSync, existsSync, fdatasyncSync, fsyncSync, mkdtempSync, openSync, readFileSync, readdirSync, readlinkSync, renameSync, rmSync, writeSync } from 'node:fs';
import net from 'node:net';
import { homedir, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

import { deriveShared, fingerprintOf, parseLink, pcIDOf, send as phoneSend, sign } from './phone.mjs';

const HOST = '127.0.0.1';
const MAX_PHONES = 10;
const b64url = (buf) => Buffer.from(buf).toString('base64url');
const fromB64url = (text) => Buffer.from(text, 'base64url');

class Usage extends Error {}

// ---- one connection's load (runs in a worker thread) ----

// A minimal HTTP/1.1 client over one kept-alive socket: one request in flight, answers
// framed by Content-Length (the servers measured here never send chunked answers).
class Lane {
  constructor(port) {
    this.port = port;
    this.buf = Buffer.alloc(0);
    this.waiting = null;
  }

  connect() {
    return new Promise((resolve, reject) => {
      const sock = net.connect({ host: HOST, port: this.port, localAddress: workerData.bind }, () => {
        sock.setNoDelay(true);
        resolve();
      });
      sock.on('error', (err) => {
        if (this.waiting) this.waiting.reject(err);
        this.waiting = null;
        reject(err);
      });
      sock.on('close', () => {
        this.sock = null;
        if (this.waiting) this.waiting.reject(new Error('connection closed'));
        this.waiting = null;
      });
      sock.on('data', (chunk) => this.onData(chunk));
      this.sock = sock;
      this.buf = Buffer.alloc(0);
    });
  }

  onData(chunk) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
    if (!this.waiting) return;
    const end = this.buf.indexOf('\r\n\r\n');
    if (end < 0) return;
    const head = this.buf.subarray(0, end).toString('latin1');
    const m = /\r\ncontent-length:\s*(\d+)/i.exec(head);
    if (!m) return this.fail(new Error('answer without Content-Length'));
    const total = end + 4 + Number(m[1]);
    if (this.buf.length < total) return;
    const status = Number(head.slice(9, 12));
    const body = this.buf.subarray(end + 4, total);
    const close = /\r\nconnection:\s*close/i.test(head);
    this.buf = this.buf.subarray(total);
    const w = this.waiting;
    this.waiting = null;
    if (close) this.sock?.destroy();
    w.resolve({ status, body });
  }

  fail(err) {
    const w = this.waiting;
    this.waiting = null;
    this.sock?.destroy();
    w?.reject(err);
  }

  async request(bytes) {
    if (!this.sock) await this.connect();
    return new Promise((resolve, reject) => {
      this.waiting = { resolve, reject };
      this.sock.write(bytes);
    });
  }

  close() {
    this.sock?.destroy();
  }
}

function requestBytes(method, path, headers, body) {
  let head = `${method} ${path} HTTP/1.1\r\nHost: ${HOST}:${workerData.port}\r\n`;
  for (const [k, v] of Object.entries(headers)) head += `${k}: ${v}\r\n`;
  if (method === 'POST') head += `Content-Length: ${Buffer.byteLength(body)}\r\n`;
  return Buffer.concat([Buffer.from(head + '\r\n'), Buffer.from(body)]);
}

async function workerMain() {
  const { route, phone, seconds, requests } = workerData;
  const lane = new Lane(workerData.port);
  const shared = phone ? fromB64url(phone.sharedKey) : null;
  let lastTime = phone?.lastTime ?? 0;
  let seq = 0;
  const scan = route === 'scan' || route === 'scan1';
  const build = () => {
    if (route === 'hello') return requestBytes('GET', '/api/hello', {}, '');
    const path = scan ? '/api/scan' : '/api/status';
    // Request times rise strictly per phone, as the phone app's do.
    const time = Math.max(Date.now(), lastTime + 1);
    lastTime = time;
    const body = scan ? JSON.stringify({ id: `${phone.phoneId.slice(0, 8)}-${time}-${seq++}`, code: `40063813${String(seq % 100000).padStart(5, '0')}` }) : '{}';
    return requestBytes('POST', path, {
      'Content-Type': 'application/json',
      'X-TL-Phone': phone.phoneId,
      'X-TL-Time': String(time),
      'X-TL-Sig': sign(shared, 'POST', path, time, body),
    }, body);
  };

  let lat = new Float64Array(1 << 16);
  let n = 0;
  const statuses = {};
  let notOK = 0;
  let errors = 0;
  let firstError = '';
  const start = performance.now();
  const stopAt = start + seconds * 1000;
  while (n < requests && performance.now() < stopAt) {
    const bytes = build();
    const t0 = performance.now();
    let res;
    try {
      res = await lane.request(bytes);
    } catch (err) {
      if (!firstError) firstError = err.message;
      if (++errors > 1000) break;
      continue;
    }
    const dt = performance.now() - t0;
    if (n === lat.length) {
      const bigger = new Float64Array(lat.length * 2);
      bigger.set(lat);
      lat = bigger;
    }
    lat[n++] = dt;
    statuses[res.status] = (statuses[res.status] ?? 0) + 1;
    if (scan && res.status === 200 && !res.body.includes('"ok":true')) {
      if (notOK++ === 0) firstError = res.body.toString('utf8').trim();
    }
  }
  const elapsed = performance.now() - start;
  lane.close();
  const out = lat.slice(0, n);
  parentPort.postMessage({ lat: out, elapsed, statuses, notOK, errors, firstError, lastTime }, [out.buffer]);
}

// ---- the main thread: set-up, pairing, phases, figures ----

function parseArgs(argv) {
  const o = { phones: 4, connections: 8, seconds: 5, requests: 1e6, rounds: 1, routes: 'hello,status,scan1,scan', 'disk-seconds': 1 };
  const num = new Set(['phones', 'connections', 'seconds', 'requests', 'rounds', 'port', 'local-port', 'pid', 'compare-port', 'nginx', 'attack-connections', 'attack-addresses', 'attack-every', 'attack-body', 'disk-seconds']);
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--json') {
      o.json = true;
      continue;
    }
    if (!a.startsWith('--')) throw new Usage(`unexpected ${a}`);
    let [name, value] = a.slice(2).split(/=(.*)/s);
    if (!num.has(name) && !['data', 'routes', 'host', 'start', 'attack'].includes(name)) throw new Usage(`unknown flag ${a}`);
    if (value === undefined) {
      if (i + 1 >= argv.length) throw new Usage(`${a} needs a value`);
      value = argv[++i];
    }
    o[name] = num.has(name) ? Number(value) : value;
  }
  if (o.host !== undefined && o.host !== HOST && o.host !== 'localhost') throw new Usage('loopback only: the load goes to 127.0.0.1 and nowhere else');
  const within = (name, lo, hi, int = true) => {
    const v = o[name];
    if (v === undefined) return;
    if (!Number.isFinite(v) || v < lo || v > hi || (int && !Number.isInteger(v))) throw new Usage(`--${name} must be ${lo}..${hi}`);
  };
  within('phones', 1, MAX_PHONES);
  within('connections', 1, 64);
  within('seconds', 0.1, 300, false);
  within('disk-seconds', 0.1, 60, false);
  within('requests', 1, 1e7);
  within('rounds', 1, 20);
  within('port', 1, 65535);
  within('local-port', 1, 65535);
  within('compare-port', 1, 65535);
  within('nginx', 1, 65535);
  if (o.nginx) o['compare-port'] = o.nginx;
  within('pid', 1, 2 ** 22);
  if (o.attack !== undefined && !['starve', 'bodies'].includes(o.attack)) throw new Usage('--attack is starve or bodies');
  within('attack-connections', 1, 512);
  within('attack-addresses', 1, 64);
  within('attack-every', 0.1, 60, false);
  within('attack-body', 1, 16 << 20);
  o.routes = o.routes.split(',').filter(Boolean).map((r) => {
    const [name, count] = r.split(':');
    if (!['hello', 'status', 'scan', 'scan1'].includes(name)) throw new Usage(`unknown route ${name}`);
    const n = count === undefined ? o.requests : Number(count);
    if (!Number.isInteger(n) || n < 1 || n > 1e7) throw new Usage(`bad request count in ${r}`);
    return { name, requests: n };
  });
  return o;
}

function dataDir(o) {
  if (o.data) return o.data;
  if (process.env.TALLOWIN_DATA) return process.env.TALLOWIN_DATA;
  return join(process.env.XDG_CONFIG_HOME || join(homedir(), '.config'), 'Tallowin');
}

// The control page's address from instance.json; only a loopback address is used.
function localPage(o) {
  const path = join(dataDir(o), 'instance.json');
  let rec;
  try {
    rec = JSON.parse(readFileSync(path, 'utf8'));
  } catch (err) {
    throw new Error(`cannot read ${path} (is Tallowin running with that data folder?): ${err.message}`);
  }
  const text = Object.entries(rec).find(([k]) => k.toLowerCase() === 'url')?.[1];
  if (typeof text !== 'string') throw new Error(`${path} names no page address`);
  const url = new URL(text);
  if (url.hostname !== HOST) throw new Error(`the page address ${url.host} is not on 127.0.0.1`);
  const key = new URLSearchParams(url.hash.slice(1)).get('k');
  if (!key) throw new Error(`${path} holds no access key`);
  return { port: Number(o['local-port'] ?? url.port), key };
}

// Requests of the load tool: loopback only, and never waiting long for one answer.
function send({ localAddress, ...rest }) {
  return phoneSend({ ...rest, host: HOST, bind: localAddress, timeoutMs: 10000 });
}

async function localState(page) {
  const res = await send({ port: page.port, method: 'GET', path: '/local/state', headers: { 'X-TL-Local': page.key } });
  if (res.status !== 200) throw new Error(`the control page answered ${res.status}: ${JSON.stringify(res.body)}`);
  return res.body;
}

// Pairs one new phone with the code of the current pairing link. Each phone speaks from
// an address of its own (127.0.0.x), so the per-address attempt limit is not reached.
async function pairPhone(page, port, index) {
  const state = await localState(page);
  const link = parseLink(state.pairLink);
  const bind = `127.0.0.${10 + index}`;
  const hello = await send({ port, method: 'GET', path: '/api/hello', localAddress: bind });
  if (hello.status !== 200) throw new Error(`hello answered ${hello.status}`);
  const pcKey = fromB64url(hello.body.key);
  if (pcIDOf(pcKey) !== hello.body.pc) throw new Error('the computer ID does not belong to its key');
  if (fingerprintOf(pcKey) !== link.fingerprint) throw new Error('the pairing link belongs to another computer');
  const ecdh = createECDH('prime256v1');
  ecdh.generateKeys();
  const phoneId = randomBytes(16).toString('hex');
  const body = JSON.stringify({ phone: phoneId, name: `Load phone ${index + 1}`, key: b64url(ecdh.getPublicKey()), code: link.code });
  const res = await send({ port, method: 'POST', path: '/api/pair', headers: { 'Content-Type': 'application/json' }, body, localAddress: bind });
  if (res.status !== 200 || res.body.status !== 'approved') throw new Error(`pairing phone ${index + 1} refused (${res.status}): ${JSON.stringify(res.body)}`);
  const shared = deriveShared(ecdh.getPrivateKey(), pcKey, phoneId, hello.body.pc);
  return { phoneId, sharedKey: b64url(shared), lastTime: 0, bind };
}

async function unpair(port, phone) {
  const path = '/api/unpair';
  const time = Math.max(Date.now(), phone.lastTime + 1);
  const res = await send({
    port,
    method: 'POST',
    path,
    localAddress: phone.bind,
    headers: { 'Content-Type': 'application/json', 'X-TL-Phone': phone.phoneId, 'X-TL-Time': String(time), 'X-TL-Sig': sign(fromB64url(phone.sharedKey), 'POST', path, time, '{}') },
    body: '{}',
  });
  return res.status === 200;
}

// The process listening on `port` on this computer, found through its socket's inode.
function listenerPid(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  const inodes = new Set();
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[1].endsWith(`:${hex}`) && f[3] === '0A') inodes.add(f[9]);
    }
  }
  if (!inodes.size) return undefined;
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    let fds;
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m && inodes.has(m[1])) return Number(pid);
      } catch {
        // gone meanwhile
      }
    }
  }
  return undefined;
}

// VmRSS with its anonymous and file-backed parts (shared library pages), in KiB.
function memory(pid) {
  if (!pid) return undefined;
  try {
    const text = readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)\\s+kB`, 'm').exec(text)?.[1]);
    return { rss: field('VmRSS'), anon: field('RssAnon'), file: field('RssFile'), threads: Number(/^Threads:\s+(\d+)/m.exec(text)?.[1]) };
  } catch {
    return undefined;
  }
}

const mib = (m) => (m === undefined ? 'n/a' : `${(m.rss / 1024).toFixed(1)} MiB (anonymous ${(m.anon / 1024).toFixed(1)}, files ${(m.file / 1024).toFixed(1)}; ${m.threads} threads)`);

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function runLane(data) {
  return new Promise((resolve, reject) => {
    const w = new Worker(fileURLToPath(import.meta.url), { workerData: data });
    w.once('message', resolve);
    w.once('error', reject);
    w.once('exit', (code) => code !== 0 && reject(new Error(`load worker ended with ${code}`)));
  });
}

// Runs one route on all its lanes at once and sums the figures.
async function phase(name, lanes, o) {
  const per = Math.max(1, Math.floor(o.requests / lanes.length));
  const results = await Promise.all(lanes.map((l) => runLane({ ...l, seconds: o.seconds, requests: per })));
  const total = results.reduce((s, r) => s + r.lat.length, 0);
  const all = new Float64Array(total);
  let at = 0;
  const statuses = {};
  let errors = 0;
  let notOK = 0;
  let firstError = '';
  for (const r of results) {
    all.set(r.lat, at);
    at += r.lat.length;
    for (const [k, v] of Object.entries(r.statuses)) statuses[k] = (statuses[k] ?? 0) + v;
    errors += r.errors;
    notOK += r.notOK;
    firstError ||= r.firstError;
  }
  results.forEach((r, i) => {
    if (lanes[i].phone) lanes[i].phone.lastTime = Math.max(lanes[i].phone.lastTime, r.lastTime);
  });
  all.sort();
  const elapsed = Math.max(...results.map((r) => r.elapsed));
  return {
    route: name,
    lanes: lanes.length,
    requests: total,
    rps: total / (elapsed / 1000),
    p50: percentile(all, 50),
    p99: percentile(all, 99),
    max: all.length ? all[all.length - 1] : NaN,
    statuses,
    errors,
    notOK,
    firstError,
  };
}

// The disk of `dir` on its own, as the program uses it: durable replaces of a 2 KiB file
// (write a new copy, fsync, rename over the old one, fsync the folder) and 200-byte appends
// each followed by fdatasync, one after another for `seconds` each. Per second.
function diskRates(dir, seconds) {
  const work = mkdtempSync(join(dir, 'load-disk-'));
  try {
    const page = Buffer.alloc(2048, 'x');
    const folder = openSync(work, 'r');
    let replaces = 0;
    let t0 = performance.now();
    let stopAt = t0 + seconds * 1000;
    while (performance.now() < stopAt) {
      const fd = openSync(join(work, 'file.tmp'), 'w', 0o600);
      writeSync(fd, page);
      fsyncSync(fd);
      closeSync(fd);
      renameSync(join(work, 'file.tmp'), join(work, 'file'));
      fsyncSync(folder);
      replaces++;
    }
    const replaceRate = replaces / ((performance.now() - t0) / 1000);
    closeSync(folder);
    const record = Buffer.alloc(200, 'y');
    const fd = openSync(join(work, 'journal'), 'a', 0o600);
    let appends = 0;
    t0 = performance.now();
    stopAt = t0 + seconds * 1000;
    while (performance.now() < stopAt) {
      writeSync(fd, record);
      fdatasyncSync(fd);
      appends++;
    }
    const appendRate = appends / ((performance.now() - t0) / 1000);
    closeSync(fd);
    return { replace: replaceRate, append: appendRate };
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

function showDisk(d) {
  const each = (rate) => `${rate.toFixed(0)}/s (${(1000 / rate).toFixed(3)} ms)`;
  process.stdout.write(`  disk around the route: durable replace ${each(d.replace)} [before ${d.before.replace.toFixed(0)}, after ${d.after.replace.toFixed(0)}], append+fdatasync ${each(d.append)} [before ${d.before.append.toFixed(0)}, after ${d.after.append.toFixed(0)}]\n`);
}

// The route's figures beside the disk's own: requests per durable replace and per flushed
// append, and the p99 in replace times.
function ratios(r, disk) {
  if (!disk || r.route.startsWith('hello')) return '';
  const replaceMs = 1000 / disk.replace;
  return `  = ${(r.rps / disk.replace).toFixed(2)}x replace, ${(r.rps / disk.append).toFixed(2)}x append, p99 ${(r.p99 / replaceMs).toFixed(1)} replace times`;
}

function show(r, disk, ref) {
  const ms = (v) => `${v.toFixed(3)} ms`;
  let line = `${r.route.padEnd(14)} ${String(r.lanes).padStart(2)} conn  ${String(r.requests).padStart(8)} req  ${r.rps.toFixed(0).padStart(7)} rps  p50 ${ms(r.p50)}  p99 ${ms(r.p99)}  max ${ms(r.max)}`;
  line += ratios(r, disk);
  if (ref) line += `  (Tallowin's hello: ${(ref.rps / r.rps).toFixed(2)}x this)`;
  const other = Object.entries(r.statuses).filter(([k]) => k !== '200');
  if (other.length) line += `  statuses ${JSON.stringify(r.statuses)}`;
  if (r.errors) line += `  errors ${r.errors}`;
  if (r.notOK) line += `  not typed ${r.notOK}`;
  if (r.firstError) line += `  (first: ${r.firstError.slice(0, 120)})`;
  process.stdout.write(line + '\n');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- attacks: a stranger on the network holding connections, and phones meanwhile ----

// One kept-alive connection in the main thread; `ask` sends bytes and resolves with the
// answer's status, or rejects on close, error or after `timeoutMs`.
class Probe {
  constructor(port, bind) {
    this.lane = new Lane(port);
    this.bind = bind;
  }

  async ask(bytes, timeoutMs) {
    const lane = this.lane;
    if (!lane.sock) {
      await new Promise((resolve, reject) => {
        const sock = net.connect({ host: HOST, port: lane.port, localAddress: this.bind }, () => {
          sock.setNoDelay(true);
          resolve();
        });
        const t = setTimeout(() => sock.destroy(new Error('connect timed out')), timeoutMs);
        sock.once('connect', () => clearTimeout(t));
        sock.on('error', (err) => {
          clearTimeout(t);
          lane.waiting?.reject(err);
          lane.waiting = null;
          reject(err);
        });
        sock.on('close', () => {
          lane.sock = null;
          lane.waiting?.reject(new Error('connection closed'));
          lane.waiting = null;
        });
        sock.on('data', (chunk) => lane.onData(chunk));
        lane.sock = sock;
        lane.buf = Buffer.alloc(0);
      });
    }
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => {
        lane.waiting = null;
        lane.sock?.destroy();
        reject(new Error('no answer in time'));
      }, timeoutMs);
      lane.waiting = {
        resolve: (r) => (clearTimeout(t), resolve(r)),
        reject: (e) => (clearTimeout(t), reject(e)),
      };
      lane.sock.write(bytes);
    });
  }

  close() {
    this.lane.close();
  }
}

function bytesOf(port, method, path, headers, body) {
  let head = `${method} ${path} HTTP/1.1\r\nHost: ${HOST}:${port}\r\n`;
  for (const [k, v] of Object.entries(headers)) head += `${k}: ${v}\r\n`;
  if (method === 'POST') head += `Content-Length: ${Buffer.byteLength(body)}\r\n`;
  return Buffer.concat([Buffer.from(head + '\r\n'), Buffer.from(body)]);
}

// One attack connection, for ever until `stop.done`: connects, sends its requests, and
// reconnects at once when the server closes it.
async function attacker(o, port, bind, counts, stop) {
  const every = o['attack-every'] * 1000;
  const size = o['attack-body'];
  while (!stop.done) {
    const sock = net.connect({ host: HOST, port, localAddress: bind });
    sock.setNoDelay(true);
    counts.connects++;
    let closed = false;
    const ended = new Promise((resolve) => {
      sock.on('error', () => {});
      sock.on('close', () => {
        closed = true;
        resolve();
      });
    });
    let seen = '';
    sock.on('data', (chunk) => {
      seen += chunk.toString('latin1');
      for (let at; (at = seen.indexOf('HTTP/1.1 ')) >= 0; ) {
        const status = seen.slice(at + 9, at + 12);
        counts.statuses[status] = (counts.statuses[status] ?? 0) + 1;
        seen = seen.slice(at + 12);
      }
      if (seen.length > 4096) seen = seen.slice(-16);
    });
    await new Promise((resolve) => {
      sock.once('connect', resolve);
      sock.once('close', resolve);
    });
    if (!closed) {
      counts.open++;
      ended.then(() => counts.open--);
    }
    while (!closed && !stop.done) {
      if (o.attack === 'starve') {
        sock.write(bytesOf(port, 'GET', '/api/hello', {}, ''));
        await Promise.race([ended, sleep(every)]);
        continue;
      }
      sock.write(`POST /api/scan HTTP/1.1\r\nHost: ${HOST}:${port}\r\nContent-Type: application/json\r\nContent-Length: ${size}\r\n\r\n`);
      const chunk = Buffer.alloc(16384, 0x61);
      let sent = 0;
      while (!closed && !stop.done && sent < size - 1) {
        const n = Math.min(chunk.length, size - 1 - sent);
        sock.write(chunk.subarray(0, n));
        sent += n;
        await Promise.race([ended, sleep(50)]);
      }
      await Promise.race([ended, sleep(every)]);
      if (!closed) sock.write('a');
      await Promise.race([ended, sleep(50)]);
    }
    sock.destroy();
    await ended;
    if (!stop.done) await sleep(10);
  }
}

function figures(lat, failures) {
  const sorted = Float64Array.from(lat).sort();
  // A failed try counts as slower than every answer.
  const all = [...sorted, ...Array(failures).fill(Infinity)];
  return { tries: all.length, failures, p50: percentile(all, 50), p99: percentile(all, 99), max: all.length ? all[all.length - 1] : NaN };
}

async function attack(o, port, phone, pid) {
  const n = o['attack-connections'] ?? 128;
  const addresses = o['attack-addresses'] ?? 4;
  o['attack-every'] ??= 2;
  o['attack-body'] ??= 1048000;
  const counts = { connects: 0, open: 0, statuses: {} };
  const stop = { done: false };
  // The paired phone's connection is open before the attack starts, as a phone in use has.
  const paired = new Probe(port, phone.bind);
  const shared = fromB64url(phone.sharedKey);
  const status = () => {
    const time = Math.max(Date.now(), phone.lastTime + 1);
    phone.lastTime = time;
    return bytesOf(port, 'POST', '/api/status', { 'Content-Type': 'application/json', 'X-TL-Phone': phone.phoneId, 'X-TL-Time': String(time), 'X-TL-Sig': sign(shared, 'POST', '/api/status', time, '{}') }, '{}');
  };
  await paired.ask(status(), 5000);
  const mem = { max: memory(pid), samples: 0 };
  const sampler = setInterval(() => {
    const m = memory(pid);
    mem.samples++;
    if (m && (!mem.max || m.rss > mem.max.rss)) mem.max = m;
  }, 100);
  const attackers = Array.from({ length: n }, (_, i) => attacker(o, port, `127.0.0.${2 + (i % addresses)}`, counts, stop));
  // The attack settles in before the phones are measured.
  await sleep(Math.min(3000, o.seconds * 300));
  const fresh = { lat: [], failures: 0, firstError: '' };
  const signed = { lat: [], failures: 0, firstError: '', statuses: {} };
  const until = performance.now() + o.seconds * 1000;
  const freshLoop = (async () => {
    while (performance.now() < until) {
      const p = new Probe(port, '127.0.0.100');
      const t0 = performance.now();
      try {
        const r = await p.ask(bytesOf(port, 'GET', '/api/hello', {}, ''), 2000);
        if (r.status !== 200) throw new Error(`hello answered ${r.status}`);
        fresh.lat.push(performance.now() - t0);
      } catch (err) {
        fresh.failures++;
        fresh.firstError ||= err.message;
      }
      p.close();
      await sleep(100);
    }
  })();
  const signedLoop = (async () => {
    while (performance.now() < until) {
      const t0 = performance.now();
      try {
        const r = await paired.ask(status(), 2000);
        signed.statuses[r.status] = (signed.statuses[r.status] ?? 0) + 1;
        if (r.status !== 200) throw new Error(`status answered ${r.status}`);
        signed.lat.push(performance.now() - t0);
      } catch (err) {
        signed.failures++;
        signed.firstError ||= err.message;
      }
      await sleep(50);
    }
  })();
  await Promise.all([freshLoop, signedLoop]);
  const held = counts.open;
  stop.done = true;
  await Promise.all(attackers);
  paired.close();
  clearInterval(sampler);
  return {
    mode: o.attack,
    connections: n,
    addresses,
    every: o['attack-every'],
    body: o.attack === 'bodies' ? o['attack-body'] : undefined,
    held,
    connects: counts.connects,
    attackStatuses: counts.statuses,
    fresh: { ...figures(fresh.lat, fresh.failures), firstError: fresh.firstError },
    signed: { ...figures(signed.lat, signed.failures), firstError: signed.firstError },
    memMax: mem.max,
  };
}

function showAttack(a) {
  const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(3)} ms` : 'none');
  const line = (name, f) => `${name.padEnd(14)} ${String(f.tries).padStart(5)} tries  ${String(f.failures).padStart(4)} failed  p50 ${ms(f.p50)}  p99 ${ms(f.p99)}  max ${ms(f.max)}${f.firstError ? `  (first: ${f.firstError})` : ''}\n`;
  process.stdout.write(`attack ${a.mode}: ${a.connections} connections from ${a.addresses} addresses, every ${a.every} s${a.body ? `, bodies of ${a.body} bytes` : ''}; ${a.held} open at the end, ${a.connects} connects, answers ${JSON.stringify(a.attackStatuses)}\n`);
  process.stdout.write(line('fresh hello', a.fresh));
  process.stdout.write(line('signed status', a.signed));
  process.stdout.write(`memory at most during the attack: ${mib(a.memMax)}\n`);
}

async function answers(port, path) {
  try {
    const res = await send({ port, method: 'GET', path, headers: { Host: `127.0.0.1:${port}` } });
    return res.status > 0;
  } catch {
    return false;
  }
}

// Starts the program and gives its process and the milliseconds until both its ports
// answered an HTTP request (the phone port's hello and the control page).
async function startProgram(o) {
  const made = !o.data;
  if (made) o.data = mkdtempSync(join(tmpdir(), 'tallowin-load-'));
  const env = { ...process.env, TALLOWIN_NO_PING: '1', XDG_CONFIG_HOME: join(o.data, 'xdg') };
  delete env.DISPLAY;
  if (await answers(o['local-port'] ?? 8791, '/')) throw new Error(`port ${o['local-port'] ?? 8791} is in use: another Tallowin runs`);
  const t0 = performance.now();
  const child = spawn(o.start, ['--data', o.data, '--background', '--no-tray'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (c) => (stderr += c));
  let ended = false;
  child.once('exit', () => (ended = true));
  const lan = o.port ?? 8790;
  const local = o['local-port'] ?? 8791;
  let lanUp = false;
  let localUp = false;
  while (!(lanUp && localUp)) {
    if (ended || performance.now() - t0 > 10000) {
      if (!ended) child.kill('SIGKILL');
      if (made) rmSync(o.data, { recursive: true, force: true });
      throw new Error(ended ? `the program ended at start: ${stderr.trim()}` : 'the program did not answer within 10 s');
    }
    [lanUp, localUp] = await Promise.all([lanUp || answers(lan, '/api/hello'), localUp || answers(local, '/')]);
    if (!(lanUp && localUp)) await sleep(1);
  }
  const startMs = performance.now() - t0;
  const record = join(o.data, 'instance.json');
  for (let i = 0; i < 1000 && !existsSync(record); i++) await sleep(5);
  o.pid ??= child.pid;
  const stop = async () => {
    if (ended) return;
    child.kill('SIGINT');
    for (let i = 0; i < 500 && !ended; i++) await sleep(10);
    if (!ended) child.kill('SIGKILL');
    if (made) rmSync(o.data, { recursive: true, force: true });
  };
  return { startMs, stop };
}

async function main(argv) {
  const o = parseArgs(argv);
  const started = o.start ? await startProgram(o) : null;
  try {
    return await run(o, started);
  } finally {
    await started?.stop();
  }
}

async function run(o, started) {
  const page = localPage(o);
  const state = await localState(page);
  const port = o.port ?? state.port ?? 8790;
  const pid = o.pid ?? listenerPid(port);
  if (!pid) process.stderr.write('load: no process found on the phone port; memory is not shown (give --pid)\n');
  if (o.nginx && !['/usr/sbin/nginx', '/usr/bin/nginx'].some((f) => existsSync(f))) {
    process.stdout.write('nginx: not installed (Debian: apt-get install nginx-light); hello is not compared\n');
    delete o.nginx;
    delete o['compare-port'];
  }
  if (o.nginx) {
    const setup = join(dirname(fileURLToPath(import.meta.url)), 'load-setup.sh');
    const r = spawnSync('bash', [setup, 'start', '--port', String(o.nginx), '--hello-port', String(port)], { stdio: ['ignore', 'inherit', 'inherit'] });
    if (r.status !== 0) throw new Error('tools/load-setup.sh could not start nginx');
  }
  try {
    return await measure(o, started, page, state, port, pid);
  } finally {
    if (o.nginx) spawnSync('bash', [join(dirname(fileURLToPath(import.meta.url)), 'load-setup.sh'), 'stop'], { stdio: ['ignore', 'inherit', 'inherit'] });
  }
}

async function measure(o, started, page, state, port, pid) {
  const report = { pid, startMs: started?.startMs, memBefore: memory(pid), rounds: [] };
  if (started) process.stdout.write(`started: both ports answered ${started.startMs.toFixed(1)} ms after the start\n`);
  process.stdout.write(`Tallowin on 127.0.0.1:${port} (pid ${pid ?? '?'}), memory before: ${mib(report.memBefore)}\n`);

  const needPhones = o.attack || o.routes.some((r) => r.name !== 'hello');
  const phones = [];
  try {
    if (needPhones) {
      const have = (state.phones ?? []).length;
      if (have + o.phones > MAX_PHONES) throw new Error(`${have} phones are paired already; at most ${MAX_PHONES - have} more fit`);
      for (let i = 0; i < o.phones; i++) phones.push(await pairPhone(page, port, i));
      process.stdout.write(`paired ${phones.length} phones\n`);
    }
    if (o.attack) {
      report.attack = await attack(o, port, phones[0], pid);
      showAttack(report.attack);
    }
    for (let round = 1; round <= (o.attack ? 0 : o.rounds); round++) {
      const results = [];
      for (const { name: route, requests } of o.routes) {
        const limits = { ...o, requests };
        if (route === 'hello') {
          const lanes = Array.from({ length: o.connections }, () => ({ route, port }));
          results.push(await phase('hello', lanes, limits));
          show(results.at(-1));
          if (o['compare-port']) {
            const ref = Array.from({ length: o.connections }, () => ({ route, port: o['compare-port'] }));
            results.push(await phase(`hello@${o['compare-port']}`, ref, limits));
            show(results.at(-1), null, results.at(-2));
          }
        } else {
          const from = route === 'scan1' ? phones.slice(0, 1) : phones;
          const lanes = from.map((phone) => ({ route, port, phone, bind: phone.bind }));
          // Measured just before and just after the route, and the two averaged: a shared
          // disk's rate drifts within one run.
          const before = diskRates(dataDir(o), o['disk-seconds']);
          const r = await phase(route, lanes, limits);
          const after = diskRates(dataDir(o), o['disk-seconds']);
          const disk = { replace: (before.replace + after.replace) / 2, append: (before.append + after.append) / 2, before, after };
          showDisk(disk);
          results.push({ ...r, disk });
          show(results.at(-1), disk);
        }
      }
      const mem = memory(pid);
      report.rounds.push({ round, results, memAfter: mem });
      process.stdout.write(`round ${round}: ${results.reduce((s, r) => s + (r.route.includes('@') ? 0 : r.requests), 0)} requests to Tallowin, memory after: ${mib(mem)}\n`);
    }
  } finally {
    let gone = 0;
    for (const p of phones) if (await unpair(port, p).catch(() => false)) gone++;
    if (phones.length) process.stdout.write(`unpaired ${gone} of ${phones.length} phones\n`);
  }
  report.memAfter = memory(pid);
  process.stdout.write(`memory at the end: ${mib(report.memAfter)}\n`);
  if (o.json) process.stdout.write(JSON.stringify(report) + '\n');
  return 0;
}

if (!isMainThread) {
  workerMain().catch((err) => {
    throw err;
  });
} else if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  main(process.argv.slice(2)).then(
    (code) => process.exit(code),
    (err) => {
      process.stderr.write(`load: ${err.message}\n`);
      process.exit(err instanceof Usage ? 2 : 1);
    },
  );
}
