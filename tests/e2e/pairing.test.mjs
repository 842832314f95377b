// Pairing end to end: the running program against tools/phone.mjs, an independent phone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, request, startProgram, installation, localRequest, runPhone, localState } from './lib.mjs';
import { checkNumber, deriveShared } from '../../tools/phone.mjs';

const LOCAL = 8791;
const PHONE = fileURLToPath(new URL('../../tools/phone.mjs', import.meta.url));
let prog, port, phones;

before(async () => {
  port = await freePort();
  phones = mkdtempSync(join(tmpdir(), 'tallowin-phones-'));
  prog = await startProgram({
    config: installation({
      settings: { port, pcName: "Anna's Mac" },
      phones: null,
    }),
  });
});

after(async () => {
  const { code } = await prog.stop();
  assert.equal(code, 0, prog.output());
});

function local(method, path, body) {
  return localRequest(prog.localKey, method, path, body);
}

function state() {
  return localState(prog.localKey);
}

// Runs the phone client to its end; resolves { code, lines } with its JSON output lines.
function phone(name, ...args) {
  return runPhone(join(phones, `${name}.json`), port, ...args);
}

// A pairing request from a chosen loopback address (Linux answers on all of 127.0.0.0/8).
function pairFrom(from, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/api/pair', localAddress: from, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('pairing with the code of the pairing link is approved at once, and only once', async () => {
  const s = await state();
  assert.match(s.pairLink, /#c=[A-Za-z0-9_-]{16}&f=[A-Za-z0-9_-]{16}&h=[0-9.]*%3A\d+&n=Anna%27s\+Mac$/);
  assert.ok(s.pairLink.endsWith(`%3A${port}&n=Anna%27s+Mac`));

  const first = await phone('link1', 'pair', '--link', s.pairLink, '--name', 'Link phone');
  assert.equal(first.code, 0, first.stderr);
  assert.equal(first.lines.at(-1).status, 'approved');
  const stored = prog.config().phones;
  assert.equal(stored.length, 1);
  assert.equal(stored[0].name, 'Link phone');

  const second = await phone('link2', 'pair', '--link', s.pairLink);
  assert.equal(second.code, 1);
  assert.deepEqual(second.lines.at(-1), {
    event: 'refused',
    httpStatus: 403,
    cause: 'code',
    error: 'this pairing code has expired: scan the new code on the computer',
  });
  assert.equal(prog.config().phones.length, 1);
  const after = await state();
  assert.notEqual(after.pairLink, s.pairLink); // a fresh code for the next phone
  assert.equal(after.phones.length, 1);
});

test('pairing by approval: the same check number on both sides, allowed on the page', async () => {
  await state(); // takes any earlier notice
  const child = spawn(process.execPath, [PHONE, '--file', join(phones, 'till.json'), '--host', '127.0.0.1', '--port', String(port), 'pair', '--name', 'Till 3']);
  const lines = [];
  let buf = '';
  const waiters = [];
  child.stdout.on('data', (d) => {
    buf += d;
    for (let i; (i = buf.indexOf('\n')) >= 0; ) {
      lines.push(JSON.parse(buf.slice(0, i)));
      buf = buf.slice(i + 1);
      waiters.splice(0).forEach((w) => w());
    }
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const nextLine = async (n) => {
    while (lines.length < n) await new Promise((r) => waiters.push(r));
    return lines[n - 1];
  };

  const pending = await nextLine(1);
  assert.equal(pending.event, 'pending');
  assert.match(pending.check, /^\d{4}$/);
  assert.equal(pending.check, pending.ownCheck);

  const status = await request({ port, path: `/api/pair/${pending.req}` });
  assert.equal(status.status, 200);
  assert.equal(JSON.parse(status.body).status, 'pending');
  assert.equal(JSON.parse(status.body).name, "Anna's Mac");

  const s = await state();
  assert.equal(s.pending.length, 1);
  assert.equal(s.pending[0].id, pending.req);
  assert.equal(s.pending[0].check, pending.check);
  assert.equal(s.pending[0].name, 'Till 3');
  assert.equal(s.pending[0].ip, '127.0.0.1');
  assert.equal(s.pending[0].key, undefined);

  const decided = await local('POST', '/local/decide', { id: pending.req, allow: true });
  assert.equal(decided.status, 200);
  assert.equal(decided.body.toString(), '{"ok":true}\n');
  assert.equal(await exited, 0);
  assert.deepEqual(lines.at(-1), { event: 'done', status: 'approved', req: pending.req });

  const approved = await request({ port, path: `/api/pair/${pending.req}` });
  assert.equal(JSON.parse(approved.body).status, 'approved');
  const once = await state();
  assert.equal(once.notice, 'Till 3 is paired. Scan a barcode on the phone and it types here.');
  assert.equal(once.pending, null);
  assert.equal((await state()).notice, '');

  const again = await local('POST', '/local/decide', { id: pending.req, allow: false });
  assert.equal(again.status, 409);
  assert.equal(again.body.toString(), '{"error":"request is approved"}\n');

  // The check number the program showed is the one this phone derives on its own.
  const id = JSON.parse(readFileSync(join(phones, 'till.json'), 'utf8'));
  const shared = deriveShared(Buffer.from(id.privateKey, 'base64url'), Buffer.from(id.pcKey, 'base64url'), id.phoneId, id.pc);
  assert.equal(checkNumber(shared), pending.check);
  assert.equal(prog.config().phones.find((p) => p.id === id.phoneId).key, id.sharedKey);
});

test('a paired phone is heard until it unpairs', async () => {
  const status = await phone('till', 'status');
  assert.equal(status.code, 0, status.stderr);
  assert.deepEqual(status.lines[0], { httpStatus: 200, name: "Anna's Mac", paused: false, pc: status.lines[0].pc, v: '1.0.2' });

  const scan = await phone('till', 'scan', 'E2E-4006381333931', '--enter');
  assert.equal(scan.code, 0, scan.stderr);
  assert.equal(scan.lines[0].httpStatus, 200);
  assert.equal(typeof scan.lines[0].ok, 'boolean');
  const entry = (await state()).log.at(-1);
  assert.equal(entry.code, 'E2E-4006381333931');
  assert.equal(entry.phone, 'Till 3');

  const unpair = await phone('till', 'unpair');
  assert.deepEqual(unpair.lines[0], { httpStatus: 200, ok: true });
  assert.equal(prog.config().phones.some((p) => p.name === 'Till 3'), false);
  for (const args of [['status'], ['scan', 'after']]) {
    const refused = await phone('till', ...args);
    assert.equal(refused.code, 1);
    assert.deepEqual(refused.lines[0], { httpStatus: 401, cause: 'unpaired', error: "this phone isn't paired with this computer" });
  }
});

test('the QR image decodes to the pairLink of the state read with it', async () => {
  const [png, s] = await Promise.all([
    request({ port: LOCAL, path: `/local/qr.png?t=${Date.now()}`, headers: { Host: `127.0.0.1:${LOCAL}`, 'X-TL-Local': prog.localKey } }),
    state(),
  ]);
  assert.equal(png.status, 200);
  assert.equal(png.headers['content-type'], 'image/png');
  assert.equal(png.body.readUInt32BE(16), 320);
  assert.equal(png.body.readUInt32BE(20), 320);
  const file = join(phones, 'qr.png');
  writeFileSync(file, png.body);
  const text = await new Promise((resolve, reject) =>
    execFile('zbarimg', ['--raw', '-q', file], (err, out) => (err ? reject(err) : resolve(out))));
  assert.equal(text.replace(/\n$/, ''), s.pairLink);
});

test('the sixth pairing attempt from one address within a minute is refused', async () => {
  const bodies = ['', 'junk', '{}', '{"phone":"nothex"}', '[]'];
  for (const b of bodies) assert.equal((await pairFrom('127.0.0.7', b)).status, 400);
  const sixth = await pairFrom('127.0.0.7', JSON.stringify({ phone: 'ab'.repeat(16), name: 'x', key: 'k' }));
  assert.equal(sixth.status, 429);
  assert.equal(sixth.body, '{"error":"too many requests, wait a minute"}\n');
  assert.equal((await pairFrom('127.0.0.8', '')).status, 400); // another address is not affected

  // Thousands of addresses, one attempt each: each is judged on its own and the program
  // keeps answering (its attempt memory forgets addresses a minute after their last try).
  const statuses = new Set();
  for (let i = 0; i < 2000; i += 50) {
    const batch = [];
    for (let j = i; j < i + 50; j++) batch.push(pairFrom(`127.1.${Math.floor(j / 250)}.${(j % 250) + 1}`, '{}'));
    for (const r of await Promise.all(batch)) statuses.add(r.status);
  }
  assert.deepEqual([...statuses], [400]);
  assert.equal((await pairFrom('127.0.0.7', '')).status, 429);
});
