// The pairing dialog end to end: the real program shows zenity on a private Xvfb display;
// keys come from xdotool, as a keyboard or a scan typed by mistake would send them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn, spawnSync } from 'node:child_process';
import { createECDH, randomBytes } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { b64url, freePort, request, signedPost, startProgram, testPhone, installation, startXvfb, localRequest, localState } from './lib.mjs';

const LOCAL = 8791;
const TITLE = 'Tallowin for Linux';
const WINDOW_OPEN = 'A Tallowin window is open on the computer: answer it, then scan again.';
const have = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;
const missing = ['Xvfb', 'zenity', 'xdotool'].filter((t) => !have(t));
const skip = missing.length ? `needs ${missing.join(', ')}` : false;
let xvfb, prog, port, phone;
let lastTime = 0;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(cond, what, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function xdotool(...args) {
  return new Promise((resolve) => {
    execFile('xdotool', args, { timeout: 20000 }, (err, stdout) => resolve({ code: err ? err.code ?? 1 : 0, out: stdout }));
  });
}

// The program's dialog windows now shown (ids).
async function dialogWindows() {
  const { out } = await xdotool('search', '--onlyvisible', '--name', `^${TITLE}$`);
  return out.split('\n').filter(Boolean);
}

// The dialog processes the program runs now: its zenity children.
function dialogProcesses() {
  let n = 0;
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    } catch {
      continue;
    }
    const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    const state = stat.slice(stat.lastIndexOf(')') + 2)[0];
    if (comm === 'zenity' && ppid === prog.child.pid && state !== 'Z') n++;
  }
  return n;
}

// Whether process `pid` is a zenity that still runs (not gone, not a zombie).
function runningDialog(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) === 'zenity' &&
      stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// The one dialog, focused so that keys (and any keystrokes the program typed) go to it.
async function focusedDialog() {
  const [id] = await until(async () => {
    const w = await dialogWindows();
    return w.length ? w : null;
  }, 'the dialog');
  await xdotool('windowfocus', '--sync', id);
  await sleep(300); // mapped is not yet drawn: GTK takes keys once it has painted
  return id;
}

// A pairing request without a code from a chosen loopback address, as a new phone sends it.
function pairFrom(from, name) {
  const ecdh = createECDH('prime256v1');
  ecdh.generateKeys();
  const body = JSON.stringify({ phone: randomBytes(16).toString('hex'), name, key: b64url(ecdh.getPublicKey()) });
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/api/pair', localAddress: from, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(Buffer.concat(chunks).toString()) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function pairStatus(req) {
  const res = await request({ port, path: `/api/pair/${req}` });
  return JSON.parse(res.body).status;
}

function local(method, path, body) {
  return localRequest(prog.localKey, method, path, body);
}

function state() {
  return localState(prog.localKey);
}

function scan(body) {
  lastTime = Math.max(Date.now(), lastTime + 1);
  return signedPost(port, phone, '/api/scan', JSON.stringify(body), lastTime);
}

before(async () => {
  if (skip) return;
  let display;
  ({ server: xvfb, display } = await startXvfb('1024x768x24'));
  process.env.DISPLAY = display; // the program and its dialogs inherit it
  port = await freePort();
  phone = testPhone();
  prog = await startProgram({
    config: installation({
      settings: { port },
      phones: [phone.record],
    }),
    args: ['--background'],
  });
});

after(async () => {
  if (prog) {
    const { code } = await prog.stop();
    assert.equal(code, 0, prog.output());
    assert.equal(dialogProcesses(), 0);
  }
  xvfb?.kill();
});

test('Return on the pairing dialog denies, never allows', { skip }, async () => {
  const asked = await pairFrom('127.0.0.2', 'Stranger');
  assert.equal(asked.status, 202);
  await focusedDialog();
  await xdotool('key', 'Return');
  assert.equal(await until(async () => {
    const s = await pairStatus(asked.body.req);
    return s === 'pending' ? null : s;
  }, 'the answer'), 'denied');
  assert.equal(prog.config().phones.length, 1);
  await until(async () => (await dialogWindows()).length === 0, 'the dialog to close');
});

test('a scan while the dialog is open is refused, not typed into it; a decision on the page closes the dialog', { skip }, async (t) => {
  const asked = await pairFrom('127.0.0.3', 'Another stranger');
  assert.equal(asked.status, 202);
  await focusedDialog();

  // Tab then Enter would reach Allow if it were typed into the focused dialog.
  const sent = { id: 'while-open', code: '4006381333931', steps: [{ t: 'text', v: '4006381333931' }, { t: 'tab' }, { t: 'enter' }] };
  const res = await scan(sent);
  assert.equal(res.status, 200);
  assert.deepEqual(JSON.parse(res.body), { ok: false, reason: 'blocked', message: WINDOW_OPEN });
  await sleep(500);
  assert.equal(await pairStatus(asked.body.req), 'pending');
  assert.equal((await dialogWindows()).length, 1);
  const entry = (await state()).log.at(-1);
  assert.equal(entry.status, 'error');
  assert.equal(entry.error, WINDOW_OPEN);
  assert.equal(entry.code, '4006381333931');

  const decided = await local('POST', '/local/decide', { id: asked.body.req, allow: false });
  assert.equal(decided.status, 200, decided.body.toString());
  const t0 = Date.now();
  await until(async () => (await dialogWindows()).length === 0 && dialogProcesses() === 0, 'the dialog to close', 10000);
  const took = Date.now() - t0;
  // Reported, not asserted: a loaded machine may take longer, and `until` fails if it never closes.
  t.diagnostic(`the dialog closed ${took} ms after the decision on the page`);

  // Not remembered: the same scan sent again once the window is gone is typed.
  const again = await scan(sent);
  assert.equal(JSON.parse(again.body).ok, true, again.body.toString());
});

test('twelve requests from twelve addresses show one dialog at a time', { skip }, async (t) => {
  let windows = 0, processes = 0, watching = true;
  const watcher = (async () => {
    while (watching) {
      windows = Math.max(windows, (await dialogWindows()).length);
      processes = Math.max(processes, dialogProcesses());
      await sleep(20);
    }
  })();
  const answers = await Promise.all(
    Array.from({ length: 12 }, (_, i) => pairFrom(`127.0.0.${i + 2}`, `Flood ${i + 2}`)));
  // The book keeps the first three pending and turns the rest away; they wait on the page.
  assert.equal(answers.filter((a) => a.status === 202).length, 3, JSON.stringify(answers));
  for (const a of answers.filter((a) => a.status !== 202)) {
    assert.equal(a.status, 429, JSON.stringify(a.body));
    assert.equal(a.body.error, "Tallowin already has 3 pairing requests waiting: ask the computer's user");
  }
  await until(async () => (await dialogWindows()).length === 1, 'a dialog');
  await sleep(3000);
  const pending = (await state()).pending;
  assert.ok(pending.length <= 3, JSON.stringify(pending));
  for (const r of pending) {
    assert.equal((await local('POST', '/local/decide', { id: r.id, allow: false })).status, 200);
  }
  await until(async () => (await dialogWindows()).length === 0 && dialogProcesses() === 0, 'the dialogs to close');
  watching = false;
  await watcher;
  t.diagnostic(`at most ${windows} dialog window(s) and ${processes} dialog process(es) at a time`);
  assert.equal(windows, 1);
  assert.equal(processes, 1);
  assert.equal(prog.config().phones.length, 1);
});

// Last: it ends the program. Its dialog is in a process group of its own, so the end of the
// program alone would leave it on the screen.
test('Ctrl-C while a pairing dialog is open closes the dialog with the program', { skip }, async () => {
  const asked = await pairFrom('127.0.0.20', 'Left open');
  assert.equal(asked.status, 202);
  await until(async () => (await dialogWindows()).length === 1, 'the dialog');
  const pids = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || !runningDialog(pid)) continue;
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === prog.child.pid) pids.push(pid);
  }
  assert.equal(pids.length, 1);
  const { code } = await prog.stop();
  assert.equal(code, 0, prog.output());
  assert.deepEqual(pids.filter(runningDialog), [], 'the dialog outlived the program');
  await until(async () => (await dialogWindows()).length === 0, 'the window to go');
});
