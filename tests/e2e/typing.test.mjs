// Typing end to end: a phone paired with tools/phone.mjs scans, and the running program types
// into a real X11 application that has the focus on a private Xvfb server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, request, signedPost, startProgram, installation, startXvfb } from './lib.mjs';

const LOCAL = 8791;
const PHONE = fileURLToPath(new URL('../../tools/phone.mjs', import.meta.url));
const RECEIVER = process.env.TALLOWIN_X_RECEIVER;
const haveXvfb = spawnSync('sh', ['-c', 'command -v Xvfb']).status === 0;
let xvfb, receiver, prog, port, phoneFile;
let received = '';

async function until(cond, what, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

before(async () => {
  if (!haveXvfb) return;
  assert.ok(RECEIVER, 'TALLOWIN_X_RECEIVER names the receiving X application');
  let display;
  ({ server: xvfb, display } = await startXvfb());
  process.env.DISPLAY = display; // the program inherits it
  receiver = spawn(RECEIVER, [], { stdio: ['ignore', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: display } });
  receiver.stdout.on('data', (d) => (received += d));
  await until(() => received === 'ready\n', 'the receiver');
  received = '';

  port = await freePort();
  phoneFile = join(mkdtempSync(join(tmpdir(), 'tallowin-phone-')), 'phone.json');
  prog = await startProgram({
    config: installation({
      settings: { port, pcName: "Anna's Mac" },
      phones: null,
    }),
  });
});

after(async () => {
  if (prog) {
    const { code } = await prog.stop();
    assert.equal(code, 0, prog.output());
  }
  receiver?.kill();
  xvfb?.kill();
});

function phone(...args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [PHONE, '--file', phoneFile, '--host', '127.0.0.1', '--port', String(port), ...args],
      { timeout: 60000 }, (err, stdout, stderr) => {
        const lines = stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
        resolve({ code: err ? err.code : 0, lines, stderr });
      });
  });
}

test('a scan of a paired phone arrives exactly in the focused application',
  { skip: haveXvfb ? false : 'needs Xvfb' }, async () => {
  const state = await request({
    port: LOCAL,
    path: '/local/state',
    headers: { Host: `127.0.0.1:${LOCAL}`, 'X-TL-Local': prog.localKey },
  });
  assert.equal(state.status, 200);
  const paired = await phone('pair', '--link', JSON.parse(state.body).pairLink, '--name', 'Scanner');
  assert.equal(paired.code, 0, paired.stderr);
  assert.equal(paired.lines.at(-1).status, 'approved');

  const id = JSON.parse(readFileSync(phoneFile, 'utf8'));
  const me = { id: id.phoneId, keyBytes: Buffer.from(id.sharedKey, 'base64url') };
  const body = JSON.stringify({
    id: 'typing-1',
    code: '4006381333931',
    format: 'EAN_13',
    steps: [{ t: 'text', v: 'PRE-' }, { t: 'text', v: '4006381333931' }, { t: 'enter' }],
  });
  const res = await signedPost(port, me, '/api/scan', body, Math.max(Date.now(), (id.lastTime ?? 0) + 1));
  assert.equal(res.status, 200, res.body.toString());
  const answer = JSON.parse(res.body);
  assert.equal(answer.typed, 'PRE-4006381333931 ⏎', prog.output());

  await until(() => received.length >= 'PRE-4006381333931\n'.length, 'the typed text');
  await new Promise((r) => setTimeout(r, 200)); // nothing more may follow
  assert.equal(received, 'PRE-4006381333931\n');
});

test('a test scan from the page types through the same road, with the group separator as set',
  { skip: haveXvfb ? false : 'needs Xvfb' }, async () => {
  const local = (path, body) => request({
    port: LOCAL, method: 'POST', path, body: JSON.stringify(body),
    headers: { Host: `127.0.0.1:${LOCAL}`, 'X-TL-Local': prog.localKey, 'Content-Type': 'application/json' },
  });
  received = '';
  assert.equal((await local('/local/settings', { groupSeparator: '|' })).status, 200);
  const res = await local('/local/test-scan', { code: '0104012345678901\u001d10ABC' });
  assert.equal(res.status, 200, res.body.toString());
  assert.deepEqual(JSON.parse(res.body), { ok: true, typed: '0104012345678901|10ABC' });
  await until(() => received.length >= '0104012345678901|10ABC'.length, 'the typed text');
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(received, '0104012345678901|10ABC');
  const state = await request({ port: LOCAL, path: '/local/state', headers: { Host: `127.0.0.1:${LOCAL}`, 'X-TL-Local': prog.localKey } });
  const last = JSON.parse(state.body).log.at(-1);
  assert.equal(last.phone, 'Test from this computer');
  assert.equal(last.status, 'typed');

  // Without the key nothing is typed.
  const refused = await request({ port: LOCAL, method: 'POST', path: '/local/test-scan', body: '{"code":"x"}',
    headers: { Host: `127.0.0.1:${LOCAL}`, 'Content-Type': 'application/json' } });
  assert.equal(refused.status, 401);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(received, '0104012345678901|10ABC');
});
