import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { freePort, request, signedPost, startProgram, testPhone, installation } from './lib.mjs';

const LOCAL = 8791;
let prog, port, phone;

before(async () => {
  port = await freePort();
  phone = testPhone();
  const record = phone.record;
  prog = await startProgram({
    config: installation({
      settings: { port, pcName: 'Front desk' },
      phones: [record],
    }),
  });
});

after(async () => {
  const { code } = await prog.stop();
  assert.equal(code, 0, prog.output());
});

test('hello describes the computer', async () => {
  const res = await request({ port, path: '/api/hello' });
  assert.equal(res.status, 200);
  assert.equal(res.headers['cache-control'], 'no-store');
  const hello = JSON.parse(res.body);
  assert.deepEqual(Object.keys(hello), ['app', 'channel', 'key', 'name', 'network', 'os', 'pc', 'proto', 'v']);
  assert.equal(hello.app, 'tallowin-pc');
  assert.equal(hello.name, 'Front desk');
  assert.equal(hello.os, 'macos');
  assert.equal(hello.proto, 1);
  assert.equal(hello.v, '1.0.2');
  assert.match(hello.key, /^[A-Za-z0-9_-]{87}$/);
  assert.match(hello.pc, /^[0-9a-f]{16}$/);
});

test('a signed status is accepted once and its time recorded', async () => {
  const t = Date.now();
  const ok = await signedPost(port, phone, '/api/status', '{}', t);
  assert.equal(ok.status, 200, ok.body.toString());
  const status = JSON.parse(ok.body);
  assert.deepEqual(status, { name: 'Front desk', paused: false, pc: status.pc, v: '1.0.2' });

  const again = await signedPost(port, phone, '/api/status', '{}', t);
  assert.equal(again.status, 401);
  assert.equal(again.body.toString(), '{"cause":"auth","error":"replayed or out-of-order request"}\n');

  const stored = prog.config().phones.find((p) => p.id === phone.id);
  assert.equal(stored.lastTime, t);
  assert.notEqual(stored.lastSeen, '0001-01-01T00:00:00Z');
});

test('signed refusals name their cause', async () => {
  const stranger = testPhone();
  const unpaired = await signedPost(port, stranger, '/api/status', '{}');
  assert.equal(unpaired.status, 401);
  assert.equal(JSON.parse(unpaired.body).cause, 'unpaired');
  const late = await signedPost(port, phone, '/api/status', '{}', Date.now() - 16 * 60 * 1000);
  assert.equal(JSON.parse(late.body).cause, 'auth'); // older than the last accepted time
  const ahead = await signedPost(port, phone, '/api/status', '{}', Date.now() + 16 * 60 * 1000);
  assert.equal(JSON.parse(ahead.body).cause, 'clock');
});

test('the local service keeps its three guards', async () => {
  const host = { Host: `127.0.0.1:${LOCAL}` };
  const badHost = await request({ port: LOCAL, path: '/', headers: { Host: `evil.example:${LOCAL}` } });
  assert.equal(badHost.status, 403);
  assert.equal(badHost.body.toString(), 'bad host\n');
  const noKey = await request({ port: LOCAL, path: '/local/state', headers: host });
  assert.equal(noKey.status, 401);
  assert.equal(noKey.body.toString(), '{"error":"open Tallowin from the tray icon"}\n');
  const foreign = await request({
    port: LOCAL,
    path: '/local/state',
    headers: { ...host, 'X-TL-Local': prog.localKey, Origin: 'http://evil.example' },
  });
  assert.equal(foreign.status, 403);
  assert.equal(foreign.body.toString(), '{"error":"bad origin"}\n');
  const page = await request({ port: LOCAL, path: '/', headers: host });
  assert.equal(page.status, 200);
  assert.match(page.headers['content-security-policy'], /frame-ancestors 'none'/);
});

// Sends raw bytes, gives back what came before the server closed or answered.
function raw(p, bytes) {
  return new Promise((resolve) => {
    const s = net.connect(p, '127.0.0.1');
    let got = '';
    s.on('data', (d) => {
      got += d;
      if (got.includes('\r\n\r\n')) s.destroy();
    });
    s.on('close', () => resolve(got));
    s.on('error', () => resolve(got));
    s.write(bytes);
    setTimeout(() => s.destroy(), 5000);
  });
}

test('bad input never takes either service down', async () => {
  for (const p of [port, LOCAL]) {
    const cases = [
      ['malformed JSON', signedPost(port, phone, '/api/status', '{"a":', Date.now() + 1)],
      ['absurd header', raw(p, `GET / HTTP/1.1\r\nHost: x\r\nX: ${'a'.repeat(100000)}\r\n\r\n`)],
      ['2 MiB body', raw(p, `POST /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: ${2 << 20}\r\n\r\n${'b'.repeat(2 << 20)}`)],
      ['invalid UTF-8', raw(p, Buffer.from('GET /\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n', 'latin1'))],
    ];
    for (const [name, pending] of cases) {
      const out = await pending;
      const status = out.status ?? Number(String(out).slice(9, 12));
      assert.ok(!status || (status >= 400 && status < 500) || name === 'malformed JSON', `${name}: ${status}`);
      const next = await request({ port, path: '/api/hello' });
      assert.equal(next.status, 200, `after ${name}`);
    }
  }
});
