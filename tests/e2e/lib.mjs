// Helpers for end-to-end tests: start the real program on a temporary data folder and talk
// to it over real sockets. The signing here is written from the protocol alone, apart from
// the program's own code, so the two implementations check each other.
import { execFile, spawn } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import http from 'node:http';
import { fileURLToPath } from 'node:url';

export const BIN = process.env.TALLOWIN_BIN;

export function b64url(buf) {
  return Buffer.from(buf).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function sign(key, method, path, time, body) {
  const msg = Buffer.concat([Buffer.from(`${method.toUpperCase()}\n${path}\n${time}\n`), Buffer.from(body)]);
  return b64url(createHmac('sha256', key).update(msg).digest());
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

// A raw HTTP request; resolves { status, headers, body } (body as a Buffer). Fails when no
// answer came within `timeout` ms.
export function request({ port, method = 'GET', path = '/', headers = {}, body = '', timeout = 10000 }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.setTimeout(timeout, () => req.destroy(new Error('timeout')));
    req.end(body);
  });
}

// A paired test phone, as the program stores one.
export function testPhone() {
  const key = randomBytes(32);
  const id = randomBytes(16).toString('hex');
  return {
    id,
    name: 'Test phone',
    keyBytes: key,
    record: { id, name: 'Test phone', key: b64url(key), pairedAt: '2026-01-02T03:04:05Z', lastSeen: '0001-01-01T00:00:00Z' },
  };
}

// The config.json of a set-up installation with a fixed identity; `settings`, `phones` and any
// other members as given. The program makes the computer's key at its first start.
export function installation({ settings = {}, phones = null, ...rest } = {}) {
  return {
    version: 1,
    installId: '00112233445566778899aabbccddeeff',
    secret: 'ab'.repeat(32),
    pcKey: '',
    createdAt: '2026-01-01T00:00:00Z',
    settings,
    phones,
    ...rest,
  };
}

export async function signedPost(port, phone, path, body, time = Date.now()) {
  return request({
    port,
    method: 'POST',
    path,
    headers: {
      'Content-Type': 'application/json',
      'X-TL-Phone': phone.id,
      'X-TL-Time': String(time),
      'X-TL-Sig': sign(phone.keyBytes, 'POST', path, time, body),
    },
    body,
  });
}

// Where the browser ends up when the opener is given `arg`: for a launch file (a file URL),
// the address its page replaces itself with, read from the file; anything else as it is.
export function launchTarget(arg) {
  if (!arg.startsWith('file://')) return arg;
  const page = readFileSync(new URL(arg), 'utf8');
  const m = /location\.replace\("([^"]*)"\)/.exec(page);
  return m ? m[1] : '';
}

// An environment for the program in which it touches nothing of the real user: `home` as
// HOME (instance lock, login item), no XDG_CONFIG_HOME or TALLOWIN_DATA, no usage counts, no
// dialogs on a Mac,
// and a recording xdg-open first on PATH that appends each address it is given to
// <home>/opened.txt.
export function testEnv(home, extra = {}) {
  const bin = join(home, 'bin');
  mkdirSync(bin, { recursive: true });
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(home, 'opened.txt')}'\n`, { mode: 0o755 });
  const env = { ...process.env, HOME: home, PATH: `${bin}:${process.env.PATH}`, TALLOWIN_NO_PING: '1', ...extra };
  // On a Mac the dialogs are the system's own (osascript), shown on the real screen.
  if (process.platform === 'darwin') env.TALLOWIN_NO_DIALOGS = '1';
  delete env.XDG_CONFIG_HOME;
  delete env.TALLOWIN_DATA;
  return env;
}

// Starts the program on a new data folder holding `config` (or none). Resolves when both
// services answer.
export async function startProgram({ config, args = [] } = {}) {
  const data = mkdtempSync(join(tmpdir(), 'tallowin-e2e-'));
  if (config) writeFileSync(join(data, 'config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
  const child = spawn(BIN, ['--data', data, '--no-tray', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: testEnv(mkdtempSync(join(tmpdir(), 'tallowin-home-'))),
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const deadline = Date.now() + 20000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`program ended early: ${output}`);
    if (existsSync(join(data, 'instance.json'))) break;
    if (Date.now() > deadline) throw new Error(`program did not start: ${output}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const url = JSON.parse(readFileSync(join(data, 'instance.json'), 'utf8')).URL;
  const localKey = new URL(url).hash.match(/k=([0-9a-f]+)/)[1];
  return {
    data,
    child,
    localKey,
    output: () => output,
    config: () => JSON.parse(readFileSync(join(data, 'config.json'), 'utf8')),
    async stop() {
      if (child.exitCode === null) child.kill('SIGINT');
      return exited;
    },
  };
}

// Starts Xvfb on a display number it picks itself (-displayfd); resolves { server, display }
// with the display as ":<n>". The caller kills `server` when done.
export function startXvfb(screen = '800x600x24') {
  return new Promise((resolve, reject) => {
    const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20000);
    server.on('error', reject);
    server.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ server, display: `:${out.trim()}` });
      }
    });
  });
}

// The reference phone client.
export const PHONE_CLIENT = fileURLToPath(new URL('../../tools/phone.mjs', import.meta.url));

// A control-service call with the access key `key` and a JSON body (none when undefined).
export function localRequest(key, method, path, body) {
  return request({
    port: 8791,
    method,
    path,
    headers: { Host: '127.0.0.1:8791', 'X-TL-Local': key, 'Content-Type': 'application/json' },
    body: body === undefined ? '' : JSON.stringify(body),
  });
}

// The control service's state answer (asserted 200) for access key `key`.
export async function localState(key) {
  const res = await localRequest(key, 'GET', '/local/state');
  if (res.status !== 200) throw new Error(`state: HTTP ${res.status} ${res.body}`);
  return JSON.parse(res.body);
}

// Runs the phone client with identity file `file` against the phone port to its end;
// resolves { code, lines, stderr } with its JSON output lines.
export function runPhone(file, port, ...args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [PHONE_CLIENT, '--file', file, '--host', '127.0.0.1', '--port', String(port), ...args],
      { timeout: 60000 }, (err, stdout, stderr) => {
        const lines = stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
        resolve({ code: err ? err.code : 0, lines, stderr });
      });
  });
}
